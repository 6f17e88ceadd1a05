// gRPC's call threads as the message gate hands calls to gRPC: every call
// in progress holds one of the server's kMaxServerThreads threads
// (limits/agent_calls.h), and one client (limits/agent_client.h) may have
// at most kClientCallThreads calls in gRPC at once, on all its connections
// together, of which at most kLongCallsPerClient long calls, so that
// another client's call always finds a thread and the client's own short
// calls (AgentStatus, Unload, ...) always find one of its share. A call
// past the share is refused by the gate before gRPC sees it.
//
// Each call is known by the gate's token for it (HeldMessages::kCallField),
// which its handler reads. A call counts from its hand-over to gRPC until
// gRPC ends it, or, when the gate cancels it first (its client reset it,
// the gate refused it, or its connection ended), for as long as a handler
// of it runs: a thread holds it until that handler ends. A cancelled call
// no handler runs holds no thread (gRPC drops a call cancelled before a
// thread takes it, the deadline-cut calls of a client with tight deadlines
// among them): it counts no more, and a handler that begins for it later
// (gRPC had it queued for a thread) is told not to run.
//
// Thread-safe: the relay thread takes, gives and cancels; gRPC's threads
// tell the handlers' beginnings and ends.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

namespace quor {
namespace agent {

class CallShare {
public:
    // `perClient`: the calls one client may have in gRPC at once, of which
    // `longPerClient` long calls.
    CallShare(int perClient, int longPerClient) : perClient_(perClient), longPerClient_(longPerClient) {}
    CallShare(const CallShare&) = delete;
    CallShare& operator=(const CallShare&) = delete;

    // A name for a call about to go to gRPC (never 0).
    uint64_t newToken() { return next_.fetch_add(1) + 1; }
    // Call `token` (from newToken()) of `client` goes to gRPC, a long call
    // when `longCall`; false, with the reason a refusal gives, when the
    // client already has its share in progress.
    bool take(uint64_t token, const std::string& client, bool longCall, std::string& reason);
    // gRPC has ended call `token`.
    void give(uint64_t token);
    // The gate has cancelled call `token` in gRPC before gRPC ended it.
    // True when a handler of it runs: the call counts on until that handler
    // ends (handlerEnded()). False when none runs: it counts no more.
    bool cancel(uint64_t token);
    // A handler of call `token` begins, on gRPC's thread; false when the
    // call is over for the gate (it cancelled it, or gRPC has ended it):
    // the handler is not to run. A token of 0 (a call that did not come
    // through the gate) always runs.
    bool handlerBegan(uint64_t token);
    // The handler of call `token` has ended; true when the gate had
    // cancelled the call, which is then over.
    bool handlerEnded(uint64_t token);

    // Calls of `client` that count now, and of them long calls.
    int heldBy(const std::string& client) const;
    int longHeldBy(const std::string& client) const;

private:
    struct Call {
        std::string client;
        bool longCall = false;
        bool running = false;    // a handler of it runs
        bool cancelled = false;  // the gate has cancelled it; it counts while running
    };
    struct Held {
        int calls = 0;
        int longCalls = 0;
    };
    // Forgets `it`, which counts no more (mutex_ held).
    void drop(std::unordered_map<uint64_t, Call>::iterator it);

    const int perClient_;
    const int longPerClient_;
    std::atomic<uint64_t> next_{0};
    mutable std::mutex mutex_;
    std::unordered_map<uint64_t, Call> calls_;       // under mutex_: the calls that count
    std::unordered_map<std::string, Held> clients_;  // under mutex_: by client, those with some
};

}  // namespace agent
}  // namespace quor
