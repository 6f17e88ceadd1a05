// quor-agent: start-up, command-line check, the gRPC server and its stop.
//
// Exit status: 0 after the usage text or the version asked for with a help
// or version flag (-h, --help, -helpshort, --version, ...), and after an
// orderly stop (SIGINT or SIGTERM, startup/agent_stop.h); 1 when the
// command line fails its check or the server cannot be started; 1 from the
// flags library for a malformed or unknown flag.
#include <arpa/inet.h>
#include <glog/logging.h>
#include <malloc.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/resource_quota.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "limits/agent_budget.h"
#include "limits/agent_calls.h"
#include "services/agent_call_gate.h"
#include "startup/agent_flags.h"
#include "startup/agent_glog.h"
#include "startup/agent_stop.h"
#include "front/agent_listener.h"
#include "model_check/agent_model_check.h"
#include "node/agent_registry.h"
#include "services/agent_handler.h"
#include "services/agent_service.h"
#include "services/agent_unload.h"
#include "agent_pipeline.h"
#include "agent_utils.h"
#include "startup/quor_agent.h"

using quor::agent::QuorAgentController;

namespace {

// True for a host that only this machine can reach.
bool isLoopbackHost(std::string host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (host == "localhost" || host == "::1") return true;
    in_addr v4{};
    return inet_pton(AF_INET, host.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
}

bool CheckCommandLine() {
    VLOG(2) << "Check command line";
    if (FLAGS_s.empty()) {
        LOG(ERROR) << "There is no model storage setted!";
        return false;
    }
    if (FLAGS_id.empty()) {
        LOG(ERROR) << "There is no agent id setted!";
        return false;
    }
    quor::agent::setAgentId(FLAGS_id);
    if (FLAGS_download_max_mb < 1 || FLAGS_download_max_mb > 65536) {
        LOG(ERROR) << "Invalid download limit -download_max_mb " << FLAGS_download_max_mb
                   << ": it must lie from 1 to 65536 (MiB)";
        return false;
    }
    if (FLAGS_storage_max_mb < 1 || FLAGS_storage_max_entries < 1) {
        LOG(ERROR) << "Invalid storage bound -storage_max_mb " << FLAGS_storage_max_mb << " -storage_max_entries "
                   << FLAGS_storage_max_entries << ": both must be 1 or more";
        return false;
    }
    if (FLAGS_connection_idle_ms < 1 || FLAGS_max_connections < 1) {
        LOG(ERROR) << "Invalid connection bound -connection_idle_ms " << FLAGS_connection_idle_ms
                   << " -max_connections " << FLAGS_max_connections << ": both must be 1 or more";
        return false;
    }
    if (FLAGS_idle_ms < 1) {
        LOG(ERROR) << "Invalid idle time -idle_ms " << FLAGS_idle_ms << ": it must be 1 or more (milliseconds)";
        return false;
    }
    if (FLAGS_model_check_s < 1 || FLAGS_model_check_s > 3600) {
        LOG(ERROR) << "Invalid model check time -model_check_s " << FLAGS_model_check_s
                   << ": it must lie from 1 to 3600 (seconds)";
        return false;
    }
    const std::string budgetFault = quor::agent::budgetFlagsFault();
    if (!budgetFault.empty()) {
        LOG(ERROR) << budgetFault;
        return false;
    }
    if (FLAGS_sc.empty()) return true;
    if (FLAGS_ht >= 0 && FLAGS_ht <= 60000) return true;
    LOG(ERROR) << "Invalid heartbeat time" << FLAGS_ht;
    return false;
}

// Memory arenas of the C library's allocator: each reserves 64 MiB of
// address space, and by default a process makes up to eight per CPU as its
// threads contend, so the agent's 128 call threads took 3 GiB of address
// space for arenas alone, and its threads could not be made under an
// address-space limit (ulimit -v, a container's). An operator's own
// MALLOC_ARENA_MAX or glibc.malloc.arena_max wins.
constexpr int kMallocArenas = 8;

void boundMallocArenas() {
    const char* tunables = std::getenv("GLIBC_TUNABLES");
    if (std::getenv("MALLOC_ARENA_MAX") || (tunables && std::strstr(tunables, "glibc.malloc.arena_max"))) return;
    mallopt(M_ARENA_MAX, kMallocArenas);
}

// How long calls in progress at a stop may go on before they are cancelled.
constexpr int kStopGraceMs = 2000;

// Serves until SIGINT or SIGTERM asks the agent to stop, and then stops
// taking connections and calls, ends the calls in progress and returns
// true; false when the server cannot be started.
bool RunServer() {
    const std::string address = FLAGS_gh + ":" + std::to_string(FLAGS_gp);
    if (FLAGS_gp < 1 || FLAGS_gp > 65535) {
        // gRPC would take the number modulo 65536 and listen elsewhere.
        LOG(ERROR) << "Failed to start the gRPC server on " << address << ": the port -gp must lie from 1 to 65535";
        return false;
    }
    quor::agent::AgentServiceImpl agentService;
    quor::agent::PipelineServiceImpl pipelineService;
    quor::agent::InferServiceImpl inferService;
    inferService.setIdleMs(FLAGS_idle_ms);
    quor::agent::PipelineInferServiceImpl pipelineInferService;
    quor::agent::MicroBenchmarkImpl microBenchmark;

    grpc::ServerBuilder builder;
    grpc::ResourceQuota quota("quor-agent");
    // Every call in progress holds one thread (a stream for its whole life),
    // so this is also the bound on concurrent calls; calls beyond it are
    // answered RESOURCE_EXHAUSTED at once. The gate keeps some for cheap calls.
    quota.SetMaxThreads(quor::agent::kMaxServerThreads);
    // gRPC's own bound on the memory of its calls; it acts only once
    // overdrawn, so the message gate below holds the messages in flight.
    quota.Resize(size_t(FLAGS_max_message_mb) << 20);
    builder.SetResourceQuota(quota);
    // ImageInfer requests as large as the biggest image the agent accepts
    // get through (gRPC's default stops at 4 MiB); the gate holds the other
    // methods to less.
    builder.SetMaxReceiveMessageSize(quor::agent::kMaxRequestBytes);
    // A connection without a call for this long is closed (GOAWAY), so
    // that silent connections do not hold the agent's file handles.
    builder.AddChannelArgument(GRPC_ARG_MAX_CONNECTION_IDLE_MS, FLAGS_connection_idle_ms);
    // gRPC would let a client send frames of 4 MiB, which the message gate
    // would have to hold whole.
    builder.AddChannelArgument(GRPC_ARG_HTTP2_MAX_FRAME_SIZE, quor::agent::MessageGate::kMaxFrameBytes);
    // The streams of one connection and the size of a header block, as the
    // gate holds them too (front/agent_flood_guard.h); gRPC advertises the first
    // to clients (SETTINGS_MAX_CONCURRENT_STREAMS).
    builder.AddChannelArgument(GRPC_ARG_MAX_CONCURRENT_STREAMS, int(quor::agent::FloodGuard::kMaxStreams));
    builder.AddChannelArgument(GRPC_ARG_MAX_METADATA_SIZE, int(quor::agent::FloodGuard::kMaxHeaderBlockBytes));
    // The agent accepts the connections itself (front/agent_listener.h), which
    // bounds how many it holds; the socket is its own, not shared with
    // another process that listens on the port.
    // Every connection passes the gate, which bounds the bytes of request
    // messages in flight before gRPC buffers them (front/agent_message_gate.h);
    // it outlives the listener that hands it connections.
    quor::agent::MessageGate messageGate(uint64_t(FLAGS_max_message_mb) << 20, FLAGS_connection_idle_ms);
    quor::agent::ConnectionListener listener;
    std::string fault;
    if (!listener.listen(FLAGS_gh, FLAGS_gp, fault)) {
        LOG(ERROR) << "Failed to start the gRPC server on " << address << ": the address cannot be listened on ("
                   << fault << "; check the host -gh and the port -gp, and that no other process uses the port)";
        return false;
    }
    quor::agent::CallGate gate(agentService, pipelineService, inferService, pipelineInferService, microBenchmark,
                               [](grpc::ServerContext* context) { return quor::agent::clientOf(context, nullptr); });
    builder.RegisterService(&gate);
    std::unique_ptr<grpc::Server> server(builder.BuildAndStart());
    if (!server) {
        LOG(ERROR) << "Failed to start the gRPC server on " << address;
        return false;
    }
    if (!messageGate.start(fault)) {
        LOG(ERROR) << "Failed to start the gRPC server on " << address << ": the message gate cannot start (" << fault
                   << ")";
        return false;
    }
    const int maxConnections = quor::agent::connectionBound();
    listener.start(server.get(), &messageGate, maxConnections);
    // The warning comes first: whoever waits for the listening line has it.
    if (!FLAGS_auth && !isLoopbackHost(FLAGS_gh)) {
        LOG(WARNING) << "Listening on " << address
                     << " without authentication: any host that reaches this address can create, run and unload "
                        "pipelines; give -auth (with -auth_url) or listen on a loopback address (-gh 127.0.0.1)";
    }
    if (maxConnections < FLAGS_max_connections) {
        LOG(WARNING) << "The agent holds at most " << maxConnections << " connections, not -max_connections "
                     << FLAGS_max_connections << ": its file-handle limit keeps " << quor::agent::kReservedFiles
                     << " handles for the files of pipelines";
    }
    auto controller = QuorAgentController::instance();
    {
        quor::agent::StopSignals stopSignals([&](int signal) {
            LOG(INFO) << "Stopping on " << (signal == SIGINT ? "SIGINT" : "SIGTERM")
                      << ": no new connection or call is taken, calls in "
                      << "progress are ended within " << kStopGraceMs << " ms, then the pipelines are unloaded";
            controller->setAgentState(quor::grpcService::AGENT_EXITING);
            listener.stop();
            server->Shutdown(std::chrono::system_clock::now() + std::chrono::milliseconds(kStopGraceMs));
        });
        LOG(INFO) << "Server listening on: " << address;
        controller->setAgentState(quor::grpcService::AGENT_READY);
        server->Wait();
    }
    return true;
}

}  // namespace

// The heartbeat launcher: reports the agent to the service centre `sc`
// every `ht` milliseconds while the returned registry lives. Start-up does
// not call it.
std::shared_ptr<quor::agent::AgentRegistry> ReportHeatBeat() {
    if (FLAGS_sc.empty()) {
        LOG(WARNING) << "There is no service center to register agent!";
        return nullptr;
    }
    LOG(INFO) << "Start register and report heartbeat to service: " << FLAGS_sc;
    auto registry = std::make_shared<quor::agent::AgentRegistry>(FLAGS_sc, FLAGS_ec, static_cast<int64_t>(FLAGS_gp));
    if (registry) registry->start(FLAGS_ht);
    return registry;
}

// Prints what `asked` asks for; true when it asked for something.
static bool answerHelp(sorv::HelpRequest asked) {
    if (asked == sorv::HelpRequest::Usage) quor::agent::showUsage();
    if (asked == sorv::HelpRequest::Version) quor::agent::showVersion();
    return asked != sorv::HelpRequest::None;
}

int main(int argc, char* argv[]) {
    // The usage (or the version) asked for is the whole answer, whatever
    // else is given: no server starts, and a bad flag beside it is no error.
    if (answerHelp(quor::agent::helpAskedByWords(argc, argv))) return 0;
    boundMallocArenas();
    gflags::ParseCommandLineNonHelpFlags(&argc, &argv, true);
    if (answerHelp(quor::agent::helpAskedByFlags())) return 0;
    // The log is named after the address of the `ec` interface and the
    // program path as given; the name must outlive the logging set-up.
    const std::string logName = quor::agent::getLocalIp(FLAGS_ec) + "." + argv[0];
    int status = 0;
    {
        quor::agent::AgentGlogger glogger(logName.c_str());
        auto controller = QuorAgentController::instance();
        controller->setAgentState(quor::grpcService::AGENT_INVALID);
        quor::agent::raiseFileLimit();
        if (CheckCommandLine()) {
            controller->setAgentState(quor::grpcService::AGENT_STARTING);
            if (RunServer()) {
                quor::agent::stopModelChecks();
                // An unload that waits for a pipeline still stopping (and
                // the unload of every pipeline) waits at most this long.
                const int waitMs = quor::agent::PipelineImpl::stopWaitMs();
                if (!quor::agent::endPendingUnloads(waitMs + 1000)) {
                    LOG(WARNING) << "An unload begun before the stop has not ended";
                }
                const int left = quor::agent::PipelineMgr::unloadAll();
                controller->setAgentState(quor::grpcService::AGENT_EXITED);
                LOG(INFO) << "The agent has stopped";
                if (left > 0) {
                    // Their runs' threads are still at work in the stages
                    // (a hook that does not return): the process ends
                    // without waiting for them, and without the clean-up
                    // they would race with.
                    LOG(WARNING) << "The agent exits leaving " << left << " pipeline(s) that did not stop";
                    google::FlushLogFiles(google::GLOG_INFO);
                    std::fflush(stderr);
                    std::_Exit(0);
                }
            } else {
                controller->setAgentState(quor::grpcService::AGENT_FAILED_TO_STARTUP);
                status = 1;
            }
        } else {
            controller->setAgentState(quor::grpcService::AGENT_FAILED_TO_STARTUP);
            quor::agent::showUsage();
            LOG(ERROR) << "Failed to check command line";
            status = 1;
        }
    }
    return status;
}
