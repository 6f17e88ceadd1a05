// Round trip of a unary AgentStatus call to the real quor-agent over
// loopback: starts the agent built in this tree on a free port, calls
// AgentStatus from one client thread (after a warm-up) and prints p50, p90,
// p99 and the maximum in microseconds. Target: p50 under 200 us.
//
// For scale it first measures the same call against a bare in-process
// AgentService that answers at once, on the same gRPC library: the floor
// that the machine and the library set. Then the same bare service in a
// process of its own, pinned as the agent is, once called directly and once
// through a relay thread that only copies bytes between the client's TCP
// connection and a Unix socket pair handed to gRPC (as the agent's message
// gate does): the difference is what a relay thread costs a call on this
// host before it checks anything, the thread hop itself. Arguments are
// ignored (tools/run-bench.sh passes Google Benchmark flags to every program).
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
#include <grpcpp/grpcpp.h>
#include <grpcpp/server_posix.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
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

// Pins the calling process to QUOR_BENCH_AGENT_CPUS, if set.
void pinAsTheAgent() {
    const char* cpus = std::getenv("QUOR_BENCH_AGENT_CPUS");
    if (cpus == nullptr || *cpus == '\0') return;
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

// The agent with its logs in a fresh folder; -1 when it cannot be started.
pid_t startAgent(int port, const std::string& dir) {
    const std::string portText = std::to_string(port);
    const char* program = std::getenv("QUOR_BENCH_AGENT");
    if (program == nullptr || *program == '\0') program = QUOR_AGENT_BIN;
    const pid_t pid = fork();
    if (pid != 0) return pid;
    pinAsTheAgent();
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
        // The agent ends the call with a message of its own once the requests
        // are over: the status comes after it.
        while (call->Read(&res)) {
        }
        const grpc::Status status = call->Finish();
        if (replies < kRequests || !status.ok()) {
            std::fprintf(stderr, "ImageInfer round %d: %d of %d requests answered, then %s\n", round, replies, kRequests,
                         status.ok() ? "OK" : status.error_message().c_str());
            return 0;
        }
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

// A listening socket on 127.0.0.1:port, or -1.
int listenOn(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(uint16_t(port));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Copies bytes both ways between a client connection and gRPC's end of a
// socket pair until either side ends: each wake-up reads what one side has
// and writes it whole to the other.
void copyBothWays(int client, int grpcEnd) {
    const int poll = ::epoll_create1(EPOLL_CLOEXEC);
    for (const int fd : {client, grpcEnd}) {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = fd;
        ::epoll_ctl(poll, EPOLL_CTL_ADD, fd, &event);
    }
    std::vector<char> buffer(1 << 16);
    for (bool open = true; open;) {
        epoll_event events[2];
        const int ready = ::epoll_wait(poll, events, 2, -1);
        for (int i = 0; open && i < ready; ++i) {
            const int from = events[i].data.fd;
            const int to = from == client ? grpcEnd : client;
            const ssize_t got = ::recv(from, buffer.data(), buffer.size(), MSG_DONTWAIT);
            if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) open = false;
            for (ssize_t sent = 0; open && got > 0 && sent < got;) {
                const ssize_t n = ::send(to, buffer.data() + sent, size_t(got - sent), MSG_NOSIGNAL);
                if (n < 0 && errno != EINTR) open = false;
                if (n > 0) sent += n;
            }
        }
    }
    ::close(poll);
    ::close(client);
    ::close(grpcEnd);
}

// A child process, pinned as the agent, serving the bare AgentService
// directly on `directPort` and through copyBothWays on `relayPort`. Forked
// before this process starts gRPC; ends when killed or when its parent ends.
pid_t startBareServer(int directPort, int relayPort) {
    const pid_t pid = fork();
    if (pid != 0) return pid;
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    pinAsTheAgent();
    BareAgentService service;
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:" + std::to_string(directPort), grpc::InsecureServerCredentials());
    builder.RegisterService(&service);
    auto server = builder.BuildAndStart();
    const int listener = listenOn(relayPort);
    if (!server || listener < 0) _exit(1);
    for (;;) {
        const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0 && errno == EINTR) continue;
        if (client < 0) _exit(1);
        const int on = 1;
        ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) _exit(1);
        ::fcntl(pair[1], F_SETFL, ::fcntl(pair[1], F_GETFL) | O_NONBLOCK);  // as gRPC wants its end
        grpc::AddInsecureChannelFromFd(server.get(), pair[1]);
        std::thread(copyBothWays, client, pair[0]).detach();
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (!quor_bench::takesNoArguments(argc, argv)) return 2;
    // Before this process starts gRPC, which does not survive a fork.
    const int directPort = quor_bench::freePort();
    int relayPort = quor_bench::freePort();
    for (int tries = 0; relayPort == directPort && tries < 10; ++tries) relayPort = quor_bench::freePort();
    const pid_t bare = directPort != 0 && relayPort != 0 && relayPort != directPort
                           ? startBareServer(directPort, relayPort)
                           : -1;
    if (bare > 0) {
        const auto direct = measure(grpc::CreateChannel("127.0.0.1:" + std::to_string(directPort),
                                                        grpc::InsecureChannelCredentials()));
        const auto relayed = measure(grpc::CreateChannel("127.0.0.1:" + std::to_string(relayPort),
                                                         grpc::InsecureChannelCredentials()));
        kill(bare, SIGKILL);
        waitpid(bare, nullptr, 0);
        if (!direct.empty()) report("Bare gRPC AgentService pinned as the agent, called directly", direct);
        if (!relayed.empty()) report("The same through a relay thread that only copies bytes", relayed);
        if (!direct.empty() && !relayed.empty())
            std::printf("A relay thread alone, through it against directly: p50 %.2fx\n",
                        quor_bench::percentile(relayed, 0.5) / quor_bench::percentile(direct, 0.5));
    }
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
