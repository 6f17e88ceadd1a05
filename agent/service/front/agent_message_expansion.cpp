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
    done_ = broken_ = !open_;
}

MessageExpansion::~MessageExpansion() {
    if (open_) inflateEnd(&z_);
}

uint64_t MessageExpansion::feed(const uint8_t* data, size_t size, uint64_t most, InflationShare& share,
                                const std::string& client, bool& starved, ParseCost& cost, RequestBytes* out) {
    // Without `out`, one scratch buffer serves every message: what it holds
    // is walked once, then overwritten.
    static thread_local unsigned char scratch[kScratch];
    starved = false;
    if (ended_ && size > 0) broken_ = true;  // bytes past the end of the compressed stream
    z_.next_in = const_cast<Bytef*>(data);
    z_.avail_in = static_cast<uInt>(size);
    // zlib may hold expanded bytes its last step had no room for: it is
    // asked again, whether or not input is left, until it leaves room.
    while (!done_ && (z_.avail_in > 0 || full_) && expanded_ <= most && !cost.over()) {
        size_t room = kScratch;
        unsigned char* to = out != nullptr ? out->room(kScratch, room) : scratch;
        if (!share.take(client, double(room))) {
            starved = true;
            break;
        }
        z_.next_out = to;
        z_.avail_out = static_cast<uInt>(room);
        const int rc = inflate(&z_, Z_NO_FLUSH);
        share.give(client, z_.avail_out);
        const size_t made = room - z_.avail_out;
        expanded_ += made;
        cost.feed(to, made);
        if (out != nullptr) out->made(made);
        full_ = z_.avail_out == 0;
        if (rc == Z_STREAM_END) {
            done_ = ended_ = true;
            if (z_.avail_in > 0) broken_ = true;
        } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
            done_ = broken_ = true;
        }
        if (rc == Z_BUF_ERROR && !full_) break;  // wants more input
    }
    return expanded_;
}

}  // namespace agent
}  // namespace quor
