#include "front/agent_call_share.h"

#include "limits/agent_calls.h"

namespace quor {
namespace agent {

bool CallShare::take(const std::string& client, std::string& reason) {
    int& held = clients_[client];
    if (held < perClient_) {
        ++held;
        return true;
    }
    reason = "This client has " + std::to_string(held) + " calls in progress, its most (its share of the agent's " +
             std::to_string(kMaxServerThreads) + " call threads): try again once one has ended";
    return false;
}

void CallShare::give(const std::string& client) {
    const auto it = clients_.find(client);
    if (it == clients_.end()) return;
    if (--it->second <= 0) clients_.erase(it);
}

int CallShare::heldBy(const std::string& client) const {
    const auto it = clients_.find(client);
    return it == clients_.end() ? 0 : it->second;
}

}  // namespace agent
}  // namespace quor
