#include "front/agent_flood_guard.h"

#include <algorithm>

namespace quor {
namespace agent {

FloodGuard::FloodGuard() {
    const auto now = Clock::now();
    resets_ = {kResetBurst, now};
    opens_ = {kOpenBurst, now};
    pings_ = {kPingBurst, now};
    settings_ = {kSettingsBurst, now};
}

bool FloodGuard::Bucket::take(Clock::time_point now, double burst, double rate) {
    const double seconds = std::chrono::duration<double>(now - last).count();
    last = now;
    tokens = std::min(burst, tokens + seconds * rate);
    if (tokens < 1) return false;
    tokens -= 1;
    return true;
}

bool FloodGuard::opened(Clock::time_point now, std::string& reason) {
    if (opens_.take(now, kOpenBurst, kOpensPerSecond)) return true;
    reason = "the connection opened streams faster than " + std::to_string(int(kOpensPerSecond)) +
             " a second (after " + std::to_string(int(kOpenBurst)) + " at once)";
    return false;
}

bool FloodGuard::reset(Clock::time_point now, std::string& reason) {
    if (resets_.take(now, kResetBurst, kResetsPerSecond)) return true;
    reason = "the connection reset streams, or opened them past its " + std::to_string(kMaxStreams) +
             " at once or past its client's share of the call threads, faster than " +
             std::to_string(int(kResetsPerSecond)) + " a second (after " +
             std::to_string(int(kResetBurst)) + " at once)";
    return false;
}

bool FloodGuard::headerBlock(size_t bytes, std::string& reason) const {
    if (bytes <= kMaxHeaderBlockBytes) return true;
    reason = "a header block passed " + std::to_string(kMaxHeaderBlockBytes) + " bytes";
    return false;
}

bool FloodGuard::ping(Clock::time_point now, std::string& reason) {
    if (pings_.take(now, kPingBurst, kPingsPerSecond)) return true;
    reason = "the connection sent PING frames faster than " + std::to_string(int(kPingsPerSecond)) +
             " a second (after " + std::to_string(int(kPingBurst)) + " at once)";
    return false;
}

bool FloodGuard::settings(Clock::time_point now, std::string& reason) {
    if (settings_.take(now, kSettingsBurst, kSettingsPerSecond)) return true;
    reason = "the connection sent SETTINGS or GOAWAY frames faster than " + std::to_string(int(kSettingsPerSecond)) +
             " a second (after " + std::to_string(int(kSettingsBurst)) + " at once)";
    return false;
}

bool FloodGuard::content(bool empty, std::string& reason) {
    if (!empty) {
        emptyInARow_ = 0;
        return true;
    }
    if (++emptyInARow_ <= kMaxEmptyFrames) return true;
    reason = "the connection sent more than " + std::to_string(kMaxEmptyFrames) + " frames in a row that carry nothing";
    return false;
}

}  // namespace agent
}  // namespace quor
