/*
 * Keeps a token bucket per client: bucket() refills it for the time elapsed at perSecond, capped
 * at burst, and take, left and give act on it. prune drops buckets idle long enough to be full
 * again. The three shares add only refusal texts built from their own figures.
 */
#include "front/agent_client_rates.h"

#include <algorithm>

#include "front/agent_flood_guard.h"

namespace quor {
namespace agent {

ClientRate::Bucket& ClientRate::bucket(const std::string& client, Clock::time_point now) {
    prune(now);
    auto it = clients_.find(client);
    // A new client starts with a full bucket.
    if (it == clients_.end()) it = clients_.emplace(client, Bucket{burst_, now}).first;
    Bucket& b = it->second;
    const double seconds = std::chrono::duration<double>(now - b.last).count();
    // For example burst 10, perSecond 2 and 3 left give 3 + 2.5 × 2 = 8 after 2.5 seconds; with no
    // time elapsed, last stays unchanged.
    if (seconds > 0) {
        b.last = now;
        b.left = std::min(burst_, b.left + seconds * perSecond_);
    }
    return b;
}

double ClientRate::left(const std::string& client, Clock::time_point now) { return bucket(client, now).left; }

bool ClientRate::take(const std::string& client, double amount, Clock::time_point now) {
    Bucket& b = bucket(client, now);
    if (b.left < amount) return false;
    b.left -= amount;
    return true;
}

void ClientRate::give(const std::string& client, double amount) {
    const auto it = clients_.find(client);
    // A bucket that was pruned is not recreated: it would be full already, and give never raises a
    // bucket past burst_.
    if (it != clients_.end()) it->second.left = std::min(burst_, it->second.left + amount);
}

void ClientRate::prune(Clock::time_point now) {
    // Runs at most every 10 seconds. `full` is the time an empty bucket takes to refill, so a
    // dropped bucket matches the full one a returning client gets. For example 264 MiB at 32 MiB a
    // second gives 8.25 seconds.
    if (now - pruned_ < std::chrono::seconds(10)) return;
    pruned_ = now;
    const auto full = std::chrono::duration<double>(burst_ / perSecond_);
    for (auto it = clients_.begin(); it != clients_.end();) {
        if (now - it->second.last > full) {
            it = clients_.erase(it);
        } else {
            ++it;
        }
    }
}


namespace {
// `bytes` in MiB when it is a whole number of them.
std::string amount(double bytes) {
    // For example 33554432 prints as "32 MiB" and 1000 prints as "1000 bytes"; anything under 1
    // MiB, or not a whole number of MiB, prints in bytes.
    const uint64_t n = uint64_t(bytes);
    return n >= (uint64_t(1) << 20) && n % (uint64_t(1) << 20) == 0 ? std::to_string(n >> 20) + " MiB"
                                                                    : std::to_string(n) + " bytes";
}
}  // namespace

std::string InflationShare::refusal(const std::string& path) const {
    return "This client's compressed request messages expand faster than " + amount(perSecond()) + " a second (after " +
           amount(burst()) + " at once), its share of the agent's work of expanding them: the message to " + path +
           " is refused; try again later";
}

std::string ParseShare::refusal(const std::string& path) const {
    return "This client's request messages would make gRPC build objects faster than " + amount(perSecond()) +
           " a second (after " + amount(burst()) + " at once), its share of the agent's work of parsing them: the " +
           "message to " + path + " is refused; try again later";
}

ResetShare::ResetShare() : ClientRate(double(FloodGuard::kResetBurst), double(FloodGuard::kResetsPerSecond)) {}

std::string ResetShare::refusal(const std::string& client) {
    return "the connections of " + client + " together reset streams, or opened them past their bounds, faster than " +
           std::to_string(int(FloodGuard::kResetsPerSecond)) + " a second (after " +
           std::to_string(int(FloodGuard::kResetBurst)) + " at once)";
}

}  // namespace agent
}  // namespace quor
