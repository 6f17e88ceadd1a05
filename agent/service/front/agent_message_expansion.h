// What a compressed request message expands to, worked out as its bytes
// pass the message gate. The gate expands each compressed message as it
// arrives, walking what it expands to (limits/agent_request_cost.h) and
// charging it what it expands to and what its parse builds as it goes, so
// that a message that would expand past what its method takes, or cost
// more than its client's share, is refused before gRPC holds it; and it
// hands gRPC what it has expanded (front/agent_request_bytes.h), so that
// gRPC parses plain bytes and never expands a message itself (it would
// expand it whole, in one piece, on one of its threads). Each step of that
// work is taken from the client's share of it first
// (front/agent_client_rates.h).
//
// Not thread-safe: one per message in progress, on the relay thread.
#pragma once

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "front/agent_client_rates.h"
#include "front/agent_request_bytes.h"
#include "limits/agent_request_cost.h"

namespace quor {
namespace agent {

class MessageExpansion {
public:
    // Whether gRPC expands messages of `encoding` (the call's grpc-encoding)
    // and so the gate follows them: "gzip" and "deflate".
    static bool follows(const std::string& encoding);

    // For a message of `encoding` (one follows() accepts).
    explicit MessageExpansion(const std::string& encoding);
    ~MessageExpansion();
    MessageExpansion(const MessageExpansion&) = delete;
    MessageExpansion& operator=(const MessageExpansion&) = delete;

    // Feeds the next `size` bytes of the compressed message; returns the
    // bytes it has expanded to so far, each of which `cost` walks as it is
    // expanded, and which are appended to `out` (when given; otherwise
    // thrown away once walked). Expansion stops at `most` (more is not
    // worked out), once `cost` is over its bound, at the end of the
    // compressed stream and at data that is not compressed as the encoding
    // says (broken()). Each step is taken from `client`'s share in `share`
    // first: when none is left, it stops and sets `starved`.
    uint64_t feed(const uint8_t* data, size_t size, uint64_t most, InflationShare& share, const std::string& client,
                  bool& starved, ParseCost& cost, RequestBytes* out = nullptr);
    uint64_t expanded() const { return expanded_; }
    // The compressed stream has ended: all of it is expanded.
    bool ended() const { return ended_; }
    // What came is not compressed as the encoding says, or goes on past
    // the end of the compressed stream: gRPC would refuse the message.
    bool broken() const { return broken_; }

private:
    z_stream z_{};
    bool open_ = false;
    bool done_ = false;
    bool full_ = false;  // its last step filled the room it had
    bool ended_ = false;
    bool broken_ = false;
    uint64_t expanded_ = 0;
};

}  // namespace agent
}  // namespace quor
