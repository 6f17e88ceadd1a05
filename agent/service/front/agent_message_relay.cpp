#include "front/agent_message_relay.h"

#include <glog/logging.h>

#include <algorithm>
#include <cstring>

#include "startup/agent_flags.h"
#include "agent_utils.h"

namespace quor {
namespace agent {

namespace {

constexpr char kPreface[] = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr size_t kPrefaceBytes = sizeof kPreface - 1;
constexpr size_t kFrameHeader = 9;

enum : uint8_t { kData = 0, kHeaders = 1, kRstStream = 3, kSettings = 4, kWindowUpdate = 8, kContinuation = 9 };
enum : uint8_t { kEndStream = 0x1, kAck = 0x1, kEndHeaders = 0x4, kPadded = 0x8, kPriority = 0x20 };
enum : uint16_t { kHeaderTableSize = 0x1, kInitialWindowSize = 0x4, kMaxFrameSize = 0x5 };
constexpr uint32_t kNoError = 0x0;
constexpr uint32_t kCancel = 0x8;
constexpr uint32_t kLargestFrame = (1u << 24) - 1;

// Refused calls remembered per connection, to drop what the client still
// sends on them.
constexpr size_t kRefusedKept = 256;
// Payload of a frame from gRPC the gate reads (SETTINGS, WINDOW_UPDATE).
constexpr size_t kControlPayloadCap = 4096;

uint32_t be32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

void putFrameHeader(std::string& out, size_t length, uint8_t type, uint8_t flags, uint32_t stream) {
    const uint8_t h[kFrameHeader] = {uint8_t(length >> 16), uint8_t(length >> 8), uint8_t(length),
                                     type,                  flags,              uint8_t((stream >> 24) & 0x7f),
                                     uint8_t(stream >> 16), uint8_t(stream >> 8), uint8_t(stream)};
    out.append(reinterpret_cast<const char*>(h), kFrameHeader);
}

void putU32Frame(std::string& out, uint8_t type, uint32_t stream, uint32_t value) {
    putFrameHeader(out, 4, type, 0, stream);
    const uint8_t v[4] = {uint8_t(value >> 24), uint8_t(value >> 16), uint8_t(value >> 8), uint8_t(value)};
    out.append(reinterpret_cast<const char*>(v), 4);
}

// An HPACK integer with a `bits`-bit prefix under `first`'s high bits.
void putHpackInt(std::string& out, uint8_t first, int bits, uint64_t value) {
    const uint64_t max = (1u << bits) - 1;
    if (value < max) {
        out.push_back(char(first | value));
        return;
    }
    out.push_back(char(first | max));
    value -= max;
    while (value >= 128) {
        out.push_back(char(0x80 | (value & 0x7f)));
        value >>= 7;
    }
    out.push_back(char(value));
}

void putHpackString(std::string& out, const std::string& s) {
    putHpackInt(out, 0, 7, s.size());
    out += s;
}

// A header field as a literal never added to the peer's table, so that the
// gate's own header blocks leave the HPACK state of both ends alone.
void putLiteral(std::string& out, const std::string& name, const std::string& value) {
    out.push_back(0x00);
    putHpackString(out, name);
    putHpackString(out, value);
}

// gRPC's percent-encoding of a status message.
std::string percentEncoded(const std::string& text) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (c >= 0x20 && c <= 0x7e && c != '%') {
            out.push_back(char(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 0xf]);
        }
    }
    return out;
}

// A request's path as refusals and the log show it: printable and short.
std::string shownPath(const uint8_t* p, size_t n) {
    constexpr size_t kShown = 256;
    std::string out;
    for (size_t i = 0; i < n && i < kShown; ++i) out.push_back(p[i] >= 0x20 && p[i] < 0x7f ? char(p[i]) : '?');
    if (n > kShown) out += "...";
    return out;
}

}  // namespace

MessageRelay::MessageRelay(MessageBudget& budget) : budget_(budget) {}

MessageRelay::~MessageRelay() {
    if (inflater != nullptr) nghttp2_hd_inflate_del(inflater);
}

bool MessageRelay::init() { return nghttp2_hd_inflate_new(&inflater) == 0; }

void MessageRelay::release(RelayStream& s) {
    budget_.held.fetch_sub(s.charged);
    s.charged = 0;
}

void MessageRelay::releaseAll() {
    for (auto& entry : streams) release(entry.second);
}

// The call has ended on either side: nothing of it is held any more.
void MessageRelay::endStream(uint32_t id) {
    auto it = streams.find(id);
    if (it == streams.end()) return;
    release(it->second);
    if (!it->second.refused) streams.erase(it);
}

void MessageRelay::sendToGrpc(const std::string& frames) {
    if (inHeaderBlock) {
        laterToGrpc += frames;
    } else {
        toGrpc += frames;
    }
}

// Refuses the call on stream `id`: gRPC forgets it now; the client is
// answered at the next frame boundary towards it.
void MessageRelay::refuse(uint32_t id, RelayStream& s, const std::string& reason) {
    release(s);
    s.refused = true;
    s.remaining = 0;
    s.prefixHave = 0;
    s.reason = reason;
    ++unanswered;
    std::string rst;
    putU32Frame(rst, kRstStream, id, kCancel);
    sendToGrpc(rst);
    forgetOldRefusals();
}

void MessageRelay::forgetOldRefusals() {
    size_t refused = 0;
    for (auto& entry : streams) refused += entry.second.refused ? 1 : 0;
    for (auto it = streams.begin(); refused > kRefusedKept && it != streams.end();) {
        if (it->second.refused && it->second.answered) {
            it = streams.erase(it);
            --refused;
        } else {
            ++it;
        }
    }
}

// Charges a message of `declared` bytes to stream `id`; false after
// refusing the call. A compressed message is charged at the most gRPC
// expands one to.
bool MessageRelay::admit(uint32_t id, RelayStream& s, uint64_t declared, bool compressed) {
    if (declared > s.rule.limit) {
        refuse(id, s, requestTooLarge(declared, s.rule.limit, s.path).error_message());
        return false;
    }
    const uint64_t charge = compressed ? std::max<uint64_t>(declared, kMaxRequestBytes) : declared;
    const uint64_t budget = budget_.bytes;
    uint64_t held = budget_.held.load();
    // Only the relay thread charges, so the sum cannot change under us.
    if (held + charge > budget) {
        std::string reason;
        if (charge > budget) {
            reason = "The request message of " + std::to_string(charge) + " bytes is larger than the " +
                     std::to_string(budget) + " bytes of messages the agent receives at once (-max_message_mb " +
                     std::to_string(FLAGS_max_message_mb) + ")";
        } else {
            reason = "The agent is receiving " + std::to_string(held) + " bytes of request messages; " +
                     std::to_string(charge) + " more would pass its most, " + std::to_string(budget) +
                     " bytes (-max_message_mb " + std::to_string(FLAGS_max_message_mb) + "): try again later";
        }
        LOG(WARNING) << "Refused a request message to " << s.path << ": " << reason;
        refuse(id, s, reason);
        return false;
    }
    budget_.held.fetch_add(charge);
    s.charged += charge;
    s.current = charge;
    s.declared = declared;
    return true;
}

// A message has reached gRPC whole.
void MessageRelay::messageDone(RelayStream& s, bool streamEnds) {
    // A streamed method's handler has asked for this message (gRPC opens
    // the window for it only then); one that ends the stream, or the one
    // request of a method that takes one, waits for a call thread and
    // stays charged until the call ends.
    if (s.rule.streamed && !streamEnds) {
        const uint64_t back = std::min(s.charged, s.current);
        budget_.held.fetch_sub(back);
        s.charged -= back;
    }
    s.current = 0;
}

// False when the frame is to be dropped (its call refused).
bool MessageRelay::onData(uint32_t id, uint8_t flags, const uint8_t* payload, size_t length) {
    connWindow -= int64_t(length);
    auto it = streams.find(id);
    if (it == streams.end()) return true;  // gRPC answers DATA on a stream it does not know
    RelayStream& s = it->second;
    s.window -= int64_t(length);
    if (s.refused) return false;
    size_t begin = 0;
    size_t end = length;
    if ((flags & kPadded) != 0) {
        if (length < 1 || payload[0] >= length) return true;  // gRPC ends the connection for it
        begin = 1;
        end = length - payload[0];
    }
    const bool ends = (flags & kEndStream) != 0;
    if (ends) s.clientEnded = true;
    s.progress = Clock::now();
    for (size_t pos = begin; pos < end;) {
        if (s.remaining == 0) {
            const size_t take = std::min(RelayStream::kPrefixBytes - s.prefixHave, end - pos);
            std::memcpy(s.prefix + s.prefixHave, payload + pos, take);
            s.prefixHave += take;
            pos += take;
            if (s.prefixHave < RelayStream::kPrefixBytes) break;
            s.prefixHave = 0;
            const uint64_t declared = be32(s.prefix + 1);
            if (!admit(id, s, declared, s.prefix[0] != 0)) return false;
            s.remaining = declared;
            if (declared == 0) messageDone(s, ends && pos == end);
        } else {
            const uint64_t take = std::min<uint64_t>(s.remaining, end - pos);
            s.remaining -= take;
            pos += take;
            if (s.remaining == 0) messageDone(s, ends && pos == end);
        }
    }
    return true;
}

// False on a header block HPACK cannot read (gRPC ends the connection
// for it too).
bool MessageRelay::onHeaderFragment(uint32_t id, const uint8_t* in, size_t length, bool final) {
    // A new call opens a stream; a block on one the gate no longer
    // follows (trailers, a closed call) is read for HPACK's sake alone.
    RelayStream other;
    other.open = true;
    RelayStream* found = &other;
    auto it = streams.find(id);
    if (it != streams.end()) {
        found = &it->second;
    } else if (id > lastClientStream && (id & 1) != 0) {
        lastClientStream = id;
        found = &streams[id];
        found->window = initialWindow;
        found->progress = Clock::now();
    }
    RelayStream& s = *found;
    for (;;) {
        nghttp2_nv nv;
        int inflateFlags = 0;
        const ssize_t used = nghttp2_hd_inflate_hd2(inflater, &nv, &inflateFlags, in, length, final ? 1 : 0);
        if (used < 0) return false;
        in += used;
        length -= size_t(used);
        if ((inflateFlags & NGHTTP2_HD_INFLATE_EMIT) != 0 && !s.open && nv.namelen == 5 &&
            std::memcmp(nv.name, ":path", 5) == 0) {
            s.path = shownPath(nv.value, nv.valuelen);
        }
        if ((inflateFlags & NGHTTP2_HD_INFLATE_FINAL) != 0) {
            nghttp2_hd_inflate_end_headers(inflater);
            if (!s.open) s.rule = requestRule(s.path);
            s.open = true;
            break;
        }
        if ((inflateFlags & NGHTTP2_HD_INFLATE_EMIT) == 0 && length == 0) break;
    }
    return true;
}

// One whole frame from the client; false ends the connection.
bool MessageRelay::onClientFrame(const uint8_t* frame, size_t length) {
    const uint8_t type = frame[3];
    const uint8_t flags = frame[4];
    const uint32_t id = be32(frame + 5) & 0x7fffffff;
    const uint8_t* payload = frame + kFrameHeader;
    if (inHeaderBlock && (type != kContinuation || id != headerStream)) return false;
    bool forward = true;
    switch (type) {
        case kData:
            forward = onData(id, flags, payload, length);
            break;
        case kHeaders: {
            size_t begin = 0;
            size_t end = length;
            if ((flags & kPadded) != 0) {
                if (length < 1 || payload[0] >= length) return false;
                begin = 1;
                end = length - payload[0];
            }
            if ((flags & kPriority) != 0) begin += 5;
            if (begin > end) return false;
            inHeaderBlock = (flags & kEndHeaders) == 0;
            headerStream = id;
            if (!onHeaderFragment(id, payload + begin, end - begin, !inHeaderBlock)) return false;
            if ((flags & kEndStream) != 0) {
                auto it = streams.find(id);
                if (it != streams.end()) it->second.clientEnded = true;
            }
            break;
        }
        case kContinuation:
            if (!inHeaderBlock) return false;
            inHeaderBlock = (flags & kEndHeaders) == 0;
            if (!onHeaderFragment(id, payload, length, !inHeaderBlock)) return false;
            break;
        case kRstStream:
            endStream(id);
            break;
        default:
            break;
    }
    if (forward) {
        toGrpc.append(reinterpret_cast<const char*>(frame), kFrameHeader + length);
    } else {
        clientCredit += length;
    }
    if (!inHeaderBlock && !laterToGrpc.empty()) {
        toGrpc += laterToGrpc;
        laterToGrpc.clear();
    }
    return true;
}

// Bytes read from the client; false ends the connection.
bool MessageRelay::fromClient(const uint8_t* data, size_t size) {
    if (prefaceSeen < kPrefaceBytes) {
        const size_t take = std::min(size, kPrefaceBytes - prefaceSeen);
        if (std::memcmp(data, kPreface + prefaceSeen, take) != 0) return false;
        toGrpc.append(reinterpret_cast<const char*>(data), take);
        prefaceSeen += take;
        data += take;
        size -= take;
    }
    if (!partial.empty()) {
        partial.append(reinterpret_cast<const char*>(data), size);
    }
    const uint8_t* p = partial.empty() ? data : reinterpret_cast<const uint8_t*>(partial.data());
    const size_t n = partial.empty() ? size : partial.size();
    size_t pos = 0;
    while (n - pos >= kFrameHeader) {
        const uint32_t length = (uint32_t(p[pos]) << 16) | (uint32_t(p[pos + 1]) << 8) | p[pos + 2];
        if (length > maxFrame) return false;
        if (n - pos < kFrameHeader + length) break;
        if (!onClientFrame(p + pos, length)) return false;
        pos += kFrameHeader + length;
    }
    if (partial.empty()) {
        partial.assign(reinterpret_cast<const char*>(data) + pos, size - pos);
    } else {
        partial.erase(0, pos);
    }
    return true;
}

void MessageRelay::onServerSettings() {
    for (size_t i = 0; i + 6 <= outPayload.size(); i += 6) {
        const auto* e = reinterpret_cast<const uint8_t*>(outPayload.data()) + i;
        const uint16_t key = uint16_t((e[0] << 8) | e[1]);
        const uint32_t value = be32(e + 2);
        if (key == kMaxFrameSize && value >= kDefaultMaxFrame && value <= kLargestFrame) {
            maxFrame = value;
        } else if (key == kInitialWindowSize && value <= 0x7fffffffu) {
            const int64_t delta = int64_t(value) - initialWindow;
            initialWindow = value;
            for (auto& entry : streams) entry.second.window += delta;
        } else if (key == kHeaderTableSize) {
            nghttp2_hd_inflate_change_table_size(inflater, value);
        }
    }
}

void MessageRelay::onServerFrameHeader() {
    const uint8_t type = outHeader[3];
    const uint8_t flags = outHeader[4];
    const uint32_t id = be32(outHeader + 5) & 0x7fffffff;
    auto it = streams.find(id);
    outDrop = false;
    if (type == kData && it != streams.end() && it->second.refused) {
        // The client has its answer already; gRPC gets its window back.
        outDrop = true;
        std::string credit;
        if (outLeft > 0) putU32Frame(credit, kWindowUpdate, 0, outLeft);
        sendToGrpc(credit);
    }
    if (type == kHeaders) {
        outInHeaderBlock = (flags & kEndHeaders) == 0;
        if (it != streams.end()) it->second.serverHeaders = true;
    } else if (type == kContinuation) {
        outInHeaderBlock = (flags & kEndHeaders) == 0;
    }
    if (((type == kHeaders || type == kData) && (flags & kEndStream) != 0) || type == kRstStream) endStream(id);
}

void MessageRelay::onServerFrameEnd() {
    const uint8_t type = outHeader[3];
    const uint8_t flags = outHeader[4];
    const uint32_t id = be32(outHeader + 5) & 0x7fffffff;
    if (type == kSettings && (flags & kAck) == 0) {
        onServerSettings();
    } else if (type == kWindowUpdate && outPayload.size() == 4) {
        const int64_t add = be32(reinterpret_cast<const uint8_t*>(outPayload.data())) & 0x7fffffff;
        const auto now = Clock::now();
        if (id == 0) {
            connWindow += add;
            for (auto& entry : streams) entry.second.progress = now;
        } else {
            auto it = streams.find(id);
            if (it != streams.end()) {
                it->second.window += add;
                it->second.progress = now;
            }
        }
    }
    outPayload.clear();
}

// What the gate has to tell the client, put between gRPC's frames.
void MessageRelay::answerClient() {
    if (outHeaderHave != 0 || outLeft != 0 || outInHeaderBlock) return;
    while (clientCredit > 0) {
        const uint64_t part = std::min<uint64_t>(clientCredit, 0x7fffffff);
        putU32Frame(toClient, kWindowUpdate, 0, uint32_t(part));
        connWindow += int64_t(part);
        clientCredit -= part;
    }
    for (auto it = streams.begin(); unanswered > 0 && it != streams.end(); ++it) {
        auto& entry = *it;
        RelayStream& s = entry.second;
        if (!s.refused || s.answered) continue;
        s.answered = true;
        --unanswered;
        std::string block;
        if (!s.serverHeaders) {
            block.push_back(char(0x88));  // :status 200, from the static table
            block.push_back(0x0f);        // content-type, name 31 of the static table, not indexed
            block.push_back(0x10);
            putHpackString(block, "application/grpc");
        }
        putLiteral(block, "grpc-status", std::to_string(int(grpc::StatusCode::RESOURCE_EXHAUSTED)));
        putLiteral(block, "grpc-message", percentEncoded(s.reason));
        putFrameHeader(toClient, block.size(), kHeaders, kEndStream | kEndHeaders, entry.first);
        toClient += block;
        if (!s.clientEnded) putU32Frame(toClient, kRstStream, entry.first, kNoError);
    }
}

// Bytes read from gRPC, passed on frame by frame.
void MessageRelay::fromGrpc(const uint8_t* data, size_t size) {
    size_t pos = 0;
    while (pos < size) {
        if (outLeft == 0 && outHeaderHave < kFrameHeader) {
            answerClient();
            const size_t take = std::min(size - pos, kFrameHeader - outHeaderHave);
            std::memcpy(outHeader + outHeaderHave, data + pos, take);
            outHeaderHave += take;
            pos += take;
            if (outHeaderHave < kFrameHeader) break;
            outLeft = (uint32_t(outHeader[0]) << 16) | (uint32_t(outHeader[1]) << 8) | outHeader[2];
            onServerFrameHeader();
            if (!outDrop) toClient.append(reinterpret_cast<const char*>(outHeader), kFrameHeader);
        } else {
            const size_t take = std::min<size_t>(size - pos, outLeft);
            const uint8_t type = outHeader[3];
            if ((type == kSettings || type == kWindowUpdate) && outPayload.size() + take <= kControlPayloadCap) {
                outPayload.append(reinterpret_cast<const char*>(data) + pos, take);
            }
            if (!outDrop) toClient.append(reinterpret_cast<const char*>(data) + pos, take);
            pos += take;
            outLeft -= uint32_t(take);
        }
        if (outHeaderHave == kFrameHeader && outLeft == 0) {
            onServerFrameEnd();
            outHeaderHave = 0;
        }
    }
    answerClient();
}

// Refuses the charged messages whose client has sent nothing for
// `stallMs` while it could.
void MessageRelay::refuseStalled(Clock::time_point now, int stallMs) {
    if (inHeaderBlock) return;
    const bool blocked = connWindow <= 0 || pendingToGrpc() > 0;
    for (auto& entry : streams) {
        RelayStream& s = entry.second;
        if (s.refused || (s.remaining == 0 && s.prefixHave == 0) || s.charged == 0) continue;
        if (blocked || s.window <= 0) {
            s.progress = now;
            continue;
        }
        const auto quiet = std::chrono::duration_cast<std::chrono::milliseconds>(now - s.progress).count();
        if (quiet < stallMs) continue;
        const std::string reason = "The request message of " + std::to_string(s.declared) + " bytes to " + s.path +
                                   " received nothing for " + std::to_string(quiet) +
                                   " ms (-connection_idle_ms " + std::to_string(stallMs) + ")";
        LOG(WARNING) << "Refused a stalled call: " << reason;
        refuse(entry.first, s, reason);
    }
    answerClient();
}

}  // namespace agent
}  // namespace quor
