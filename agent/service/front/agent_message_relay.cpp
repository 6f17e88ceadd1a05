#include "front/agent_message_relay.h"

#include <glog/logging.h>

#include <algorithm>
#include <cstring>

#include "RepeatedLog.h"
#include "auth/agent_auth.h"
#include "limits/agent_client.h"

namespace quor {
namespace agent {

using namespace h2;

namespace {

// Payload of a frame from gRPC the relay reads whole (SETTINGS,
// WINDOW_UPDATE, GOAWAY), and the most of a header block of gRPC's.
constexpr size_t kControlPayloadCap = 4096;
constexpr size_t kServerBlockCap = size_t(1) << 20;
// The most of a DATA frame of gRPC's that may wait for the client's
// windows: what gRPC may send past them (it keeps to the windows it is
// told), and a padding byte's worth.
constexpr size_t kHeldFrameCap = size_t(MessageRelay::kAnswerHeadroom + MessageRelay::kConnectionHeadroom) + 256;
// gRPC's PINGs remembered until the client acknowledges them.
constexpr size_t kGrpcPingsKept = 16;
constexpr int kResourceExhausted = 8;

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
std::string shownPath(const std::string& path) {
    constexpr size_t kShown = 256;
    std::string out;
    for (size_t i = 0; i < path.size() && i < kShown; ++i) {
        const unsigned char c = static_cast<unsigned char>(path[i]);
        out.push_back(c >= 0x20 && c < 0x7f ? char(c) : '?');
    }
    if (path.size() > kShown) out += "...";
    return out;
}

// The bounds of a DATA or HEADERS frame's content within its payload, its
// padding left out; false when the padding does not fit (a connection
// error, as gRPC would say too).
bool unpadded(uint8_t flags, const uint8_t* payload, size_t length, size_t& begin, size_t& end) {
    begin = 0;
    end = length;
    if ((flags & kPadded) == 0) return true;
    if (length < 1 || payload[0] >= length) return false;
    begin = 1;
    end = length - payload[0];
    return true;
}

const std::string* findHeader(const HeaderList& list, const char* name) {
    for (const HeaderField& f : list) {
        if (f.name == name) return &f.value;
    }
    return nullptr;
}

std::string ms(int64_t value) { return std::to_string(value) + " ms"; }


const char* errorName(uint32_t code) {
    switch (code) {
        case kProtocolError:
            return "PROTOCOL_ERROR";
        case kFlowControlError:
            return "FLOW_CONTROL_ERROR";
        case kFrameSizeError:
            return "FRAME_SIZE_ERROR";
        default:
            return "ENHANCE_YOUR_CALM";
    }
}

}  // namespace

MessageRelay::MessageRelay(MessageBudget& budget, CallShare& calls, std::string peer, int stallMs)
    : budget_(budget), calls_(calls), peer_(std::move(peer)), peerClient_(clientKey(peer_)), stallMs_(stallMs) {}

MessageRelay::~MessageRelay() = default;

bool MessageRelay::init() {
    return clientHeaders_.init() && grpcHeaders_.init() && serverHeaders_.init() && clientHeadersOut_.init();
}

// ---- client to gRPC ---------------------------------------------------------

bool MessageRelay::fromClient(const uint8_t* data, size_t size) {
    if (goneAway_ || clientClosed_) return true;
    if (prefaceSeen_ < kPrefaceBytes) {
        const size_t take = std::min(size, kPrefaceBytes - prefaceSeen_);
        if (std::memcmp(data, kPreface + prefaceSeen_, take) != 0) return false;
        toGrpc.append(reinterpret_cast<const char*>(data), take);
        prefaceSeen_ += take;
        data += take;
        size -= take;
    }
    if (in_.empty()) {
        size_t used = 0;
        if (!parse(data, size, used)) return false;
        in_.assign(reinterpret_cast<const char*>(data) + used, size - used);
        return true;
    }
    in_.append(reinterpret_cast<const char*>(data), size);
    return resume();
}

bool MessageRelay::resume() {
    if (in_.empty()) return true;
    size_t used = 0;
    const bool ok = parse(reinterpret_cast<const uint8_t*>(in_.data()), in_.size(), used);
    in_.erase(0, used);
    return ok;
}

bool MessageRelay::parse(const uint8_t* p, size_t n, size_t& pos) {
    pos = 0;
    parseHeld_ = false;
    size_t frames = 0;
    while (n - pos >= kFrameHeader && !goneAway_ && !clientClosed_) {
        const uint32_t length = be24(p + pos);
        if (length > maxFrame_) return false;
        if (n - pos < kFrameHeader + length) break;  // the rest of it is still to come
        // One connection's frames are worked on a turn at a time, so that a
        // flood on one does not keep the relay thread from the others.
        if (++frames > kFramesPerTurn) {
            parseHeld_ = true;
            break;
        }
        // While answers wait for the client (it does not read them), or
        // requests for gRPC, its further requests wait unread.
        if (answers_.size() >= FloodGuard::kMaxStreams) answerClient();
        if (pendingToClient() >= kPendingCap || pendingToGrpc() >= kPendingCap ||
            answers_.size() >= FloodGuard::kMaxStreams) {
            parseHeld_ = true;
            break;
        }
        if (!onClientFrame(p + pos, length)) return false;
        pos += kFrameHeader + length;
    }
    answerClient();
    return true;
}

bool MessageRelay::wantsClientBytes() const {
    return !goneAway_ && !clientClosed_ && !parseHeld_ && pendingToClient() < kPendingCap &&
           pendingToGrpc() < kPendingCap;
}

bool MessageRelay::finished() const {
    return (goneAway_ && goaway_.empty()) || broken_ || (clientClosed_ && streams_.empty() && answers_.empty());
}

bool MessageRelay::onClientFrame(const uint8_t* frame, size_t length) {
    const uint8_t type = frame[3];
    const uint8_t flags = frame[4];
    const uint32_t id = streamOf(frame);
    const uint8_t* payload = frame + kFrameHeader;
    if (inBlock_ && (type != kContinuation || id != blockStream_)) return false;
    std::string reason;
    switch (type) {
        case kData: {
            size_t begin = 0;
            size_t end = length;
            if (!unpadded(flags, payload, length, begin, end)) return false;
            if (!guard_.content(begin == end && (flags & kEndStream) == 0, reason)) {
                calm(reason);
                return true;
            }
            return onData(frame, length);
        }
        case kHeaders: {
            if (id == 0 || (id & 1) == 0) return false;
            size_t begin = 0;
            size_t end = length;
            if (!unpadded(flags, payload, length, begin, end)) return false;
            guard_.content(false, reason);
            if ((flags & kPriorityFlag) != 0) begin += 5;
            if (begin > end) return false;
            inBlock_ = true;
            blockStream_ = id;
            blockEndStream_ = (flags & kEndStream) != 0;
            blockStarted_ = Clock::now();
            block_.assign(reinterpret_cast<const char*>(payload) + begin, end - begin);
            break;
        }
        case kContinuation:
            if (!inBlock_) return false;
            if (!guard_.content(length == 0, reason)) {
                calm(reason);
                return true;
            }
            block_.append(reinterpret_cast<const char*>(payload), length);
            break;
        case kRstStream:
            if (id == 0 || length != 4 || id > lastClientStream_) return false;
            onClientReset(id, be32(payload));
            return true;
        case kSettings:
            return onClientSettings(frame, length);
        case kWindowUpdate:
            return onClientWindowUpdate(id, payload, length);
        case kPriority:
            return true;  // gRPC does not prioritise; stream numbers differ there
        case kPushPromise:
            return false;  // a client never pushes
        case kPing:
            return onClientPing(frame, length);
        case kGoaway:
            if (!guard_.settings(Clock::now(), reason)) {
                calm(reason);
                return true;
            }
            toGrpc.append(reinterpret_cast<const char*>(frame), kFrameHeader + length);
            return true;
        default:
            return true;  // frames of unknown types are ignored
    }
    // A header block, HEADERS or CONTINUATION.
    if (!guard_.headerBlock(block_.size(), reason)) {
        calm(reason);
        return true;
    }
    if ((flags & kEndHeaders) == 0) return true;
    inBlock_ = false;
    return onHeaderBlockEnd();
}

bool MessageRelay::onClientSettings(const uint8_t* frame, size_t length) {
    std::string reason;
    if (!guard_.settings(Clock::now(), reason)) {
        calm(reason);
        return true;
    }
    if ((frame[4] & kAck) != 0) {
        // The acknowledgement of gRPC's settings.
        if (length != 0) {
            endConnection(kFrameSizeError, "a SETTINGS acknowledgement carried " + std::to_string(length) + " bytes");
            return true;
        }
        toGrpc.append(reinterpret_cast<const char*>(frame), kFrameHeader);
        return true;
    }
    if (length % 6 != 0) {
        endConnection(kFrameSizeError, "a SETTINGS frame of " + std::to_string(length) + " bytes");
        return true;
    }
    std::string entries;
    auto entry = [&](uint16_t key, uint32_t value) {
        const char e[6] = {char(key >> 8), char(key), char(value >> 24), char(value >> 16), char(value >> 8), char(value)};
        entries.append(e, 6);
    };
    bool windowSet = false;
    int64_t announced = -1;  // its SETTINGS_INITIAL_WINDOW_SIZE
    for (size_t i = 0; i < length; i += 6) {
        const uint8_t* e = frame + kFrameHeader + i;
        const uint16_t key = uint16_t((e[0] << 8) | e[1]);
        uint32_t value = be32(e + 2);
        if (key == kHeaderTableSize) {
            // The relay encodes what the client reads; gRPC's encoder, which
            // the relay reads, keeps to the table the relay's reader holds.
            clientHeadersOut_.setPeerTableSize(value);
            value = std::min<uint32_t>(value, HeaderBlockWriter::kMaxTable);
        } else if (key == kInitialWindowSize) {
            if (!initialWindow(value)) return true;
            announced = value;
            value = uint32_t(grpcInitial_);
            windowSet = true;
        } else if (key == kMaxFrameSize) {
            if (value < kDefaultMaxFrame || value > kLargestFrame) {
                endConnection(kProtocolError, "SETTINGS_MAX_FRAME_SIZE " + std::to_string(value) + " is out of range");
                return true;
            }
            clientMaxFrame_ = value;
        }
        entry(key, value);
    }
    const bool first = !settingsSeen_;
    settingsSeen_ = true;
    // gRPC is told the client's window and the headroom from the start.
    if (first && !windowSet) {
        initialWindow(uint32_t(clientInitial_));
        entry(kInitialWindowSize, uint32_t(grpcInitial_));
    }
    putFrameHeader(toGrpc, entries.size(), kSettings, 0, 0);
    toGrpc += entries;
    unackedInitial_.push_back(announced);
    clientInitialWindow();
    if (first) {
        putU32Frame(toGrpc, kWindowUpdate, 0, uint32_t(kConnectionHeadroom));
        grpcAnswerWindow_ += kConnectionHeadroom;
    }
    return true;
}

bool MessageRelay::onClientPing(const uint8_t* frame, size_t length) {
    if (length != kPingPayload) {
        endConnection(kFrameSizeError, "a PING frame of " + std::to_string(length) + " bytes");
        return true;
    }
    if (streamOf(frame) != 0) {
        endConnection(kProtocolError, "a PING frame on a stream");
        return true;
    }
    std::string reason;
    if (!guard_.ping(Clock::now(), reason)) {
        calm(reason);
        return true;
    }
    const std::string opaque(reinterpret_cast<const char*>(frame) + kFrameHeader, kPingPayload);
    if ((frame[4] & kAck) != 0) {
        // gRPC hears the acknowledgements of its own PINGs only.
        const auto it = std::find(grpcPings_.begin(), grpcPings_.end(), opaque);
        if (it != grpcPings_.end()) {
            grpcPings_.erase(it);
            toGrpc.append(reinterpret_cast<const char*>(frame), kFrameHeader + length);
        }
        return true;
    }
    if (acksWaiting_ >= FloodGuard::kMaxAcksWaiting) {
        calm("the client's PINGs left " + std::to_string(acksWaiting_) + " acknowledgements waiting");
        return true;
    }
    putFrameHeader(acks_, kPingPayload, kPing, kAck, 0);
    acks_ += opaque;
    ++acksWaiting_;
    return true;
}

bool MessageRelay::onHeaderBlockEnd() {
    HeaderList list;
    bool tooLarge = false;
    const bool read = clientHeaders_.read(reinterpret_cast<const uint8_t*>(block_.data()), block_.size(),
                                          FloodGuard::kMaxHeaderBlockBytes, list, tooLarge);
    if (block_.capacity() > 4096) std::string().swap(block_);
    block_.clear();
    if (!read) return false;  // gRPC would end the connection for it too
    if (tooLarge) {
        calm("a header block passed " + std::to_string(FloodGuard::kMaxHeaderBlockBytes) + " bytes once decoded");
        return true;
    }
    const uint32_t id = blockStream_;
    const auto it = streams_.find(id);
    if (it != streams_.end()) {
        // The client's trailers: they end its side.
        RelayStream& s = it->second;
        if (s.grpcId == 0 && !forward(id, s)) return true;
        grpcHeaders_.write(list, s.grpcId, blockEndStream_ ? kEndStream : 0, kDefaultMaxFrame, toGrpc);
        if (blockEndStream_) s.clientEnded = true;
        return true;
    }
    if (id <= lastClientStream_) return true;  // a closed stream's: read for HPACK's sake alone
    lastClientStream_ = id;
    openStream(id, std::move(list), blockEndStream_);
    return true;
}

void MessageRelay::openStream(uint32_t id, HeaderList&& headers, bool endStream) {
    const auto now = Clock::now();
    std::string reason;
    if (!guard_.opened(now, reason)) {
        calm(reason);
        return;
    }
    if (grpcGoneAway_ || nextGrpcStream_ > kLargestStream) {
        refuseStream(id);
        return;
    }
    if (streams_.size() >= FloodGuard::kMaxStreams) {
        refuseStream(id);
        if (!guard_.reset(now, reason)) calm(reason);
        return;
    }
    RelayStream& s = streams_[id];
    const std::string* path = findHeader(headers, ":path");
    s.path = path != nullptr ? shownPath(*path) : std::string();
    s.rule = requestRule(path != nullptr ? *path : std::string());
    const std::string* encoding = findHeader(headers, "grpc-encoding");
    if (encoding != nullptr) s.encoding = *encoding;
    const std::string* token = findHeader(headers, PELM_SESSION_HEADER.c_str());
    s.client = token != nullptr && !token->empty() ? clientKey(peer_, *token) : peerClient_;
    s.window = initialWindow_;
    s.answerWindow = clientInitial_;
    s.opened = now;
    s.due = now + std::chrono::milliseconds(stallMs_);
    s.clientEnded = endStream;
    s.headers = std::move(headers);
    if (s.rule.streamed || endStream) forward(id, s);
}

bool MessageRelay::forward(uint32_t id, RelayStream& s) {
    std::string reason;
    if (!calls_.take(s.client, reason)) {
        static sorv::RepeatedLog log("refusals of calls past a client's share of the call threads");
        if (log.admit(s.client)) LOG(WARNING) << "Refused the call to " << s.path << " from " << peer_ << ": " << reason;
        refuse(id, kResourceExhausted, reason);
        // Refused at once, as a stream past the connection's bound is.
        if (!guard_.reset(Clock::now(), reason)) calm(reason);
        return false;
    }
    s.counted = true;
    s.grpcAnswerWindow = grpcInitial_;
    if (std::min<int64_t>(s.answerWindow - int64_t(s.heldBytes) + kAnswerHeadroom, kMaxWindow) > s.grpcAnswerWindow) {
        windowsMoved(id);
    }
    s.grpcId = nextGrpcStream_;
    nextGrpcStream_ += 2;
    byGrpcId_[s.grpcId] = id;
    const bool dataFollows = !s.heldData.empty();
    grpcHeaders_.write(s.headers, s.grpcId, s.clientEnded && !dataFollows ? kEndStream : 0, kDefaultMaxFrame,
                       toGrpc);
    HeaderList().swap(s.headers);
    if (dataFollows) {
        putFrameHeader(toGrpc, s.heldData.size(), kData, s.clientEnded ? kEndStream : 0, s.grpcId);
        toGrpc += s.heldData;
        std::string().swap(s.heldData);
    }
    return true;
}

bool MessageRelay::onData(const uint8_t* frame, size_t length) {
    const uint8_t flags = frame[4];
    const uint32_t id = streamOf(frame);
    const uint8_t* payload = frame + kFrameHeader;
    connWindow_ -= int64_t(length);
    const auto it = streams_.find(id);
    if (it == streams_.end() || it->second.clientEnded || it->second.grpcReset) {
        if (id == 0 || id > lastClientStream_) return false;  // DATA on a stream never opened
        clientCredit_ += length;  // a closed call's, or a refused one's: dropped
        return true;
    }
    RelayStream& s = it->second;
    s.window -= int64_t(length);
    size_t begin = 0;
    size_t end = length;
    if (!unpadded(flags, payload, length, begin, end)) return false;
    const bool ends = (flags & kEndStream) != 0;
    if (begin == end && !ends) {
        // It carries nothing: gRPC need not see it.
        if (length > 0) creditClient(id, length);
        return true;
    }
    const bool held = s.grpcId == 0;
    if (held) s.heldData.append(reinterpret_cast<const char*>(payload) + begin, end - begin);
    if (ends) s.clientEnded = true;
    if (!follow(id, s, payload + begin, end - begin, ends)) {
        // Refused (and forgotten): its bytes go no further.
        clientCredit_ += length;
        return true;
    }
    if (!held) {
        const size_t at = toGrpc.size();
        toGrpc.append(reinterpret_cast<const char*>(frame), kFrameHeader + length);
        setStream(reinterpret_cast<uint8_t*>(&toGrpc[at]), s.grpcId);
        return true;
    }
    // What padding took of the client's windows, which gRPC never sees.
    if (length > end - begin) creditClient(id, length - (end - begin));
    if (s.messages > 0 || s.clientEnded) forward(id, s);
    return true;
}

void MessageRelay::progress(RelayStream& s, size_t bytes, Clock::time_point now) {
    const auto slack = now + std::chrono::milliseconds(stallMs_);
    const auto earned = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(double(bytes) / kMinBytesPerSecond));
    s.due = std::min(slack, s.due + earned);
}

bool MessageRelay::follow(uint32_t id, RelayStream& s, const uint8_t* p, size_t n, bool ends) {
    const auto now = Clock::now();
    for (size_t pos = 0; pos < n;) {
        if (s.remaining == 0) {
            if (s.prefixHave == 0) s.due = now + std::chrono::milliseconds(stallMs_);  // a message begins
            const size_t take = std::min(RelayStream::kPrefixBytes - s.prefixHave, n - pos);
            std::memcpy(s.prefix + s.prefixHave, p + pos, take);
            s.prefixHave += take;
            pos += take;
            progress(s, take, now);
            if (s.prefixHave < RelayStream::kPrefixBytes) break;
            s.prefixHave = 0;
            const uint64_t declared = be32(s.prefix + 1);
            if (!admit(id, s, declared, s.prefix[0] != 0)) return false;
            s.remaining = declared;
            ++s.messages;
            if (declared == 0) messageDone(s, ends && pos == n);
        } else {
            const size_t take = size_t(std::min<uint64_t>(s.remaining, n - pos));
            if (s.expansion && s.expansion->feed(p + pos, take, s.rule.limit) > s.rule.limit) {
                static sorv::RepeatedLog log("refusals of compressed request messages");
                const std::string reason = "The compressed request message to " + s.path + " expands past the " +
                                           std::to_string(s.rule.limit) + " bytes " + s.path + " takes";
                if (log.admit(peer_)) LOG(WARNING) << "Refused a request message from " << peer_ << ": " << reason;
                refuse(id, kResourceExhausted, reason);
                return false;
            }
            s.remaining -= take;
            pos += take;
            progress(s, take, now);
            if (s.remaining == 0) messageDone(s, ends && pos == n);
        }
    }
    return true;
}

bool MessageRelay::admit(uint32_t id, RelayStream& s, uint64_t declared, bool compressed) {
    if (declared > s.rule.limit) {
        refuse(id, kResourceExhausted, requestTooLarge(declared, s.rule.limit, s.path).error_message());
        return false;
    }
    // A compressed message is charged what its method may receive, and
    // followed as it expands (gRPC would expand it whole, whatever its
    // method). One whose encoding gRPC does not expand is refused by gRPC
    // as it is.
    const bool follows = compressed && MessageExpansion::follows(s.encoding);
    const uint64_t charge = follows ? s.rule.limit : declared;
    std::string reason;
    if (!budget_.charge(s.client, charge, reason)) {
        static sorv::RepeatedLog log("refusals of request messages past the budget");
        if (log.admit(peer_)) LOG(WARNING) << "Refused a request message to " << s.path << ": " << reason;
        refuse(id, kResourceExhausted, reason);
        return false;
    }
    s.charged += charge;
    s.current = charge;
    s.declared = declared;
    s.expansion = follows ? std::make_unique<MessageExpansion>(s.encoding) : nullptr;
    return true;
}

void MessageRelay::messageDone(RelayStream& s, bool streamEnds) {
    // A streamed method's handler has asked for this message (gRPC opens
    // the window for it only then); one that ends the stream, or the one
    // request of a method that takes one, waits for a call thread and
    // stays charged until the call ends.
    if (s.rule.streamed && !streamEnds) {
        const uint64_t back = std::min(s.charged, s.current);
        budget_.release(s.client, back);
        s.charged -= back;
    }
    s.current = 0;
    s.expansion.reset();
}

void MessageRelay::onClientReset(uint32_t id, uint32_t code) {
    const auto it = streams_.find(id);
    if (it != streams_.end()) {
        if (it->second.grpcId != 0) putU32Frame(toGrpc, kRstStream, it->second.grpcId, code);
        erase(it);
    }
    std::string reason;
    if (!guard_.reset(Clock::now(), reason)) calm(reason);
}

void MessageRelay::clientClosed() {
    if (clientClosed_) return;
    clientClosed_ = true;
    // Every call still open has had all the client will send: its side ends
    // here, as if it had said so, and gRPC answers each.
    std::vector<uint32_t> open;
    for (const auto& entry : streams_) {
        if (!entry.second.clientEnded) open.push_back(entry.first);
    }
    for (const uint32_t id : open) {
        RelayStream& s = streams_.at(id);
        s.clientEnded = true;
        if (s.grpcId == 0) {
            forward(id, s);
        } else if (!s.grpcReset) {
            putFrameHeader(toGrpc, 0, kData, kEndStream, s.grpcId);
        }
    }
    in_.clear();
}

void MessageRelay::probeClient() {
    putFrameHeader(acks_, kPingPayload, kPing, 0, 0);
    acks_.append(kPingPayload, '\0');
    answerClient();
}

void MessageRelay::tick(Clock::time_point now) {
    if (goneAway_) return;
    if (inBlock_ && now - blockStarted_ > std::chrono::milliseconds(stallMs_)) {
        calm("a header block was not whole within " + ms(stallMs_) + " (-connection_idle_ms)");
        return;
    }
    if (!blocked_.empty() && now - answersMovedAt_ > std::chrono::milliseconds(stallMs_)) {
        calm("the client opened no flow-control window for the " + std::to_string(heldAnswers_) +
             " bytes of answers waiting for it within " + ms(stallMs_) + " (-connection_idle_ms)");
        return;
    }
    // A call waits for its client while it is held back for its message,
    // or while a message is under way; not while flow control or the relay
    // itself keeps the client from sending. (An ImageInfer call between its
    // messages is its handler's to end: -idle_ms.)
    const bool blocked = connWindow_ <= 0 || pendingToGrpc() >= kPendingCap;
    std::vector<std::pair<uint32_t, std::string>> stalled;
    for (auto& entry : streams_) {
        RelayStream& s = entry.second;
        const bool waiting = !s.clientEnded && !s.serverEnded && (s.grpcId == 0 || s.prefixHave > 0 || s.remaining > 0);
        if (!waiting) continue;
        if (blocked || s.window <= 0) {
            s.due = std::max(s.due, now + std::chrono::milliseconds(stallMs_));
            continue;
        }
        if (now <= s.due) continue;
        const auto age = std::chrono::duration_cast<std::chrono::milliseconds>(now - s.opened).count();
        std::string reason;
        if (s.messages == 0 && s.prefixHave == 0) {
            reason = "The call to " + s.path + " sent no request message within " + ms(age) +
                     " (-connection_idle_ms " + std::to_string(stallMs_) + ")";
        } else {
            reason = "The request message of " + std::to_string(s.declared) + " bytes to " + s.path +
                     " arrived slower than " + std::to_string(int(kMinBytesPerSecond)) + " bytes a second (" +
                     std::to_string(s.declared - s.remaining) + " received; a message may lag by -connection_idle_ms " +
                     std::to_string(stallMs_) + ")";
        }
        stalled.emplace_back(entry.first, reason);
    }
    for (auto& call : stalled) {
        static sorv::RepeatedLog log("refusals of stalled calls");
        if (log.admit(peer_)) LOG(WARNING) << "Refused a stalled call from " << peer_ << ": " << call.second;
        refuse(call.first, kResourceExhausted, call.second);
    }
    answerClient();
}

void MessageRelay::release(RelayStream& s) {
    budget_.release(s.client, s.charged);
    s.charged = 0;
    if (s.counted) {
        // A call gRPC has not ended is cancelled there now (the client
        // reset it, the gate refused it, or the connection ends): its
        // thread may still be busy with it, so it counts on.
        if (s.serverEnded) {
            calls_.give(s.client);
        } else {
            calls_.cancel(s.client);
        }
        s.counted = false;
    }
}

void MessageRelay::serverEnd(RelayStream& s) {
    s.serverEnded = true;
    release(s);
}

void MessageRelay::releaseAll() {
    for (auto& entry : streams_) release(entry.second);
}

void MessageRelay::erase(std::map<uint32_t, RelayStream>::iterator it) {
    RelayStream& s = it->second;
    release(s);
    if (!s.held.empty()) {
        heldAnswers_ -= s.heldBytes;
        connectionMoved_ = true;
        const auto turn = std::find(blocked_.begin(), blocked_.end(), it->first);
        if (turn != blocked_.end()) blocked_.erase(turn);
    }
    if (s.grpcId != 0) {
        byGrpcId_.erase(s.grpcId);
        maxEndedClient_ = std::max(maxEndedClient_, it->first);
    }
    streams_.erase(it);
}

void MessageRelay::refuse(uint32_t id, int status, const std::string& reason) {
    const auto it = streams_.find(id);
    if (it == streams_.end()) return;
    RelayStream& s = it->second;
    if (s.grpcId != 0) putU32Frame(toGrpc, kRstStream, s.grpcId, kCancel);
    answers_.push_back({id, status, reason, s.serverHeaders, !s.clientEnded});
    erase(it);
}

void MessageRelay::refuseStream(uint32_t id) { answers_.push_back({id, -1, std::string(), false, true}); }

void MessageRelay::endConnection(uint32_t code, const std::string& reason) {
    if (goneAway_) return;
    static sorv::RepeatedLog log("connections ended for a flood or an error of HTTP/2");
    if (log.admit(peer_)) {
        LOG(WARNING) << "Ended a connection from " << peer_ << " (GOAWAY " << errorName(code) << "): " << reason;
    }
    goaway_.clear();
    putGoaway(goaway_, lastClientStream_, code, reason);
    goneAway_ = true;
    answers_.clear();
    // Nothing more goes to the client but the GOAWAY.
    for (const uint32_t id : blocked_) {
        RelayStream& s = streams_.at(id);
        s.held.clear();
        s.heldBytes = 0;
    }
    blocked_.clear();
    heldAnswers_ = 0;
    releaseAll();
    answerClient();
}

// ---- gRPC to client -----------------------------------------------------------

void MessageRelay::onServerFrameHeader() {
    const uint8_t type = outHeader[3];
    const uint32_t id = streamOf(outHeader);
    outDrop = false;
    outKeep = false;
    outHolding = false;
    outPass = 0;
    outKeepSkip = 0;
    outPayload.clear();
    auto pass = [&](uint32_t stream) {
        setStream(outHeader, stream);
        toClient.append(reinterpret_cast<const char*>(outHeader), kFrameHeader);
        outPass = outLeft;
    };
    switch (type) {
        case kData: {
            grpcAnswerWindow_ -= outLeft;
            const auto it = byGrpcId_.find(id);
            if (it == byGrpcId_.end()) {
                // A call the client no longer has: gRPC gets its window back.
                outDrop = true;
                connectionMoved_ = true;
                return;
            }
            RelayStream& s = streams_.at(it->second);
            s.grpcAnswerWindow -= outLeft;
            int64_t fit = 0;
            if (s.held.empty() && (outHeader[4] & kPadded) == 0) {
                fit = std::max<int64_t>(0, std::min<int64_t>({int64_t(outLeft), s.answerWindow, answerWindow_}));
            }
            if (fit == int64_t(outLeft)) {
                pass(it->second);
            } else {
                // What the client's windows do not let out waits here.
                setStream(outHeader, it->second);
                outDrop = true;
                outHolding = true;
                outKeep = true;
                outKeepSkip = uint32_t(fit);
                if (fit > 0) {
                    putFrameHeader(toClient, size_t(fit), kData, 0, it->second);
                    outPass = uint32_t(fit);
                }
            }
            s.answerWindow -= fit;
            answerWindow_ -= fit;
            return;
        }
        case kHeaders:
        case kContinuation:
            outDrop = true;
            outKeep = true;
            if (type == kHeaders) {
                outInBlock = true;
                outBlockStream = id;
                outBlockFlags = outHeader[4];
                outBlock.clear();
            }
            return;
        case kRstStream:
        case kWindowUpdate: {
            outKeep = true;
            if (id == 0) {
                pass(0);
                return;
            }
            const auto it = byGrpcId_.find(id);
            if (it == byGrpcId_.end()) {
                outDrop = true;
                return;
            }
            if (type == kRstStream && !streams_.at(it->second).held.empty()) {
                // It goes out after what waits before it.
                setStream(outHeader, it->second);
                outDrop = true;
                outHolding = true;
                return;
            }
            pass(it->second);
            return;
        }
        case kSettings:
            outKeep = (outHeader[4] & kAck) == 0;
            pass(id);
            return;
        case kPing:
            outKeep = (outHeader[4] & kAck) == 0;
            pass(id);
            return;
        case kGoaway:
            outDrop = true;
            outKeep = true;
            return;
        default:
            pass(id);
            return;
    }
}

void MessageRelay::onServerFrameEnd() {
    const uint8_t type = outHeader[3];
    const uint8_t flags = outHeader[4];
    const uint32_t id = streamOf(outHeader);  // the client's number, for frames passed on or held
    switch (type) {
        case kData: {
            const auto it = outDrop && !outHolding ? streams_.end() : streams_.find(id);
            if (it == streams_.end()) break;
            RelayStream& s = it->second;
            const bool ends = (flags & kEndStream) != 0;
            if (outHolding) {
                if ((flags & kPadded) != 0) {
                    // What the padding took of gRPC's windows comes back.
                    const size_t pad = outPayload.empty() ? 0 : uint8_t(outPayload[0]);
                    outPayload = outPayload.size() > pad ? outPayload.substr(1, outPayload.size() - 1 - pad) : "";
                    windowsMoved(id);
                    connectionMoved_ = true;
                }
                if (ends) serverEnd(s);
                const size_t bytes = outPayload.size();
                if (bytes > 0 || ends) {
                    HeldAnswer answer{HeldAnswer::kData};
                    answer.data.swap(outPayload);
                    answer.endStream = ends;
                    hold(id, s, std::move(answer), bytes);
                }
                break;
            }
            if (ends) {
                serverEnd(s);
                if (s.clientEnded) erase(it);
            }
            break;
        }
        case kHeaders: {
            size_t begin = 0;
            size_t end = outPayload.size();
            if ((flags & kPadded) != 0 && end >= 1) {
                begin = 1;
                end -= std::min<size_t>(end - 1, uint8_t(outPayload[0]));
            }
            if ((flags & kPriorityFlag) != 0) begin = std::min(end, begin + 5);
            outBlock.assign(outPayload, begin, end - begin);
            if ((flags & kEndHeaders) != 0) onServerBlock();
            break;
        }
        case kContinuation:
            if (outBlock.size() + outPayload.size() <= kServerBlockCap) outBlock += outPayload;
            if ((flags & kEndHeaders) != 0) onServerBlock();
            break;
        case kRstStream:
            if (outHolding) {
                const auto it = streams_.find(id);
                if (it == streams_.end() || outPayload.size() != 4) break;
                RelayStream& s = it->second;
                s.grpcReset = true;
                serverEnd(s);
                HeldAnswer answer{HeldAnswer::kReset};
                answer.code = be32(reinterpret_cast<const uint8_t*>(outPayload.data()));
                hold(id, s, std::move(answer), 0);
            } else if (!outDrop && id != 0) {
                const auto it = streams_.find(id);
                if (it != streams_.end()) {
                    serverEnd(it->second);
                    erase(it);
                }
            }
            break;
        case kSettings:
            if ((flags & kAck) == 0) {
                onServerSettings();
            } else if (!outDrop) {
                onServerSettingsAck();
            }
            break;
        case kPing:
            if ((flags & kAck) == 0 && outPayload.size() == kPingPayload) {
                grpcPings_.push_back(outPayload);
                if (grpcPings_.size() > kGrpcPingsKept) grpcPings_.pop_front();
            }
            break;
        case kWindowUpdate:
            if (!outDrop && outPayload.size() == 4) {
                const int64_t add = be32(reinterpret_cast<const uint8_t*>(outPayload.data())) & 0x7fffffff;
                if (id == 0) {
                    connWindow_ += add;
                } else {
                    const auto it = streams_.find(id);
                    if (it != streams_.end()) it->second.window += add;
                }
            }
            break;
        case kGoaway:
            onServerGoaway();
            break;
        default:
            break;
    }
    outHolding = false;
    outPayload.clear();
}

void MessageRelay::onServerBlock() {
    outInBlock = false;
    HeaderList list;
    bool tooLarge = false;
    const bool read = serverHeaders_.read(reinterpret_cast<const uint8_t*>(outBlock.data()), outBlock.size(),
                                          kServerBlockCap, list, tooLarge);
    if (outBlock.capacity() > 4096) std::string().swap(outBlock);
    outBlock.clear();
    if (!read || tooLarge) {
        LOG(ERROR) << "A header block of the gRPC server cannot be read: the connection from " << peer_
                   << " is closed";
        broken_ = true;
        return;
    }
    const auto mapped = byGrpcId_.find(outBlockStream);
    if (mapped == byGrpcId_.end()) return;  // a call the client no longer has
    const uint32_t id = mapped->second;
    const bool ends = (outBlockFlags & kEndStream) != 0;
    const auto it = streams_.find(id);
    if (it != streams_.end() && !it->second.held.empty()) {
        // It goes out after what waits before it.
        if (ends) serverEnd(it->second);
        HeldAnswer answer{HeldAnswer::kBlock};
        answer.block = std::move(list);
        answer.endStream = ends;
        hold(id, it->second, std::move(answer), 0);
        return;
    }
    clientHeadersOut_.write(list, id, ends ? kEndStream : 0, kDefaultMaxFrame, toClient);
    if (it == streams_.end()) return;
    if (!ends) {
        it->second.serverHeaders = true;
        return;
    }
    serverEnd(it->second);
    if (it->second.clientEnded) erase(it);
}

void MessageRelay::onServerSettings() {
    for (size_t i = 0; i + 6 <= outPayload.size(); i += 6) {
        const auto* e = reinterpret_cast<const uint8_t*>(outPayload.data()) + i;
        const uint16_t key = uint16_t((e[0] << 8) | e[1]);
        const uint32_t value = be32(e + 2);
        if (key == kMaxFrameSize && value >= kDefaultMaxFrame && value <= kLargestFrame) {
            maxFrame_ = value;
        } else if (key == kInitialWindowSize && value <= 0x7fffffffu) {
            const int64_t delta = int64_t(value) - initialWindow_;
            initialWindow_ = value;
            for (auto& entry : streams_) entry.second.window += delta;
        } else if (key == kHeaderTableSize) {
            clientHeaders_.setTableLimit(value);
            grpcHeaders_.setPeerTableSize(value);
        }
    }
}

void MessageRelay::onServerGoaway() {
    // The relay's own GOAWAY, waiting for this frame's end, says it all.
    if (goneAway_ || outPayload.size() < 8) return;
    const auto* p = reinterpret_cast<const uint8_t*>(outPayload.data());
    const uint32_t lastGrpc = be32(p) & kLargestStream;
    const uint32_t code = be32(p + 4);
    uint32_t last = kLargestStream;
    if (lastGrpc != kLargestStream) {
        // gRPC takes no stream past `lastGrpc`: those the relay handed on
        // past it, and those it holds back, are refused (the client may
        // send them again elsewhere).
        grpcGoneAway_ = true;
        last = maxEndedClient_;
        std::vector<uint32_t> refused;
        for (const auto& entry : streams_) {
            if (entry.second.grpcId != 0 && entry.second.grpcId <= lastGrpc) {
                last = std::max(last, entry.first);
            } else {
                refused.push_back(entry.first);
            }
        }
        for (uint32_t id : refused) {
            const auto it = streams_.find(id);
            refuseStream(id);
            // gRPC never took these calls: they hold no thread.
            serverEnd(it->second);
            erase(it);
        }
    }
    putGoaway(toClient, last, code, outPayload.substr(8));
}

void MessageRelay::creditClient(uint32_t stream, uint64_t bytes) {
    clientCredit_ += bytes;
    if (stream != 0) streamCredit_.emplace_back(stream, bytes);
}

void MessageRelay::answerClient() {
    topUpGrpc();
    if (!atServerFrameBoundary()) return;
    if (goneAway_) {
        toClient += goaway_;
        goaway_.clear();
        return;
    }
    while (clientCredit_ > 0) {
        const uint64_t part = std::min<uint64_t>(clientCredit_, 0x7fffffff);
        putU32Frame(toClient, kWindowUpdate, 0, uint32_t(part));
        connWindow_ += int64_t(part);
        clientCredit_ -= part;
    }
    for (const auto& credit : streamCredit_) {
        const auto it = streams_.find(credit.first);
        if (it == streams_.end()) continue;
        putU32Frame(toClient, kWindowUpdate, credit.first, uint32_t(credit.second));
        it->second.window += int64_t(credit.second);
    }
    streamCredit_.clear();
    if (!acks_.empty()) {
        toClient += acks_;
        acks_.clear();
        acksWaiting_ = 0;
    }
    if (!blocked_.empty()) releaseHeld();
    for (const Answer& a : answers_) {
        if (a.status < 0) {
            putU32Frame(toClient, kRstStream, a.stream, kRefusedStream);
            continue;
        }
        HeaderList block;
        if (!a.serverHeaders) {
            block.push_back({":status", "200"});
            block.push_back({"content-type", "application/grpc"});
        }
        block.push_back({"grpc-status", std::to_string(a.status)});
        block.push_back({"grpc-message", percentEncoded(a.reason)});
        clientHeadersOut_.write(block, a.stream, kEndStream, kDefaultMaxFrame, toClient);
        if (a.reset) putU32Frame(toClient, kRstStream, a.stream, kNoError);
    }
    answers_.clear();
}

void MessageRelay::fromGrpc(const uint8_t* data, size_t size) {
    size_t pos = 0;
    while (pos < size) {
        if (outLeft == 0 && outHeaderHave < kFrameHeader) {
            if (outHeaderHave == 0) {
                answerClient();
                // The relay's GOAWAY is out: it is the last frame.
                if (goneAway_ && goaway_.empty()) return;
            }
            const size_t take = std::min(size - pos, kFrameHeader - outHeaderHave);
            std::memcpy(outHeader + outHeaderHave, data + pos, take);
            outHeaderHave += take;
            pos += take;
            if (outHeaderHave < kFrameHeader) break;
            outLeft = be24(outHeader);
            onServerFrameHeader();
        } else {
            const size_t take = std::min<size_t>(size - pos, outLeft);
            const auto* bytes = reinterpret_cast<const char*>(data) + pos;
            const size_t passed = std::min<size_t>(take, outPass);
            if (passed > 0) {
                toClient.append(bytes, passed);
                outPass -= uint32_t(passed);
            }
            if (outKeep) {
                const uint8_t type = outHeader[3];
                const size_t skip = std::min<size_t>(take, outKeepSkip);
                outKeepSkip -= uint32_t(skip);
                const size_t cap = type == kHeaders || type == kContinuation ? kServerBlockCap
                                   : type == kData                           ? kHeldFrameCap
                                                                             : kControlPayloadCap;
                if (outPayload.size() + take - skip <= cap) {
                    outPayload.append(bytes + skip, take - skip);
                } else if (type == kData) {
                    LOG(ERROR) << "The gRPC server sent past the flow-control window it was given: the connection from "
                               << peer_ << " is closed";
                    broken_ = true;
                }
            }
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

}  // namespace agent
}  // namespace quor
