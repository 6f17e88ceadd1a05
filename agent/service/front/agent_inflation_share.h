// Each client's share of the gate's work of expanding compressed request
// messages (front/agent_message_expansion.h): the gate's one thread expands
// every compressed message up to its method's bound to check it, and a
// client that sends message after message that expands to megabytes would
// take that thread from every other client. So each client (an address,
// an IPv6 /64, a principal's token: limits/agent_client.h) has a bucket of
// bytes it may have expanded: kBurstBytes at once (one message as large as
// ImageInfer takes, and a little), refilled at kBytesPerSecond. The gate
// takes from it before it expands; a message whose client has none left is
// refused (and counted as a refused stream by the connection's flood guard).
//
// Not thread-safe: the relay thread's alone.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <unordered_map>

namespace quor {
namespace agent {

class InflationShare {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr uint64_t kBytesPerSecond = uint64_t(32) << 20;
    static constexpr uint64_t kBurstBytes = uint64_t(264) << 20;

    InflationShare() = default;
    InflationShare(const InflationShare&) = delete;
    InflationShare& operator=(const InflationShare&) = delete;

    // Takes `bytes` of `client`'s share; false (nothing taken) when it has
    // fewer left.
    bool take(const std::string& client, uint64_t bytes, Clock::time_point now = Clock::now());
    // Gives back `bytes` taken and not used.
    void give(const std::string& client, uint64_t bytes);
    // The refusal of a message whose client has no share left.
    static std::string refusal(const std::string& path);

private:
    struct Bucket {
        double bytes;
        Clock::time_point last;
    };
    // Buckets full again are dropped now and then, so that the map holds
    // only the clients that expanded lately.
    void prune(Clock::time_point now);

    std::unordered_map<std::string, Bucket> clients_;
    Clock::time_point pruned_ = Clock::now();
};

}  // namespace agent
}  // namespace quor
