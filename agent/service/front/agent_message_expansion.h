// What a compressed request message expands to, followed as its bytes pass
// the message gate. gRPC expands a compressed message whole once it has
// arrived; the gate expands it too, as it passes, into a scratch buffer
// that it walks (limits/agent_request_cost.h) and throws away, charging it
// what it expands to and what its parse builds as it goes, so that a
// message that would expand past what its method takes, or cost more than
// its client's share, is refused before gRPC holds it. Each step of that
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
    // expanded. Expansion stops at `most` (more is not worked out), once
    // `cost` is over its bound, and at
    // the end of the compressed stream or at data that is not compressed as
    // the encoding says (gRPC refuses such a message itself). Each step is
    // taken from `client`'s share in `share` first: when none is left, it
    // stops and sets `starved`.
    uint64_t feed(const uint8_t* data, size_t size, uint64_t most, InflationShare& share, const std::string& client,
                  bool& starved, ParseCost& cost);
    uint64_t expanded() const { return expanded_; }

private:
    z_stream z_{};
    bool open_ = false;
    bool done_ = false;
    bool full_ = false;  // its last step filled the scratch buffer
    uint64_t expanded_ = 0;
};

}  // namespace agent
}  // namespace quor
