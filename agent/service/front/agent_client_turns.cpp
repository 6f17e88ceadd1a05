/*
 * Shares rounds by client: served_ marks the clients that had a turn this round, and turns_ queues
 * each client's waiting connections in order. due() hands out the oldest waiter of each unserved
 * client, and erases each client whose queue it empties.
 */
#include "front/agent_client_turns.h"

namespace quor {
namespace agent {

bool ClientTurns::mayWork(const std::string& client) {
    if (served_.count(client) != 0 || turns_.count(client) != 0) return false;
    served_.insert(client);
    return true;
}

void ClientTurns::wait(const std::string& client, uint64_t id) { turns_[client].push_back(id); }

std::vector<uint64_t> ClientTurns::due() {
    std::vector<uint64_t> out;
    for (auto t = turns_.begin(); t != turns_.end();) {
        if (served_.count(t->first) == 0) {
            out.push_back(t->second.front());
            t->second.pop_front();
        }
        t = t->second.empty() ? turns_.erase(t) : std::next(t);
    }
    return out;
}

}  // namespace agent
}  // namespace quor
