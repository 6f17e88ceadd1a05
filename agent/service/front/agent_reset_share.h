// Each client's bound on the streams its connections end by a reset. A
// connection's own bound (FloodGuard: kResetBurst at once, then
// kResetsPerSecond) ends that connection; a client that opens a new one
// after each would have the bound anew every time, and every stream it
// has reset cost the relay thread (and gRPC, for a call it had) all the
// same. So each client (an address or an IPv6 /64, limits/agent_client.h)
// also has one bucket of resets over all its connections, as large and
// refilled as fast as one connection's: a connection whose client has none
// left is told to calm down at its next reset, however new it is.
//
// Not thread-safe: the relay thread's alone.
#pragma once

#include <chrono>
#include <string>
#include <unordered_map>

namespace quor {
namespace agent {

class ResetShare {
public:
    using Clock = std::chrono::steady_clock;

    ResetShare() = default;
    ResetShare(const ResetShare&) = delete;
    ResetShare& operator=(const ResetShare&) = delete;

    // One stream of `client`'s ended by a reset; false when the client has
    // none left of its bucket.
    bool take(const std::string& client, Clock::time_point now = Clock::now());
    // Why a connection of `client` is ended once it has none left.
    static std::string refusal(const std::string& client);

private:
    struct Bucket {
        double resets;
        Clock::time_point last;
    };
    // Buckets full again are dropped now and then, so that the map holds
    // only the clients that reset streams lately.
    void prune(Clock::time_point now);

    std::unordered_map<std::string, Bucket> clients_;
    Clock::time_point pruned_ = Clock::now();
};

}  // namespace agent
}  // namespace quor
