/*
 * MessageBudget keeps one total of bytes held and a map of each client's bytes, both changed under
 * the mutex. charge() admits a message only if it fits the whole budget and the client's share,
 * and otherwise writes a refusal naming the bound it passed. release() gives bytes back and drops
 * a client whose count reaches zero.
 */
#include "front/agent_message_budget.h"

#include <algorithm>

namespace quor {
namespace agent {

// A client with no entry holds 0, since release() erases entries that reach zero.
uint64_t MessageBudget::heldBy(const std::string& client) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = clients_.find(client);
    return it == clients_.end() ? 0 : it->second;
}

// Shows whole MiB, rounded down: a budget of 1.5 MiB reads as 1.
std::string MessageBudget::flagText() const { return "-max_message_mb " + std::to_string(bytes_ >> 20); }

std::string MessageBudget::shareText() const { return "1/" + std::to_string(kShareDivisor) + " of " + flagText(); }

bool MessageBudget::charge(const std::string& client, uint64_t bytes, std::string& reason) {
    std::unique_lock<std::mutex> lock(mutex_);
    const uint64_t held = held_.load();
    auto it = clients_.find(client);
    const uint64_t mine = it == clients_.end() ? 0 : it->second;
    // Testing bytes against share() first keeps the sums below from wrapping. With a 1024 MiB
    // budget the share is 512 MiB, so a client holding 400 MiB is refused 200 MiB more.
    if (bytes <= share() && held + bytes <= bytes_ && mine + bytes <= share()) {
        held_.fetch_add(bytes);
        if (it == clients_.end()) {
            clients_.emplace(client, bytes);
        } else {
            it->second = mine + bytes;
        }
        return true;
    }
    // The reasons are built unlocked from the snapshots held and mine, most fundamental bound
    // first.
    lock.unlock();
    // Refused: which bound, in the client's words.
    const std::string flag = " (" + flagText() + ")";
    if (bytes > bytes_) {
        reason = "The request message of " + std::to_string(bytes) + " bytes is larger than the " +
                 std::to_string(bytes_) + " bytes of messages the agent receives at once" + flag;
        return false;
    }
    if (bytes > share()) {
        reason = "The request message of " + std::to_string(bytes) + " bytes is larger than the " +
                 std::to_string(share()) + " bytes one client may be sending at once (" + shareText() + ")";
        return false;
    }
    if (held + bytes > bytes_) {
        reason = "The agent is receiving " + std::to_string(held) + " bytes of request messages; " +
                 std::to_string(bytes) + " more would pass its most, " + std::to_string(bytes_) + " bytes" + flag +
                 ": try again later";
        return false;
    }
    reason = "This client is sending " + std::to_string(mine) + " bytes of request messages; " +
             std::to_string(bytes) + " more would pass its share, " + std::to_string(share()) + " bytes (" +
             shareText() + "): try again once its messages have arrived";
    return false;
}

void MessageBudget::release(const std::string& client, uint64_t bytes) {
    if (bytes == 0) return;
    std::lock_guard<std::mutex> lock(mutex_);
    // The total drops even for an unknown client, while the client's own count stops at zero.
    held_.fetch_sub(bytes);
    auto it = clients_.find(client);
    if (it == clients_.end()) return;
    it->second -= std::min(it->second, bytes);
    if (it->second == 0) clients_.erase(it);
}

}  // namespace agent
}  // namespace quor
