/*
 * Keeps one token bucket of resets per client, shared by all that client's connections. take()
 * first lets prune() run, then refills the bucket for the time elapsed, capped at kBurst, and
 * spends one reset when at least one is left. Each prune, at most every ten seconds, drops buckets
 * idle long enough to be full again.
 */
#include "front/agent_reset_share.h"

#include <algorithm>

#include "front/agent_flood_guard.h"

namespace quor {
namespace agent {

namespace {

constexpr double kBurst = FloodGuard::kResetBurst;
constexpr double kPerSecond = FloodGuard::kResetsPerSecond;

}  // namespace

bool ResetShare::take(const std::string& client, Clock::time_point now) {
    prune(now);
    auto it = clients_.find(client);
    if (it == clients_.end()) it = clients_.emplace(client, Bucket{kBurst, now}).first;
    Bucket& b = it->second;
    const double seconds = std::chrono::duration<double>(now - b.last).count();
    b.last = now;
    // Refill is the elapsed seconds times kPerSecond, capped at kBurst. A bucket below one refuses
    // without spending anything.
    b.resets = std::min(kBurst, b.resets + seconds * kPerSecond);
    if (b.resets < 1) return false;
    b.resets -= 1;
    return true;
}

std::string ResetShare::refusal(const std::string& client) {
    return "the connections of " + client + " together reset streams, or opened them past their bounds, faster than " +
           std::to_string(int(kPerSecond)) + " a second (after " + std::to_string(int(kBurst)) + " at once)";
}

void ResetShare::prune(Clock::time_point now) {
    if (now - pruned_ < std::chrono::seconds(10)) return;
    pruned_ = now;
    // A bucket idle this long is full again, the same as a new one, so erasing it changes no later
    // answer.
    const auto full = std::chrono::duration<double>(kBurst / kPerSecond);
    for (auto it = clients_.begin(); it != clients_.end();) {
        if (now - it->second.last > full) {
            it = clients_.erase(it);
        } else {
            ++it;
        }
    }
}

}  // namespace agent
}  // namespace quor
