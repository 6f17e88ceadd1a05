// The quor-agent program on loopback for the agent's end-to-end
// benchmarks: the agent beside the benchmark in bin/ (or QUOR_AGENT_BIN),
// a loopback file server for the model, the hooks and the clip, and the
// sample pipeline's Create request.
#pragma once

#include <grpcpp/grpcpp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "bench_latency.h"
#include "http_test_server.h"
#include "quor_agent.grpc.pb.h"

extern char** environ;

namespace quor_bench {

namespace qg = quor::grpcService;

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline std::string binFolder() {
    char buf[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    std::string self(buf, n > 0 ? static_cast<size_t>(n) : 0);
    return self.substr(0, self.rfind('/'));
}

// The agent on 127.0.0.1:<port>; stopped by the destructor. The program is
// QUOR_AGENT_BIN when set (to measure another build), else the one beside
// this benchmark.
class Agent {
public:
    Agent(const std::string& storage, const std::string& origins) {
        const char* chosen = std::getenv("QUOR_AGENT_BIN");
        const std::string program = chosen != nullptr && *chosen ? chosen : binFolder() + "/quor-agent";
        for (int attempt = 0; attempt < 5 && pid_ <= 0; ++attempt) {
            port_ = freePort();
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

// Serves the model, the hooks and the clip on loopback.
class BenchFiles {
public:
    BenchFiles(const std::string& fixtures, const std::string& hooksPath)
        : model_(readFile(fixtures + "/tiny_detect.onnx")),
          hooks_(readFile(hooksPath)),
          clip_(readFile(fixtures + "/clip_small.mp4")),
          server_(
              [this](const quor_test::HttpRequest& r) {
                  quor_test::HttpResponse res;
                  if (r.target == "/models/tiny_detect.onnx") {
                      res.body = model_;
                  } else if (r.target == "/hooks/agent_hooks.py") {
                      res.body = hooks_;
                  } else if (r.target == "/media/clip_small.mp4") {
                      res.body = clip_;
                  } else {
                      res.status = 404;
                  }
                  return res;
              },
              false) {}
    bool ok() const { return !model_.empty() && !hooks_.empty() && !clip_.empty(); }
    std::string url() { return server_.url(); }

private:
    std::string model_, hooks_, clip_;
    quor_test::HttpTestServer server_;
};

// The file server, a storage folder (removed at the end) and the agent that
// downloads from the server: what every end-to-end benchmark starts with.
class BenchAgent {
public:
    BenchAgent() : files_(SORV_FIXTURE_DIR, QUOR_AGENT_HOOKS) {
        if (!files_.ok() || ::mkdtemp(storage_) == nullptr) {
            std::fprintf(stderr, "cannot read the fixtures or make the storage folder\n");
            return;
        }
        made_ = true;
        agent_ = std::make_unique<Agent>(storage_, files_.url() + "/hooks/");
        if (!agent_->ok()) std::fprintf(stderr, "quor-agent did not start\n");
    }
    ~BenchAgent() {
        agent_.reset();
        if (made_) std::system((std::string("rm -rf ") + storage_).c_str());
    }
    bool ok() const { return agent_ && agent_->ok(); }
    std::shared_ptr<grpc::Channel> channel() const { return agent_->channel(); }
    std::string filesUrl() { return files_.url(); }

private:
    BenchFiles files_;
    char storage_[32] = "/tmp/agentbenchXXXXXX";
    bool made_ = false;
    std::unique_ptr<Agent> agent_;
};

inline void element(qg::Graph::Section* s, const std::string& key, const std::string& value) {
    auto* e = s->add_elements();
    e->set_key(key);
    e->set_value(value);
}

// The sample pipeline: scaled, run through the model, and the generic
// stage's post-processing hook `hook` (agent_hooks.py) with its parameter;
// fed by the clip decoded `loops` times, or with `image` by images.
inline qg::PipelineCreateReq sampleCreateRequest(const std::string& files, bool image, int loops,
                                                 const std::string& hook, const std::string& hookParam) {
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
    auto addHook = [&](qg::Graph::Section* s, const std::string& key, const std::string& method) {
        auto* e = s->add_py_elements();
        e->set_key(key);
        *e->mutable_file() = hooks;
        e->set_method(method);
    };

    qg::PipelineCreateReq req;
    qg::Pipeline* p = req.mutable_pipeline();
    p->set_name(image ? "burst" : "latency");
    p->set_version("1");
    p->set_type(image ? qg::SORV_IMAGE : qg::SORV_STREAM);
    qg::Graph* g = p->mutable_graph();
    g->set_name(p->name());
    g->set_version("1");
    qg::Graph::Section* s = g->add_sections();
    s->set_name("System");
    for (const auto& kv : std::vector<std::pair<std::string, std::string>>{
             {"pipeline", "true"}, {"graph", image ? "5(4(3(1)))" : "5(4(3(2)))"}, {"outputtag", "5"},
             {"cpu_vpp", "true"}, {"cpu_inference", "true"}, {"time", "100000"}, {"log", "1"},
             {"cpu_monitor_ratio", "200000"}}) {
        element(s, kv.first, kv.second);
    }
    s = g->add_sections();
    if (image) {
        s->set_name("ImageInput");
        element(s, "tag", "1");
    } else {
        element(g->mutable_sections(0), "cpu_decode", "true");
        s->set_name("Decode");
        auto* f = s->add_file_elements();  // a request reads only what it has the agent download
        f->set_key("url");
        f->mutable_file()->set_name("clip_small");
        f->mutable_file()->set_version("1");
        f->mutable_file()->set_file_name("clip_small.mp4");
        f->mutable_file()->set_url(files + "/media/clip_small.mp4");
        element(s, "out", "(176,144,3)");
        element(s, "tag", "2");
        element(s, "thread", "1");
        element(s, "loop", std::to_string(loops));
    }
    auto stage = [&](const char* name, std::vector<std::pair<std::string, std::string>> values,
                     const std::string& preHook) {
        qg::Graph::Section* section = g->add_sections();
        section->set_name(name);
        for (const auto& kv : values) element(section, kv.first, kv.second);
        addHook(section, "pre_processing", preHook);
        addHook(section, "get_object", "get_object");
        return section;
    };
    stage("Vpp", {{"mode", "1"}, {"out", "(0,0,32,32,4)"}, {"tag", "3"}, {"thread", "1"}}, "to_scaler");
    s = stage("Inference", {{"batch", "1"}, {"tag", "4"}, {"thread", "1"}}, "to_network");
    for (const char* key : {"model", "weight"}) {
        auto* f = s->add_file_elements();
        f->set_key(key);
        *f->mutable_file() = model;
    }
    s = g->add_sections();
    s->set_name("Generic");
    element(s, "tag", "5");
    element(s, "thread", "1");
    addHook(s, "post_processing", hook);
    addHook(s, "get_object", "get_object:" + hookParam);
    return req;
}

// Creates the pipeline of `req`; its public id, or empty (after a message).
inline std::string createPipeline(const std::shared_ptr<grpc::Channel>& channel, const qg::PipelineCreateReq& req) {
    qg::PipelineCreateRes created;
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(120));
    grpc::Status status = qg::PipelineService::NewStub(channel)->Create(&ctx, req, &created);
    if (!status.ok() || created.status().code() != qg::ResStatus::OK) {
        std::fprintf(stderr, "Create failed: %s %s\n", status.error_message().c_str(),
                     created.status().message().c_str());
        return "";
    }
    return created.pipeline().id();
}

inline void unloadPipeline(const std::shared_ptr<grpc::Channel>& channel, const std::string& id) {
    grpc::ClientContext ctx;
    qg::PipelineUnloadReq unload;
    unload.set_id(id);
    qg::PipelineUnloadRes unloaded;
    qg::PipelineService::NewStub(channel)->Unload(&ctx, unload, &unloaded);
}

}  // namespace quor_bench
