#include "front/agent_message_expansion.h"

namespace quor {
namespace agent {

namespace {
// What gRPC's "deflate" is (a zlib stream) and its "gzip": zlib's window bits.
constexpr int kZlibBits = 15;
constexpr int kGzipBits = 16 + 15;
constexpr size_t kScratch = 16384;
}  // namespace

bool MessageExpansion::follows(const std::string& encoding) { return encoding == "gzip" || encoding == "deflate"; }

MessageExpansion::MessageExpansion(const std::string& encoding) {
    open_ = inflateInit2(&z_, encoding == "gzip" ? kGzipBits : kZlibBits) == Z_OK;
    done_ = !open_;
}

MessageExpansion::~MessageExpansion() {
    if (open_) inflateEnd(&z_);
}

uint64_t MessageExpansion::feed(const uint8_t* data, size_t size, uint64_t most, InflationShare& share,
                                const std::string& client, bool& starved, ParseCost& cost) {
    // One scratch buffer serves every message: what it holds is walked
    // once, then overwritten.
    static thread_local unsigned char scratch[kScratch];
    starved = false;
    z_.next_in = const_cast<Bytef*>(data);
    z_.avail_in = static_cast<uInt>(size);
    // zlib may hold expanded bytes its last step had no room for: it is
    // asked again, whether or not input is left, until it leaves room.
    while (!done_ && (z_.avail_in > 0 || full_) && expanded_ <= most && !cost.over()) {
        if (!share.take(client, kScratch)) {
            starved = true;
            break;
        }
        z_.next_out = scratch;
        z_.avail_out = kScratch;
        const int rc = inflate(&z_, Z_NO_FLUSH);
        share.give(client, z_.avail_out);
        const size_t made = kScratch - z_.avail_out;
        expanded_ += made;
        cost.feed(scratch, made);
        full_ = z_.avail_out == 0;
        if (rc == Z_STREAM_END || (rc != Z_OK && rc != Z_BUF_ERROR)) done_ = true;
        if (rc == Z_BUF_ERROR && !full_) break;  // wants more input
    }
    return expanded_;
}

}  // namespace agent
}  // namespace quor
