/*
 * Counts the answer bytes each client has taken of its share: take caps a client at kClientBytes,
 * give subtracts at most what was taken, and an entry is erased at zero.
 */
#include "front/agent_answer_share.h"

#include <algorithm>

namespace quor {
namespace agent {

uint64_t AnswerShare::take(const std::string& client, uint64_t want) {
    uint64_t& taken = taken_[client];
    const uint64_t got = std::min(want, kClientBytes - taken);
    taken += got;
    // operator[] above inserts a zero entry for a new client that gets nothing; erasing it keeps
    // only clients that hold bytes in the map.
    if (taken == 0) taken_.erase(client);
    return got;
}

void AnswerShare::give(const std::string& client, uint64_t bytes) {
    const auto it = taken_.find(client);
    if (it == taken_.end()) return;
    it->second -= std::min(bytes, it->second);
    if (it->second == 0) taken_.erase(it);
}

uint64_t AnswerShare::taken(const std::string& client) const {
    const auto it = taken_.find(client);
    return it == taken_.end() ? 0 : it->second;
}

}  // namespace agent
}  // namespace quor
