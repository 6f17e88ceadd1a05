// The agent's call gate: what a call may cost the gRPC server before and
// while its handler runs.
//
//   - Request size: only ImageInfer takes messages as large as one raw image
//     (kMaxRequestBytes); every other method takes at most
//     kMaxSmallRequestBytes (requestRule). The message gate refuses a
//     larger request from the length it declares, before its bytes are
//     received (front/agent_message_gate.h); the gate here refuses one from its
//     byte count, before it is parsed, should one get past.
//   - Call threads: every call in progress holds one of the server's
//     kMaxServerThreads threads. Long calls (Create, which downloads, and
//     the streaming inference and benchmark calls) may hold at most
//     kMaxLongCalls of them at once, and the calls of one client (as the
//     ClientKey given to the gate names it) at most kLongCallsPerClient;
//     one past either is refused with RESOURCE_EXHAUSTED at once, so cheap
//     calls (AgentStatus, PipelineStatus, Unload and the other unary calls)
//     always find a thread, and one client holding its long calls open
//     leaves the others theirs. One client (limits/agent_client.h) may have
//     at most kClientCallThreads calls of any kind in progress on all its
//     connections: the message gate refuses one past that before gRPC sees
//     it (front/agent_call_share.h), so that one client's calls, however
//     cheap, cannot take every thread.
//
// The handlers themselves are the five service objects'; the gate registers
// their methods, under their wire names, in their place.
#pragma once

#include <grpcpp/grpcpp.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>

#include "services/agent_service.h"

namespace quor {
namespace agent {

// Threads of the gRPC server: the bound on calls in progress.
constexpr int kMaxServerThreads = 128;
// Threads kept for cheap calls: long calls hold at most the rest.
constexpr int kCheapCallThreads = 16;
constexpr int kMaxLongCalls = kMaxServerThreads - kCheapCallThreads;
// Calls one client may have in progress at once.
constexpr int kClientCallThreads = kMaxServerThreads / 2;
// Long calls one client may hold at once: half of them, so that one client
// alone can stream into every pipeline the budget allows (-max_pipelines,
// 32 by default) and others still find long calls.
constexpr int kLongCallsPerClient = kMaxLongCalls / 2;
// Largest request of every method but ImageInfer.
constexpr size_t kMaxSmallRequestBytes = size_t(4) << 20;

// What the server takes of the requests to the method at `path`
// ("/<service>/<method>", known or not).
struct RequestRule {
    size_t limit;   // largest message
    bool streamed;  // its handler reads the messages one by one (ImageInfer)
};
RequestRule requestRule(const std::string& path);

// The refusal of a request message of `bytes` to `method`, larger than the
// `limit` it takes.
grpc::Status requestTooLarge(uint64_t bytes, size_t limit, const std::string& method);

// Who a call's client is, for its shares (a text; calls of one client give
// the same). Called on the call's thread, before its handler runs.
using ClientKey = std::function<std::string(grpc::ServerContext*)>;

// The five services behind the gate. Register it on a server builder in
// place of the services; it must outlive the server, and so must the
// services it was made from. `client` names the client of each call: its
// share of the long calls, and of the log lines of what the call logs.
class CallGate : public grpc::Service {
public:
    CallGate(AgentServiceImpl& agent, PipelineServiceImpl& pipeline, InferServiceImpl& infer,
             PipelineInferServiceImpl& pipelineInfer, MicroBenchmarkImpl& benchmark, ClientKey client);

    // Long calls in progress (for tests and logs).
    static int longCalls();

private:
    // The wire name "/<service>/<method>", kept for the life of the gate.
    const char* methodName(const char* service, const char* method);

    // Runs `call` for the client of `context` when it may (long calls
    // within their bounds); otherwise the refusal.
    template <class Call>
    grpc::Status gated(grpc::ServerContext* context, bool longCall, const char* method, Call&& call) const;

    template <class Svc, class Req, class Resp>
    void unary(const char* service, const char* method, Svc* svc,
               grpc::Status (Svc::*fn)(grpc::ServerContext*, const Req*, Resp*), bool longCall);
    template <class Svc, class Req, class Resp>
    void serverStreaming(const char* service, const char* method, Svc* svc,
                         grpc::Status (Svc::*fn)(grpc::ServerContext*, const Req*, grpc::ServerWriter<Resp>*));
    template <class Svc, class Req, class Resp>
    void bidiStreaming(const char* service, const char* method, Svc* svc,
                       grpc::Status (Svc::*fn)(grpc::ServerContext*, grpc::ServerReaderWriter<Resp, Req>*));

    std::deque<std::string> names_;
    const ClientKey client_;
};

}  // namespace agent
}  // namespace quor
