// What one connection may make the agent do at the HTTP/2 level, whatever
// its calls are: the streams it has open at once, how fast it opens and
// resets them, and how large its header blocks are. A connection past a
// bound (but the first, which refuses only the stream) is told GOAWAY with
// ENHANCE_YOUR_CALM and closed: the standard answer to the known floods
// (many streams opened and reset at once, a header block continued without
// end).
//
//   kMaxStreams          streams open at once (SETTINGS_MAX_CONCURRENT_STREAMS,
//                        advertised by gRPC and enforced by the gate too:
//                        one past it is refused with REFUSED_STREAM)
//   kResetBurst/kResetsPerSecond
//                        streams that end by a reset, whoever sends it
//                        (the client; the gate, for a call it refuses;
//                        gRPC; nghttp2, for an error of the client's), or
//                        that the client opens past kMaxStreams or its
//                        share of gRPC's call threads: kResetBurst at once,
//                        then on average kResetsPerSecond (and as many
//                        over all of a client's connections,
//                        front/agent_client_rates.h)
//   kOpenBurst/kOpensPerSecond
//                        streams opened: kOpenBurst at once, then on
//                        average kOpensPerSecond
//   kMaxHeaderBlockBytes a header block as sent (HEADERS and its
//                        CONTINUATION frames), and as decoded (HTTP/2's
//                        header list size); a block must also be whole
//                        within the stall time (-connection_idle_ms)
//   kPingBurst/kPingsPerSecond
//                        PING frames (the gate answers them itself) and
//                        acknowledgements of PINGs: kPingBurst at once,
//                        then on average kPingsPerSecond
//   kSettingsBurst/kSettingsPerSecond
//                        SETTINGS frames (gRPC acknowledges each),
//                        acknowledgements of SETTINGS and GOAWAY frames
//   kMaxEmptyFrames      frames in a row that carry nothing (DATA without
//                        content that does not end its stream, empty
//                        CONTINUATION), as Envoy bounds them
//   kMaxAcksWaiting      acknowledgements of PING and SETTINGS frames that
//                        wait to be sent (nghttp2's bound, max_outbound_ack)
//   kMaxSettingsEntries  entries of one SETTINGS frame (nghttp2's bound,
//                        max_settings)
//
// Not thread-safe: one per connection, on the relay thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace quor {
namespace agent {

class FloodGuard {
public:
    using Clock = std::chrono::steady_clock;

    static constexpr uint32_t kMaxStreams = 100;
    static constexpr double kResetBurst = 1000;
    static constexpr double kResetsPerSecond = 100;
    static constexpr double kOpenBurst = 20000;
    static constexpr double kOpensPerSecond = 10000;
    static constexpr size_t kMaxHeaderBlockBytes = 16384;
    static constexpr double kPingBurst = 1000;
    static constexpr double kPingsPerSecond = 1000;
    static constexpr double kSettingsBurst = 100;
    static constexpr double kSettingsPerSecond = 10;
    static constexpr int kMaxEmptyFrames = 100;
    static constexpr size_t kMaxAcksWaiting = 1000;
    static constexpr size_t kMaxSettingsEntries = 32;

    FloodGuard();

    // A stream the client opens; false (with the reason) when the
    // connection opens them faster than the bound.
    bool opened(Clock::time_point now, std::string& reason);
    // A stream that has ended by a reset, or that the client opens past
    // kMaxStreams; false (with the reason) past the bound.
    bool reset(Clock::time_point now, std::string& reason);
    // A header block of `bytes` so far; false (with the reason) past the
    // bound.
    bool headerBlock(size_t bytes, std::string& reason) const;
    // A PING (or its acknowledgement); false (with the reason) past the
    // bound.
    bool ping(Clock::time_point now, std::string& reason);
    // A SETTINGS frame (or its acknowledgement) or a GOAWAY; false (with
    // the reason) past the bound.
    bool settings(Clock::time_point now, std::string& reason);
    // A frame that carries nothing (`empty`) or something; false (with the
    // reason) past kMaxEmptyFrames empty ones in a row.
    bool content(bool empty, std::string& reason);

private:
    // A bucket of `burst` tokens refilled at `rate` a second.
    struct Bucket {
        double tokens;
        Clock::time_point last;
        bool take(Clock::time_point now, double burst, double rate);
    };
    Bucket resets_;
    Bucket opens_;
    Bucket pings_;
    Bucket settings_;
    int emptyInARow_ = 0;
};

}  // namespace agent
}  // namespace quor
