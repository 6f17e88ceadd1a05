/*
 * Per-connection flood limits: resets, opens, pings and settings each have a token bucket,
 * starting full at its burst and refilled at its rate. Header blocks are checked against a byte
 * bound, and empty frames are counted in a run. Each check returns true to allow, or false with
 * the reason filled in.
 */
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

namespace {

// The end of a rate's refusal: "faster than R a second (after B at once)".
std::string fasterThan(double perSecond, double burst) {
    // int() truncates, so a fractional figure prints without its fraction.
    return "faster than " + std::to_string(int(perSecond)) + " a second (after " + std::to_string(int(burst)) +
           " at once)";
}

}  // namespace

// Each take costs exactly one token, after refilling for the time elapsed. For example burst 10,
// rate 5 and 0.4 tokens give 1.4 after 0.2 seconds: allowed, with 0.4 left.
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
    reason = "the connection opened streams " + fasterThan(kOpensPerSecond, kOpenBurst);
    return false;
}

bool FloodGuard::reset(Clock::time_point now, std::string& reason) {
    if (resets_.take(now, kResetBurst, kResetsPerSecond)) return true;
    reason = "the connection reset streams, or opened them past its " + std::to_string(kMaxStreams) +
             " at once or past its client's share of the call threads, " + fasterThan(kResetsPerSecond, kResetBurst);
    return false;
}

bool FloodGuard::headerBlock(size_t bytes, std::string& reason) const {
    if (bytes <= kMaxHeaderBlockBytes) return true;
    reason = "a header block passed " + std::to_string(kMaxHeaderBlockBytes) + " bytes";
    return false;
}

bool FloodGuard::ping(Clock::time_point now, std::string& reason) {
    if (pings_.take(now, kPingBurst, kPingsPerSecond)) return true;
    reason = "the connection sent PING frames " + fasterThan(kPingsPerSecond, kPingBurst);
    return false;
}

bool FloodGuard::settings(Clock::time_point now, std::string& reason) {
    if (settings_.take(now, kSettingsBurst, kSettingsPerSecond)) return true;
    reason = "the connection sent SETTINGS or GOAWAY frames " + fasterThan(kSettingsPerSecond, kSettingsBurst);
    return false;
}

bool FloodGuard::content(bool empty, std::string& reason) {
    if (!empty) {
        emptyInARow_ = 0;
        return true;
    }
    // Any frame that carries something ends the run; the (kMaxEmptyFrames + 1)th empty frame in a
    // row is refused.
    if (++emptyInARow_ <= kMaxEmptyFrames) return true;
    reason = "the connection sent more than " + std::to_string(kMaxEmptyFrames) + " frames in a row that carry nothing";
    return false;
}

}  // namespace agent
}  // namespace quor
