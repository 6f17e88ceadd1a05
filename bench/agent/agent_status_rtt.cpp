// Round trip of a unary AgentStatus call to the real quor-agent over
// loopback: starts the agent built in this tree on a free port, calls
// AgentStatus from one client thread (after a warm-up) and prints p50, p90,
// p99 and the maximum in microseconds. Target: p50 under 200 us.
//
// For scale it first measures the same call against a bare in-process
// AgentService that answers at once, on the same gRPC library: the floor
// that the machine and the library set. Arguments are ignored
// (tools/run-bench.sh passes Google Benchmark flags to every program).
//
// To compare two builds side by side, QUOR_BENCH_AGENT names the agent
// program to start (default: the one of this tree); QUOR_BENCH_AGENT_CPUS
// ("3" or "2,3") pins the agent to those CPUs, apart from this client
// (which `taskset` pins):
//   QUOR_BENCH_AGENT_CPUS=3 taskset -c 2 build-bench/bin/bench_agent_status_rtt
//
// Then the request bytes an ImageInfer call carries to the agent each
// second: requests the size of a raw picture, each received whole, parsed
// and answered with a refusal (they carry no images), so what is measured
// is the path of a large message into the agent, not decoding.
#include <fcntl.h>
#include <sched.h>
#include <grpcpp/grpcpp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench_latency.h"
#include "quor_agent.grpc.pb.h"

namespace qg = quor::grpcService;
using Clock = std::chrono::steady_clock;

namespace {

// The agent with its logs in a fresh folder; -1 when it cannot be started.
pid_t startAgent(int port, const std::string& dir) {
    const std::string portText = std::to_string(port);
    const char* program = std::getenv("QUOR_BENCH_AGENT");
    if (program == nullptr || *program == '\0') program = QUOR_AGENT_BIN;
    const char* cpus = std::getenv("QUOR_BENCH_AGENT_CPUS");
    const pid_t pid = fork();
    if (pid != 0) return pid;
    if (cpus != nullptr && *cpus != '\0') {
        cpu_set_t set;
        CPU_ZERO(&set);
        for (const char* c = cpus; *c != '\0';) {
            char* end = nullptr;
            const long cpu = std::strtol(c, &end, 10);
            if (end == c) break;
            if (cpu >= 0 && cpu < CPU_SETSIZE) CPU_SET(int(cpu), &set);
            c = *end == ',' ? end + 1 : end;
        }
        sched_setaffinity(0, sizeof set, &set);
    }
    const int log = open((dir + "/stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (log >= 0) {
        dup2(log, STDERR_FILENO);
        dup2(log, STDOUT_FILENO);
    }
    execl(program, program, "-s", (dir + "/storage").c_str(), "-gh", "127.0.0.1", "-gp",
          portText.c_str(), "-ec", "lo", "-log_dir", dir.c_str(), static_cast<char*>(nullptr));
    _exit(127);
}

// Round trips in microseconds, sorted; empty when a call fails.
std::vector<double> measure(const std::shared_ptr<grpc::Channel>& channel) {
    auto stub = qg::AgentService::NewStub(channel);
    auto call = [&] {
        grpc::ClientContext ctx;
        ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
        qg::AgentStatusReq req;
        qg::AgentStatusRes res;
        return stub->AgentStatus(&ctx, req, &res).ok() && res.info().state() == qg::AGENT_READY;
    };
    bool up = false;
    for (const auto deadline = Clock::now() + std::chrono::seconds(60); !up && Clock::now() < deadline;) {
        up = call();
        if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::vector<double> us;
    if (!up) return us;
    for (int i = 0; i < 500; ++i) call();
    constexpr int kCalls = 10000;
    us.reserve(kCalls);
    for (int i = 0; i < kCalls; ++i) {
        const auto start = Clock::now();
        if (!call()) return {};
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    std::sort(us.begin(), us.end());
    return us;
}

void report(const char* what, const std::vector<double>& us) {
    std::printf("%s, %zu calls: p50 %.1f us, p90 %.1f us, p99 %.1f us, max %.1f us\n", what, us.size(),
                quor_bench::percentile(us, 0.5), quor_bench::percentile(us, 0.9), quor_bench::percentile(us, 0.99),
                us.back());
}

// MiB per second of ImageInfer requests of kRequestBytes, the median of
// kRounds rounds of kRequests each; 0 when the call fails.
double imageInferThroughput(const std::string& target) {
    constexpr size_t kRequestBytes = size_t(8) << 20;
    constexpr int kRequests = 24;
    constexpr int kRounds = 7;
    grpc::ChannelArguments args;
    args.SetMaxSendMessageSize(64 << 20);
    auto stub = qg::InferService::NewStub(grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), args));
    qg::InferenceReq req;
    req.set_id("agent_xxx-1");
    req.GetReflection()->MutableUnknownFields(&req)->AddLengthDelimited(1000, std::string(kRequestBytes, 'x'));
    std::vector<double> rates;
    for (int round = 0; round < kRounds; ++round) {
        grpc::ClientContext ctx;
        ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(120));
        auto call = stub->ImageInfer(&ctx);
        const auto start = Clock::now();
        std::thread writer([&] {
            for (int i = 0; i < kRequests && call->Write(req); ++i) {
            }
            call->WritesDone();
        });
        qg::InferenceRes res;
        int replies = 0;
        while (replies < kRequests && call->Read(&res)) ++replies;
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        writer.join();
        call->Finish();
        if (replies < kRequests) return 0;
        rates.push_back(kRequests * double(kRequestBytes) / (1 << 20) / seconds);
    }
    std::sort(rates.begin(), rates.end());
    return rates[rates.size() / 2];
}

class BareAgentService : public qg::AgentService::Service {
    grpc::Status AgentStatus(grpc::ServerContext*, const qg::AgentStatusReq*, qg::AgentStatusRes* reply) override {
        reply->mutable_info()->set_state(qg::AGENT_READY);
        return grpc::Status::OK;
    }
};

}  // namespace

int main() {
    {
        BareAgentService service;
        grpc::ServerBuilder builder;
        int port = 0;
        builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
        builder.RegisterService(&service);
        auto server = builder.BuildAndStart();
        const auto us = server ? measure(grpc::CreateChannel("127.0.0.1:" + std::to_string(port),
                                                             grpc::InsecureChannelCredentials()))
                               : std::vector<double>();
        if (!us.empty()) report("Bare gRPC AgentService in process (floor)", us);
        if (server) server->Shutdown();
    }

    char dirTemplate[] = "/tmp/quor-agent-bench-XXXXXX";
    const char* dir = mkdtemp(dirTemplate);
    const int port = quor_bench::freePort();
    if (!dir || port == 0) {
        std::fprintf(stderr, "no temporary folder or free port\n");
        return 1;
    }
    const pid_t agent = startAgent(port, dir);
    if (agent < 0) {
        std::fprintf(stderr, "cannot start the agent\n");
        return 1;
    }
    const auto us = measure(grpc::CreateChannel("127.0.0.1:" + std::to_string(port),
                                                grpc::InsecureChannelCredentials()));
    const double mibPerSecond = us.empty() ? 0 : imageInferThroughput("127.0.0.1:" + std::to_string(port));
    kill(agent, SIGINT);  // an orderly stop, as users stop it
    waitpid(agent, nullptr, 0);
    if (us.empty()) {
        std::fprintf(stderr, "the agent did not answer; see %s/stderr.txt\n", dir);
        return 1;
    }
    report("quor-agent AgentStatus over loopback (target: p50 under 200 us)", us);
    std::printf("quor-agent ImageInfer requests of 8 MiB over loopback: %.0f MiB/s (median of 7 rounds)\n",
                mibPerSecond);
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    return 0;
}
