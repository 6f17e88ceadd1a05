/*
 * Keeps, per call token, the bytes charged to the message budget for messages a handler still
 * holds, and gives them back when the handler lets go or the call ends. A cancelled call stays in
 * the map, with extra bytes in `more`, until ended() drops it. cancelled_ counts such calls so
 * cancelledHeld() needs no lock.
 */
#include "front/agent_held_messages.h"

namespace quor {
namespace agent {

const char HeldMessages::kCallField[] = "x-quor-gate-call";

void HeldMessages::hand(uint64_t token, const std::string& client, uint64_t bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    Call& call = calls_[token];
    // The first hand() fixes the client that every later release is given back to.
    if (call.client.empty()) call.client = client;
    call.messages.push_back(bytes);
}

void HeldMessages::letGo(uint64_t token) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = calls_.find(token);
    if (it == calls_.end() || it->second.messages.empty()) return;
    budget_.release(it->second.client, it->second.messages.front());
    it->second.messages.pop_front();
    // A cancelled call with no messages left is kept, because its `more` bytes are released only
    // by ended().
    if (it->second.messages.empty() && !it->second.cancelled) calls_.erase(it);
}

void HeldMessages::ended(uint64_t token) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = calls_.find(token);
    if (it != calls_.end()) drop(it);
}

void HeldMessages::cancelled(uint64_t token, const std::string& client, uint64_t bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = calls_.find(token);
    if (it == calls_.end()) {
        // An unknown call with nothing more charged holds nothing, so no entry is made.
        if (bytes == 0) return;
        it = calls_.emplace(token, Call()).first;
        it->second.client = client;
    }
    Call& call = it->second;
    call.more += bytes;
    if (!call.cancelled) {
        call.cancelled = true;
        ++cancelled_;
    }
}

uint64_t HeldMessages::heldFor(uint64_t token) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = calls_.find(token);
    if (it == calls_.end()) return 0;
    uint64_t total = it->second.more;
    for (const uint64_t bytes : it->second.messages) total += bytes;
    return total;
}

void HeldMessages::drop(std::unordered_map<uint64_t, Call>::iterator it) {
    Call& call = it->second;
    uint64_t total = call.more;
    for (const uint64_t bytes : call.messages) total += bytes;
    budget_.release(call.client, total);
    if (call.cancelled) --cancelled_;
    calls_.erase(it);
}

}  // namespace agent
}  // namespace quor
