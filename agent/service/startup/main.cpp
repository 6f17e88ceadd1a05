// quor-agent: start-up, command-line check, the gRPC server and its stop.
//
// Exit status: 0 after the usage text or the version asked for with a help
// or version flag (-h, --help, -helpshort, --version, ...), and after an
// orderly stop (SIGINT, SIGTERM or SIGHUP, startup/agent_stop.h); 1 when the
// command line fails its check (a word no flag takes, a value out of range,
// -auth without an auth service, a storage or log folder that cannot be
// made or written, a storage folder another agent holds) or the server
// cannot be started; 1 from the flags
// library for a malformed or unknown flag.
#include <arpa/inet.h>
#include <glog/logging.h>
#include <malloc.h>
#include <grpc/grpc.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/resource_quota.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "limits/agent_calls.h"
#include "limits/agent_client.h"
#include "services/agent_call_gate.h"
#include "startup/agent_flags.h"
#include "startup/agent_glog.h"
#include "startup/agent_options.h"
#include "startup/agent_stop.h"
#include "front/agent_listener.h"
#include "model_check/agent_model_check.h"
#include "node/agent_registry.h"
#include "services/agent_handler.h"
#include "services/agent_service.h"
#include "storage/agent_storage.h"
#include "storage/agent_storage_lock.h"
#include "services/agent_unload.h"
#include "agent_infer_restful.h"
#include "agent_pipeline.h"
#include "agent_utils.h"
#include "HookFiles.h"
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

// Whether start-up may go on with `options`: false after logging the fault.
// Sets the agent's id, which public pipeline ids begin with.
bool CheckCommandLine(const quor::agent::AgentOptions& options) {
    VLOG(2) << "Check command line";
    std::string fault = quor::agent::optionsFault(options);
    // The storage folder is made (or found) now, not at the first Create.
    if (fault.empty()) fault = quor::agent::storageFault(options);
    // One agent to a storage folder: held from now until the process ends.
    if (fault.empty()) fault = quor::agent::holdStorageFolder(options.storage.root);
    if (!fault.empty()) {
        LOG(ERROR) << fault;
        return false;
    }
    quor::agent::setAgentId(options.id);
    QuorAgentController::instance()->setAgentId(options.id);
    return true;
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
// How long after that their handlers may take to return (an Unload under
// way waits for its pipeline's stop) before the stop goes on without them.
int stopBoundMs() { return quor::agent::PipelineImpl::stopWaitMs() + 2000; }

// The rest of a stop once gRPC's server has ended (or been given up on):
// unloads begun before end, then every pipeline is unloaded, each within a
// bounded wait. Returns how many pipelines did not stop.
int unloadAtStop() {
    quor::agent::stopModelChecks();
    // An unload that waits for a pipeline still stopping (and the unload of
    // every pipeline) waits at most this long.
    const int waitMs = quor::agent::PipelineImpl::stopWaitMs();
    if (!quor::agent::endPendingUnloads(waitMs + 1000)) {
        LOG(WARNING) << "An unload begun before the stop has not ended";
    }
    const int left = quor::agent::PipelineMgr::unloadAll();
    // Every RESTful session was cut as the stop began; the final states of
    // pipelines that did not stop are still posts the agent waits for.
    if (!quor::agent::QUORRestfulInferManager::instance()->waitAll(
            quor::agent::QUORRestfulInferManager::kDrainMs)) {
        LOG(WARNING) << "A RESTful session has not posted its final state";
    }
    QuorAgentController::instance()->setAgentState(quor::grpcService::AGENT_EXITED);
    LOG(INFO) << "The agent has stopped";
    return left;
}

// Ends the process at once with status 0, its log written, leaving `what`
// (threads still at work) behind: without waiting for them, and without
// the clean-up they would race with.
[[noreturn]] void exitLeaving(const std::string& what) {
    LOG(WARNING) << "The agent exits leaving " << what;
    google::FlushLogFiles(google::GLOG_INFO);
    std::fflush(stderr);
    std::_Exit(0);
}

std::string pipelinesLeft(int left) { return std::to_string(left) + " pipeline(s) that did not stop"; }

// Serves with `options` until SIGINT, SIGTERM or SIGHUP asks the agent to stop, and
// then stops taking connections and calls, ends the calls in progress and
// returns true; false when the server cannot be started.
bool RunServer(const quor::agent::AgentOptions& options) {
    const std::string address = options.host + ":" + std::to_string(options.port);
    if (options.port < 1 || options.port > 65535) {
        // gRPC would take the number modulo 65536 and listen elsewhere.
        LOG(ERROR) << "Failed to start the gRPC server on " << address << ": the port -gp must lie from 1 to 65535";
        return false;
    }
    // The gate counts what each request message may make gRPC build as its
    // bytes arrive, by its method's request type: it does not serve without.
    const std::string schemaFault = quor::agent::requestSchemaFault();
    if (!schemaFault.empty()) {
        LOG(ERROR) << "Failed to start the gRPC server on " << address << ": " << schemaFault;
        return false;
    }
    // Every connection passes the gate, which bounds the bytes of request
    // messages in flight before gRPC buffers them, and what they parse into
    // while handlers hold it (front/agent_message_gate.h); it outlives the
    // listener that hands it connections, and the services that tell it
    // what they let go of.
    quor::agent::MessageGate messageGate(uint64_t(options.connections.max_message_mb) << 20,
                                         options.connections.idle_ms);
    // The gate's name for a call (none for a call that did not come
    // through it).
    auto gateToken = [](grpc::ServerContext* context) {
        const auto& metadata = context->client_metadata();
        const auto it = metadata.find(quor::agent::HeldMessages::kCallField);
        return it == metadata.end() ? std::string() : std::string(it->second.data(), it->second.size());
    };
    // Each service gets the parts it calls, made from the options.
    const std::shared_ptr<quor::agent::AuthOp> auth = quor::agent::makeAuthOp(options.auth);
    quor::agent::CreateParts create;
    create.storage = quor::agent::Storage::make(options.storage);
    create.modelCheckS = options.model_check_s;
    // The compiled modules hooks load stay for the process's life: bounded
    // in all, and a client a quarter.
    sorv::HookFiles::boundCompiledModules(uint64_t(options.hook_modules_mb),
                                          std::max<uint64_t>(1, uint64_t(options.hook_modules_mb) / 4));
    create.budget = quor::agent::Budget(options.budget);
    quor::agent::AgentServiceImpl agentService(auth);
    quor::agent::PipelineServiceImpl pipelineService(auth, create);
    quor::agent::InferServiceImpl inferService(
        auth, create.budget, options.idle_ms,
        [&messageGate, gateToken](grpc::ServerContext* context) { messageGate.messageLetGo(gateToken(context)); });
    quor::agent::PipelineInferServiceImpl pipelineInferService(auth, create);
    quor::agent::MicroBenchmarkImpl microBenchmark(auth, create);

    // gRPC's library stays set up until the process ends: the release of
    // its last reference (here, as RunServer returns) waits for every timer
    // thread gRPC counted, also one it could not make (no memory for its
    // stack while calls hold every other thread), and so never returned.
    // Its threads end with the process.
    grpc_init();
    grpc::ServerBuilder builder;
    grpc::ResourceQuota quota("quor-agent");
    // Every call in progress holds one thread (a stream for its whole life),
    // so this is also the bound on concurrent calls; calls beyond it are
    // answered RESOURCE_EXHAUSTED at once. The gate keeps some for cheap calls.
    quota.SetMaxThreads(quor::agent::kMaxServerThreads);
    // gRPC's own bound on the memory of its calls; it acts only once
    // overdrawn, so the message gate holds the messages in flight.
    quota.Resize(size_t(options.connections.max_message_mb) << 20);
    builder.SetResourceQuota(quota);
    // ImageInfer requests as large as the biggest image the agent accepts
    // get through (gRPC's default stops at 4 MiB); the gate holds the other
    // methods to less.
    builder.SetMaxReceiveMessageSize(quor::agent::kMaxRequestBytes);
    // A connection without a call for this long is closed (GOAWAY), so
    // that silent connections do not hold the agent's file handles.
    builder.AddChannelArgument(GRPC_ARG_MAX_CONNECTION_IDLE_MS, options.connections.idle_ms);
    // gRPC would let a client send frames of 4 MiB, which the message gate
    // would have to hold whole.
    builder.AddChannelArgument(GRPC_ARG_HTTP2_MAX_FRAME_SIZE, quor::agent::MessageGate::kMaxFrameBytes);
    // The streams of one connection and the size of a header block, as the
    // gate holds them too (front/agent_flood_guard.h); gRPC advertises the first
    // to clients (SETTINGS_MAX_CONCURRENT_STREAMS).
    builder.AddChannelArgument(GRPC_ARG_MAX_CONCURRENT_STREAMS, int(quor::agent::FloodGuard::kMaxStreams));
    // (gRPC's bound has room for the field the gate adds to each request,
    // HeldMessages::kCallField, to a client's block at the gate's bound.)
    builder.AddChannelArgument(GRPC_ARG_MAX_METADATA_SIZE, int(quor::agent::FloodGuard::kMaxHeaderBlockBytes) + 128);
    // The agent accepts the connections itself (front/agent_listener.h), which
    // bounds how many it holds; the socket is its own, not shared with
    // another process that listens on the port.
    quor::agent::ConnectionListener listener;
    std::string fault;
    if (!listener.listen(options.host, options.port, fault)) {
        LOG(ERROR) << "Failed to start the gRPC server on " << address << ": the address cannot be listened on ("
                   << fault << "; check the host -gh and the port -gp, and that no other process uses the port)";
        return false;
    }
    // The message gate counts each call against its client's share of the
    // call threads while a handler of it may run (front/agent_call_share.h),
    // and what a call it cancelled still held while that handler runs
    // (front/agent_held_messages.h): each handler tells it when it begins
    // (a call the gate has cancelled meanwhile does not run) and ends.
    quor::agent::CallWatch watch;
    watch.began = [&messageGate, gateToken](grpc::ServerContext* context) {
        return messageGate.handlerBegan(gateToken(context));
    };
    watch.ended = [&messageGate, gateToken](grpc::ServerContext* context) {
        messageGate.handlerEnded(gateToken(context));
    };
    quor::agent::CallGate gate(agentService, pipelineService, inferService, pipelineInferService, microBenchmark,
                               [](grpc::ServerContext* context) { return quor::agent::clientOf(context, nullptr); },
                               watch);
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
    const int maxConnections = quor::agent::connectionBound(options.connections.max_connections);
    listener.start(server.get(), &messageGate, maxConnections);
    // The warning comes first: whoever waits for the listening line has it.
    if (!options.auth.enabled && !isLoopbackHost(options.host)) {
        LOG(WARNING) << "Listening on " << address
                     << " without authentication: any host that reaches this address can create, run and unload "
                        "pipelines; give -auth (with -auth_url) or listen on a loopback address (-gh 127.0.0.1)";
    }
    if (maxConnections < options.connections.max_connections) {
        LOG(WARNING) << "The agent holds at most " << maxConnections << " connections, not -max_connections "
                     << options.connections.max_connections << ": its file-handle limit keeps " << quor::agent::kReservedFiles
                     << " handles for the files of pipelines";
    }
    auto controller = QuorAgentController::instance();
    // The stop runs on the signals' thread; this one waits for it, within
    // a bound: gRPC's stop waits for every handler to return.
    std::mutex stopMutex;
    std::condition_variable stopChanged;
    bool stopAsked = false;      // under stopMutex
    bool serverStopped = false;  // under stopMutex
    auto tell = [&](bool& what) {
        {
            std::lock_guard<std::mutex> lock(stopMutex);
            what = true;
        }
        stopChanged.notify_all();
    };
    {
        quor::agent::StopSignals stopSignals([&](int signal) {
            LOG(INFO) << "Stopping on "
                      << (signal == SIGINT   ? "SIGINT"
                          : signal == SIGHUP ? "SIGHUP"
                                             : "SIGTERM")
                      << ": no new connection or call is taken, calls in "
                      << "progress are ended within " << kStopGraceMs << " ms, then the pipelines are unloaded";
            tell(stopAsked);
            controller->setAgentState(quor::grpcService::AGENT_EXITING);
            // RESTful receivers get their final states now, not after the
            // calls and the pipelines' stops.
            quor::agent::QUORRestfulInferManager::instance()->cutAll();
            listener.stop();
            server->Shutdown(std::chrono::system_clock::now() + std::chrono::milliseconds(kStopGraceMs));
            tell(serverStopped);
        });
        LOG(INFO) << "Server listening on: " << address;
        controller->setAgentState(quor::grpcService::AGENT_READY);
        std::unique_lock<std::mutex> lock(stopMutex);
        stopChanged.wait(lock, [&]() { return stopAsked; });
        const int boundMs = kStopGraceMs + stopBoundMs();
        if (!stopChanged.wait_for(lock, std::chrono::milliseconds(boundMs), [&]() { return serverStopped; })) {
            lock.unlock();
            // A handler that never returns (or gRPC itself) holds the
            // server's stop: the pipelines are unloaded all the same.
            LOG(WARNING) << "gRPC's server has not ended its calls within " << boundMs
                         << " ms of the stop: the agent stops without waiting for them";
            const int left = unloadAtStop();
            exitLeaving("gRPC's calls that did not end" + (left > 0 ? " and " + pipelinesLeft(left) : std::string()));
        }
        lock.unlock();
        server->Wait();
    }
    return true;
}

}  // namespace

// The heartbeat launcher: reports the agent to the service centre `sc`
// every `ht` milliseconds while the returned registry lives. Start-up does
// not call it.
std::shared_ptr<quor::agent::AgentRegistry> ReportHeatBeat(const quor::agent::AgentOptions& options) {
    if (options.service_center.empty()) {
        LOG(WARNING) << "There is no service center to register agent!";
        return nullptr;
    }
    LOG(INFO) << "Start register and report heartbeat to service: " << options.service_center;
    auto registry = std::make_shared<quor::agent::AgentRegistry>(options.service_center, options.ethernet_card,
                                                                 static_cast<int64_t>(options.port));
    if (registry) registry->start(options.heartbeat_ms);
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
    const std::vector<std::string> ignored = quor::agent::ignoreLoggingEnvironment();
    gflags::ParseCommandLineNonHelpFlags(&argc, &argv, true);
    if (answerHelp(quor::agent::helpAskedByFlags())) return 0;
    // What the agent cannot act on is refused before anything starts, even
    // its log: a word no flag took (the "false" of "-auth false", which
    // turned authentication on), and a log folder that cannot be made.
    std::string early = quor::agent::strayWordsFault(argc, argv);
    if (early.empty() && !FLAGS_log_dir.empty()) {
        early = quor::agent::folderFault(FLAGS_log_dir, "log_dir", "log folder");
    }
    if (!early.empty()) {
        std::fprintf(stderr, "quor-agent: %s\n", early.c_str());
        quor::agent::showUsage();
        return 1;
    }
    // Every flag is read here, once; the parts get their settings from this.
    const quor::agent::AgentOptions options = quor::agent::readAgentOptions();
    // The log is named after the address of the `ec` interface and the
    // program path as given; the name must outlive the logging set-up.
    const std::string logName = quor::agent::getLocalIp(options.ethernet_card) + "." + argv[0];
    int status = 0;
    {
        quor::agent::AgentGlogger glogger(logName.c_str());
        if (!ignored.empty()) {
            std::string names;
            for (const std::string& name : ignored) names += (names.empty() ? "" : ", ") + name;
            LOG(WARNING) << "The agent ignores " << names << " in its environment: its log follows its command "
                         << "line (-log_dir, -v, -minloglevel and the logging library's other flags)";
        }
        auto controller = QuorAgentController::instance();
        controller->setAgentState(quor::grpcService::AGENT_INVALID);
        quor::agent::raiseFileLimit();
        if (CheckCommandLine(options)) {
            controller->setAgentState(quor::grpcService::AGENT_STARTING);
            if (RunServer(options)) {
                // Their runs' threads are still at work in the stages (a
                // hook that does not return).
                const int left = unloadAtStop();
                if (left > 0) exitLeaving(pipelinesLeft(left));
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
