// The agent's call gate: what a call may cost the gRPC server before and
// while its handler runs.
//
//   - Request size and what its parse may build: each method's bounds
//     (requestRule, limits/agent_request_cost.h); only ImageInfer takes
//     messages as large as one raw image (kMaxRequestBytes). The message
//     gate refuses a larger request from the length it declares, before its
//     bytes are received, and one whose parse would build too much as its
//     bytes arrive (front/agent_message_gate.h); the gate here refuses one
//     from its byte count, before it is parsed, should one get past.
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
//     connections, of which kLongCallsPerClient long calls: the message
//     gate refuses one past either before gRPC sees it
//     (front/agent_call_share.h), so that one client's calls, however
//     cheap, cannot take every thread, and its own cheap calls find one.
//
// The gate that applies these bounds to the five services' methods is
// services/agent_call_gate.h.
#pragma once

#include <grpcpp/grpcpp.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "limits/agent_request_cost.h"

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
// The refusal of a request message of `bytes` to `method` (as quoted() shows
// it), larger than the `limit` it takes.
grpc::Status requestTooLarge(uint64_t bytes, size_t limit, const std::string& method);
// Why a long call of a client that holds `share` of them is refused (the
// message gate refuses one past kLongCallsPerClient before gRPC sees it;
// LongCall, one that reaches a handler all the same).
std::string longCallShareRefusal(int share = kLongCallsPerClient);

// One long call of one client, taken for the life of the object when the
// bounds allow: at most kMaxLongCalls of all clients at once, and
// kLongCallsPerClient of one client. One object per call; any thread.
class LongCall {
public:
    explicit LongCall(std::string client);
    ~LongCall();
    LongCall(const LongCall&) = delete;
    LongCall& operator=(const LongCall&) = delete;

    // OK when the call was taken and may run; otherwise its refusal
    // (RESOURCE_EXHAUSTED, saying which bound), naming `method` in the log.
    grpc::Status admission(const char* method) const;

    // Long calls in progress, of all clients (for tests and logs).
    static int inProgress();

private:
    enum class Fault { NONE, ALL, CLIENT };
    const std::string client_;
    Fault fault_ = Fault::NONE;
};

}  // namespace agent
}  // namespace quor
