// gRPC's call threads as the message gate hands calls to gRPC: every call
// in progress holds one of the server's kMaxServerThreads threads
// (limits/agent_calls.h), and one client (limits/agent_client.h) may have
// at most kClientCallThreads calls in gRPC at once, on all its connections
// together, so that another client's call always finds a thread. A call
// past the share is refused by the gate before gRPC sees it.
//
// A call counts from its hand-over to gRPC until gRPC ends it. A call the
// gate cancels before (its client reset it, the gate refused it, or its
// connection ended) may still hold its thread while its handler winds down,
// so it counts on until a handler of its client ends cancelled, or, for a
// call gRPC drops before any thread takes it, for kCancelledHold.
//
// Thread-safe: the relay thread takes and gives, gRPC's threads report the
// cancelled calls' ends.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>

namespace quor {
namespace agent {

class CallShare {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds kCancelledHold{10};

    // `perClient`: the calls one client may have in gRPC at once.
    explicit CallShare(int perClient) : perClient_(perClient) {}
    CallShare(const CallShare&) = delete;
    CallShare& operator=(const CallShare&) = delete;

    // A call of `client` goes to gRPC; false, with the reason a refusal
    // gives, when the client already has its share in progress.
    bool take(const std::string& client, std::string& reason, Clock::time_point now = Clock::now());
    // A call of `client` that take() admitted has been ended by gRPC.
    void give(const std::string& client);
    // A call of `client` that take() admitted was cancelled by the gate
    // before gRPC ended it: it counts on (see above).
    void cancel(const std::string& client, Clock::time_point now = Clock::now());
    // A handler of a call of `client` has ended, cancelled: one call
    // cancel() counted on is over.
    void cancelledCallEnded(const std::string& client);
    // Whether any client has a cancelled call counting on: only then need
    // a call's end be asked whether it was cancelled.
    bool cancelledHeld() const { return cancelled_.load(std::memory_order_relaxed) > 0; }
    int heldBy(const std::string& client, Clock::time_point now = Clock::now());

private:
    struct Held {
        int calls = 0;                              // cancelled ones included
        std::deque<Clock::time_point> cancelled;    // when each counts no more
    };
    // Drops `held`'s cancelled calls past their hold; whether it holds none.
    bool expire(Held& held, Clock::time_point now);

    const int perClient_;
    std::mutex mutex_;
    std::unordered_map<std::string, Held> clients_;  // under mutex_
    std::atomic<int> cancelled_{0};                  // all clients' cancelled calls counting on
};

}  // namespace agent
}  // namespace quor
