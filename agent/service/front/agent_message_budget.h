// The budget of request messages in flight on all connections: the bytes
// the message gate lets gRPC receive at once (-max_message_mb), each message
// counted at what it takes (its bytes, what a compressed one expands to,
// what gRPC's parse of it builds: front/agent_message_relay.h), and each
// client's share of them.
//
// A client is known by its address without -auth, and with -auth by its
// token once the auth service has found that token valid (a token never
// verified counts as its sender's address, so that made-up tokens buy no
// further share). One client may hold at most kShareDivisor-th of the
// budget, so that while one client holds its share the others are served.
//
// Thread-safe: the relay thread charges and gives back, and so do gRPC's
// threads as handlers let go of the messages they held
// (front/agent_held_messages.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

namespace quor {
namespace agent {

class MessageBudget {
public:
    // One client holds at most 1/kShareDivisor of the budget.
    static constexpr uint64_t kShareDivisor = 2;

    // `bytes`: -max_message_mb in bytes, which refusals name in MiB.
    explicit MessageBudget(uint64_t bytes) : bytes_(bytes) {}
    MessageBudget(const MessageBudget&) = delete;
    MessageBudget& operator=(const MessageBudget&) = delete;

    uint64_t bytes() const { return bytes_; }
    uint64_t share() const { return bytes_ / kShareDivisor; }
    uint64_t held() const { return held_.load(); }
    uint64_t heldBy(const std::string& client) const;

    // Charges `bytes` to `client`; false, with the reason a refusal gives,
    // when that would pass the budget or the client's share.
    bool charge(const std::string& client, uint64_t bytes, std::string& reason);
    // Gives back `bytes` that `client` was charged.
    void release(const std::string& client, uint64_t bytes);

private:
    // "-max_message_mb 1024"
    std::string flagText() const;
    // "1/2 of -max_message_mb 1024"
    std::string shareText() const;

    const uint64_t bytes_;
    std::atomic<uint64_t> held_{0};
    mutable std::mutex mutex_;
    std::unordered_map<std::string, uint64_t> clients_;  // under mutex_
};

}  // namespace agent
}  // namespace quor
