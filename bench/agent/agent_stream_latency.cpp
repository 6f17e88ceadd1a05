// StreamInfer result latency end to end through quor-agent: the agent
// program (beside this one in bin/) runs on loopback; the pipeline is made
// by Create from a graph whose model and hooks a loopback HTTP server
// serves; its generic-stage hook emits a 100 KB frame at 30 frames a second
// and stamps each with the wall clock as its pts just before the executor
// hands it on. A gRPC client on loopback reads the StreamInfer results and
// subtracts. Prints p50, p99 and the maximum in milliseconds. Target: p50
// under 2 ms. Arguments are ignored (tools/run-bench.sh passes Google
// Benchmark flags to every program).
#include <grpcpp/grpcpp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_latency.h"
#include "http_test_server.h"
#include "quor_agent.grpc.pb.h"

namespace qg = quor::grpcService;

extern char** environ;

namespace {

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string binFolder() {
    char buf[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    std::string self(buf, n > 0 ? static_cast<size_t>(n) : 0);
    return self.substr(0, self.rfind('/'));
}

// The agent on 127.0.0.1:<port>; stopped by the destructor.
class Agent {
public:
    Agent(const std::string& storage, const std::string& origins) {
        for (int attempt = 0; attempt < 5 && pid_ <= 0; ++attempt) {
            port_ = quor_bench::freePort();
            const std::string program = binFolder() + "/quor-agent";
            std::vector<std::string> args = {program, "-gh", "127.0.0.1", "-gp", std::to_string(port_), "-s",
                                             storage, "-id", "bench", "-py_origins", origins};
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(&a[0]);
            argv.push_back(nullptr);
            if (::posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) pid_ = 0;
            if (pid_ > 0 && !waitListening()) stop();
        }
    }
    ~Agent() { stop(); }
    bool ok() const { return pid_ > 0; }
    std::shared_ptr<grpc::Channel> channel() const {
        grpc::ChannelArguments args;
        args.SetMaxReceiveMessageSize(64 * 1024 * 1024);
        return grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port_), grpc::InsecureChannelCredentials(),
                                         args);
    }

private:
    bool waitListening() {
        auto ch = channel();
        return ch->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(30)) &&
               ::waitpid(pid_, nullptr, WNOHANG) == 0;
    }
    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
        pid_ = 0;
    }
    pid_t pid_ = 0;
    int port_ = 0;
};

void element(qg::Graph::Section* s, const std::string& key, const std::string& value) {
    auto* e = s->add_elements();
    e->set_key(key);
    e->set_value(value);
}

// The sample stream pipeline: the clip decoded 7 times (336 frames), scaled,
// run through the model, and the "paced" hook emitting 100 KB frames.
qg::PipelineCreateReq createRequest(const std::string& files) {
    qg::FileObject hooks;
    hooks.set_name("agent_hooks");
    hooks.set_version("1");
    hooks.set_file_name("agent_hooks.py");
    hooks.set_url(files + "/hooks/agent_hooks.py");
    qg::FileObject model;
    model.set_name("tiny_detect");
    model.set_version("1");
    model.set_file_name("tiny_detect.onnx");
    model.set_url(files + "/models/tiny_detect.onnx");
    auto hook = [&](qg::Graph::Section* s, const std::string& key, const std::string& method) {
        auto* e = s->add_py_elements();
        e->set_key(key);
        *e->mutable_file() = hooks;
        e->set_method(method);
    };

    qg::PipelineCreateReq req;
    qg::Pipeline* p = req.mutable_pipeline();
    p->set_name("latency");
    p->set_version("1");
    p->set_type(qg::SORV_STREAM);
    qg::Graph* g = p->mutable_graph();
    g->set_name("latency");
    g->set_version("1");
    qg::Graph::Section* s = g->add_sections();
    s->set_name("System");
    for (const auto& kv : std::vector<std::pair<std::string, std::string>>{
             {"pipeline", "true"}, {"graph", "5(4(3(2)))"}, {"outputtag", "5"}, {"cpu_decode", "true"},
             {"cpu_vpp", "true"}, {"cpu_inference", "true"}, {"time", "100000"}, {"log", "1"},
             {"cpu_monitor_ratio", "200000"}}) {
        element(s, kv.first, kv.second);
    }
    s = g->add_sections();
    s->set_name("Decode");
    {
        auto* f = s->add_file_elements();  // a request reads only what it has the agent download
        f->set_key("url");
        f->mutable_file()->set_name("clip_small");
        f->mutable_file()->set_version("1");
        f->mutable_file()->set_file_name("clip_small.mp4");
        f->mutable_file()->set_url(files + "/media/clip_small.mp4");
    }
    element(s, "out", "(176,144,3)");
    element(s, "tag", "2");
    element(s, "thread", "1");
    element(s, "loop", "7");
    s = g->add_sections();
    s->set_name("Vpp");
    element(s, "mode", "1");
    element(s, "out", "(0,0,32,32,4)");
    element(s, "tag", "3");
    element(s, "thread", "1");
    hook(s, "pre_processing", "to_scaler");
    hook(s, "get_object", "get_object");
    s = g->add_sections();
    s->set_name("Inference");
    element(s, "batch", "1");
    element(s, "tag", "4");
    element(s, "thread", "1");
    hook(s, "pre_processing", "to_network");
    hook(s, "get_object", "get_object");
    for (const char* key : {"model", "weight"}) {
        auto* f = s->add_file_elements();
        f->set_key(key);
        *f->mutable_file() = model;
    }
    s = g->add_sections();
    s->set_name("Generic");
    element(s, "tag", "5");
    element(s, "thread", "1");
    hook(s, "post_processing", "paced");
    hook(s, "get_object", "get_object:" + std::to_string(100 * 1024));
    return req;
}

}  // namespace

int main() {
    const std::string model = readFile(std::string(SORV_FIXTURE_DIR) + "/tiny_detect.onnx");
    const std::string hooks = readFile(QUOR_AGENT_HOOKS);
    const std::string clip = readFile(std::string(SORV_FIXTURE_DIR) + "/clip_small.mp4");
    quor_test::HttpTestServer files(
        [&](const quor_test::HttpRequest& r) {
            quor_test::HttpResponse res;
            if (r.target == "/models/tiny_detect.onnx") {
                res.body = model;
            } else if (r.target == "/hooks/agent_hooks.py") {
                res.body = hooks;
            } else if (r.target == "/media/clip_small.mp4") {
                res.body = clip;
            } else {
                res.status = 404;
            }
            return res;
        },
        false);
    char storage[] = "/tmp/agentbenchXXXXXX";
    if (model.empty() || hooks.empty() || ::mkdtemp(storage) == nullptr) {
        std::fprintf(stderr, "cannot read the fixtures or make the storage folder\n");
        return 1;
    }
    Agent agent(storage, files.url() + "/hooks/");
    if (!agent.ok()) {
        std::fprintf(stderr, "quor-agent did not start\n");
        return 1;
    }
    auto channel = agent.channel();
    qg::PipelineCreateRes created;
    {
        grpc::ClientContext ctx;
        ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(120));
        grpc::Status status = qg::PipelineService::NewStub(channel)->Create(&ctx, createRequest(files.url()), &created);
        if (!status.ok() || created.status().code() != qg::ResStatus::OK) {
            std::fprintf(stderr, "Create failed: %s %s\n", status.error_message().c_str(),
                         created.status().message().c_str());
            return 1;
        }
    }
    grpc::ClientContext ctx;
    qg::InferenceReq req;
    req.set_id(created.pipeline().id());
    req.mutable_infer_data()->mutable_stream()->set_url("rtmp://127.0.0.1/live");
    auto reader = qg::InferService::NewStub(channel)->StreamInfer(&ctx, req);
    std::vector<double> ms;
    size_t bytes = 0;
    quor_bench::readResultLatencies(*reader, ms, bytes);
    {
        grpc::ClientContext unloadCtx;
        qg::PipelineUnloadReq unload;
        unload.set_id(created.pipeline().id());
        qg::PipelineUnloadRes unloaded;
        qg::PipelineService::NewStub(channel)->Unload(&unloadCtx, unload, &unloaded);
    }
    std::system((std::string("rm -rf ") + storage).c_str());
    if (ms.empty()) {
        std::fprintf(stderr, "no results\n");
        return 1;
    }
    std::sort(ms.begin(), ms.end());
    std::printf("StreamInfer result latency through quor-agent, output callback to gRPC client, %zu results of %zu "
                "bytes at 30 fps: p50 %.3f ms, p99 %.3f ms, max %.3f ms\n",
                ms.size(), bytes, quor_bench::percentile(ms, 0.50), quor_bench::percentile(ms, 0.99), ms.back());
    return 0;
}
