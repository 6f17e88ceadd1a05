#include "front/agent_call_share.h"

#include "limits/agent_calls.h"

namespace quor {
namespace agent {

constexpr std::chrono::seconds CallShare::kCancelledHold;

bool CallShare::expire(Held& held, Clock::time_point now) {
    while (!held.cancelled.empty() && held.cancelled.front() <= now) {
        held.cancelled.pop_front();
        --held.calls;
        --cancelled_;
    }
    return held.calls <= 0;
}

bool CallShare::take(const std::string& client, std::string& reason, Clock::time_point now) {
    std::lock_guard<std::mutex> lock(mutex_);
    Held& held = clients_[client];
    expire(held, now);
    if (held.calls < perClient_) {
        ++held.calls;
        return true;
    }
    reason = "This client has " + std::to_string(held.calls) + " calls in progress, its most (its share of the agent's " +
             std::to_string(kMaxServerThreads) + " call threads): try again once one has ended";
    return false;
}

void CallShare::give(const std::string& client) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = clients_.find(client);
    if (it == clients_.end()) return;
    if (--it->second.calls <= 0) clients_.erase(it);
}

void CallShare::cancel(const std::string& client, Clock::time_point now) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = clients_.find(client);
    if (it == clients_.end()) return;
    it->second.cancelled.push_back(now + kCancelledHold);
    ++cancelled_;
}

void CallShare::cancelledCallEnded(const std::string& client) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = clients_.find(client);
    if (it == clients_.end() || it->second.cancelled.empty()) return;
    it->second.cancelled.pop_front();
    --cancelled_;
    if (--it->second.calls <= 0) clients_.erase(it);
}

int CallShare::heldBy(const std::string& client, Clock::time_point now) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = clients_.find(client);
    if (it == clients_.end()) return 0;
    if (expire(it->second, now)) {
        clients_.erase(it);
        return 0;
    }
    return it->second.calls;
}

}  // namespace agent
}  // namespace quor
