// Each client's rates of the gate's work: one bucket per client (an
// address, an IPv6 /64, a principal's token: limits/agent_client.h) that
// holds `burst` units at most and fills again at `perSecond` units a
// second. Work is taken from the bucket before it is done; a client whose
// bucket cannot pay for it is refused (and others are not). ClientRate is
// that bucket; the shares below are the gate's three rates, each with its
// figures and the refusal its client is given:
//   - InflationShare: bytes a client's compressed request messages expand
//     to (front/agent_message_expansion.h). The gate's one thread expands
//     every compressed message up to its method's bound to check it, and a
//     client that sends message after message expanding to megabytes would
//     take that thread from every other client.
//   - ParseShare: bytes of objects gRPC's parse of a client's request
//     messages would build, past the characters it copies
//     (limits/agent_request_cost.h), counted as the gate walks each message
//     before gRPC has it. Parsing a message into many objects (an empty
//     entry of a repeated message field is a whole object) takes a call
//     thread's CPU and the allocator's, far more than copying its bytes; a
//     client whose messages are each within their method's bound could
//     still make the agent build and free hundreds of MB of objects a
//     second. Ordinary requests (images with their bytes, a pipeline's
//     description) build a few hundred bytes of objects per image or
//     element and never reach it.
//   - ResetShare: streams a client's connections end by a reset. A
//     connection's own bound (FloodGuard: kResetBurst at once, then
//     kResetsPerSecond) ends that connection; a client that opens a new one
//     after each would have the bound anew every time, and every stream it
//     has reset cost the relay thread (and gRPC, for a call it had) all the
//     same. So each client also has one bucket of resets over all its
//     connections, as large and refilled as fast as one connection's: a
//     connection whose client has none left is told to calm down at its
//     next reset, however new it is.
//
// Not thread-safe: the relay thread's alone.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <unordered_map>

namespace quor {
namespace agent {

class ClientRate {
public:
    using Clock = std::chrono::steady_clock;

    ClientRate(double burst, double perSecond) : burst_(burst), perSecond_(perSecond) {}
    ClientRate(const ClientRate&) = delete;
    ClientRate& operator=(const ClientRate&) = delete;

    // Takes `amount` of `client`'s bucket; false (nothing taken) when it
    // holds less.
    bool take(const std::string& client, double amount, Clock::time_point now = Clock::now());
    // What `client`'s bucket holds now.
    double left(const std::string& client, Clock::time_point now = Clock::now());
    // Gives back `amount` taken and not used.
    void give(const std::string& client, double amount);

    double burst() const { return burst_; }
    double perSecond() const { return perSecond_; }

private:
    struct Bucket {
        double left;
        Clock::time_point last;
    };
    // `client`'s bucket, filled for the time since it was last used.
    Bucket& bucket(const std::string& client, Clock::time_point now);
    // Buckets full again are dropped now and then, so that the map holds
    // only the clients that used theirs lately.
    void prune(Clock::time_point now);

    const double burst_;
    const double perSecond_;
    std::unordered_map<std::string, Bucket> clients_;
    Clock::time_point pruned_ = Clock::now();
};

// Bytes each client's compressed messages may expand to in the gate:
// kBurstBytes at once (one message as large as ImageInfer takes, and a
// little), then kBytesPerSecond.
class InflationShare : public ClientRate {
public:
    static constexpr uint64_t kBytesPerSecond = uint64_t(32) << 20;
    static constexpr uint64_t kBurstBytes = uint64_t(264) << 20;

    // Of other figures (a test's small share).
    explicit InflationShare(uint64_t burst = kBurstBytes, uint64_t perSecond = kBytesPerSecond)
        : ClientRate(double(burst), double(perSecond)) {}
    // The refusal of a message to `path` whose client has no share left,
    // with the share's figures.
    std::string refusal(const std::string& path) const;
};

// Bytes of objects each client's messages may make gRPC build when it
// parses them: kBurstBytes at once (one message of the most ImageInfer
// takes, and half as much again), then kBytesPerSecond (a request of 400
// images builds about 200 KB: forty such requests a second).
class ParseShare : public ClientRate {
public:
    static constexpr uint64_t kBytesPerSecond = uint64_t(8) << 20;
    static constexpr uint64_t kBurstBytes = uint64_t(24) << 20;

    // Of other figures (a test's small share).
    explicit ParseShare(uint64_t burst = kBurstBytes, uint64_t perSecond = kBytesPerSecond)
        : ClientRate(double(burst), double(perSecond)) {}
    // The refusal of a message to `path` whose client has no share left,
    // with the share's figures.
    std::string refusal(const std::string& path) const;
};

// Streams each client's connections may end by a reset: as many as one
// connection's bound allows (FloodGuard::kResetBurst, kResetsPerSecond).
class ResetShare : public ClientRate {
public:
    ResetShare();
    // One stream of `client`'s ended by a reset; false when the client has
    // none left of its bucket.
    bool take(const std::string& client, Clock::time_point now = Clock::now()) {
        return ClientRate::take(client, 1, now);
    }
    // Why a connection of `client` is ended once it has none left.
    static std::string refusal(const std::string& client);
};

}  // namespace agent
}  // namespace quor
