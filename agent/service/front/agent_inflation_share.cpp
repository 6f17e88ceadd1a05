/*
 * Keeps one token bucket of expandable bytes per client key. take() refills a bucket from the time
 * since it was last touched and caps it at kBurstBytes, while give() returns unused bytes under
 * the same cap.
 */
#include "front/agent_inflation_share.h"

#include <algorithm>

namespace quor {
namespace agent {

bool InflationShare::take(const std::string& client, uint64_t bytes, Clock::time_point now) {
    prune(now);
    auto it = clients_.find(client);
    // A new client starts full, so it may expand 264 MiB at once.
    if (it == clients_.end()) it = clients_.emplace(client, Bucket{double(kBurstBytes), now}).first;
    Bucket& b = it->second;
    const double seconds = std::chrono::duration<double>(now - b.last).count();
    b.last = now;
    // After 2 seconds idle a bucket gains 64 MiB, but never passes 264 MiB.
    b.bytes = std::min(double(kBurstBytes), b.bytes + seconds * double(kBytesPerSecond));
    // A refusal takes nothing, so a smaller message may still pass.
    if (b.bytes < double(bytes)) return false;
    b.bytes -= double(bytes);
    return true;
}

void InflationShare::give(const std::string& client, uint64_t bytes) {
    const auto it = clients_.find(client);
    if (it != clients_.end()) it->second.bytes = std::min(double(kBurstBytes), it->second.bytes + double(bytes));
}

std::string InflationShare::refusal(const std::string& path) {
    return "This client's compressed request messages expand faster than " + std::to_string(kBytesPerSecond >> 20) +
           " MiB a second (after " + std::to_string(kBurstBytes >> 20) +
           " MiB at once), its share of the agent's work of expanding them: the message to " + path +
           " is refused; try again later";
}

void InflationShare::prune(Clock::time_point now) {
    // The map is scanned at most every 10 seconds. A bucket idle longer than 264/32 = 8.25 seconds
    // is full again, so dropping it changes nothing.
    if (now - pruned_ < std::chrono::seconds(10)) return;
    pruned_ = now;
    const auto full = std::chrono::duration<double>(double(kBurstBytes) / double(kBytesPerSecond));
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
