// The message relay's sessions and callbacks, and gRPC's side: the answers
// as gRPC sends them and as the client's windows let them out
// (front/agent_message_relay.h).
#include <glog/logging.h>

#include <algorithm>
#include <cstring>

#include "RepeatedLog.h"
#include "front/agent_message_relay.h"
#include "front/agent_relay_callbacks.h"
#include "limits/agent_client.h"

namespace quor {
namespace agent {

namespace {

MessageRelay& relayOf(void* user) { return *static_cast<MessageRelay*>(user); }

// gRPC's answers may carry a header block as large as gRPC makes one; the
// relay sends nothing larger to the client.
constexpr size_t kMaxAnswerHeaderBlock = size_t(64) << 10;

}  // namespace

// ---- the callbacks ---------------------------------------------------------------

struct RelaySide {
    // The client's session.
    static int clientBeginFrame(nghttp2_session*, const nghttp2_frame_hd* hd, void* user);
    static int clientBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user);
    static int clientHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                            const uint8_t* value, size_t valuelen, uint8_t flags, void* user);
    static int clientFrame(nghttp2_session*, const nghttp2_frame* frame, void* user);
    static int clientData(nghttp2_session*, uint8_t flags, int32_t stream, const uint8_t* data, size_t len,
                          void* user);
    static int clientClose(nghttp2_session*, int32_t stream, uint32_t code, void* user);
    static int clientSent(nghttp2_session*, const nghttp2_frame* frame, void* user);
    static int clientNotSent(nghttp2_session*, const nghttp2_frame* frame, int error, void* user);
    static int clientError(nghttp2_session*, int code, const char* msg, size_t len, void* user);
    // gRPC's session.
    static int grpcHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                          const uint8_t* value, size_t valuelen, uint8_t flags, void* user);
    static int grpcFrame(nghttp2_session*, const nghttp2_frame* frame, void* user);
    static int grpcData(nghttp2_session*, uint8_t flags, int32_t stream, const uint8_t* data, size_t len, void* user);
    static int grpcClose(nghttp2_session*, int32_t stream, uint32_t code, void* user);
    static int grpcSent(nghttp2_session*, const nghttp2_frame* frame, void* user);
    static int grpcSendData(nghttp2_session*, nghttp2_frame* frame, const uint8_t* framehd, size_t length,
                            nghttp2_data_source*, void* user);
    static ssize_t grpcFrameLength(nghttp2_session*, uint8_t type, int32_t stream, int32_t connectionWindow,
                                   int32_t streamWindow, uint32_t maxFrame, void* user);
};

bool RelayCallbacks::makeSessions(MessageRelay& relay) {
    nghttp2_session_callbacks* cb = nullptr;
    nghttp2_option* opt = nullptr;
    if (nghttp2_session_callbacks_new(&cb) != 0) return false;
    if (nghttp2_option_new(&opt) != 0) {
        nghttp2_session_callbacks_del(cb);
        return false;
    }
    // Both sides: each window is opened only as what came through it goes
    // on (nghttp2_session_consume).
    nghttp2_option_set_no_auto_window_update(opt, 1);
    nghttp2_option_set_max_send_header_block_length(opt, kMaxAnswerHeaderBlock);
    // The client's session: nghttp2's flood bounds. Acknowledgements of
    // PING and SETTINGS waiting to be sent, SETTINGS entries in a frame,
    // CONTINUATION frames after a HEADERS frame (its default, 8), and the
    // rate of RST_STREAM frames at twice the relay's own (which also counts
    // streams it refuses, acts first and says why; nghttp2's ends the
    // connection with INTERNAL_ERROR and no reason).
    nghttp2_option_set_max_outbound_ack(opt, FloodGuard::kMaxAcksWaiting);
    nghttp2_option_set_max_settings(opt, FloodGuard::kMaxSettingsEntries);
    nghttp2_option_set_stream_reset_rate_limit(opt, uint64_t(2 * FloodGuard::kResetBurst),
                                               uint64_t(2 * FloodGuard::kResetsPerSecond));
    nghttp2_session_callbacks_set_on_begin_frame_callback(cb, RelaySide::clientBeginFrame);
    nghttp2_session_callbacks_set_on_begin_headers_callback(cb, RelaySide::clientBeginHeaders);
    nghttp2_session_callbacks_set_on_header_callback(cb, RelaySide::clientHeader);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cb, RelaySide::clientFrame);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, RelaySide::clientData);
    nghttp2_session_callbacks_set_on_stream_close_callback(cb, RelaySide::clientClose);
    nghttp2_session_callbacks_set_on_frame_send_callback(cb, RelaySide::clientSent);
    nghttp2_session_callbacks_set_on_frame_not_send_callback(cb, RelaySide::clientNotSent);
    nghttp2_session_callbacks_set_error_callback2(cb, RelaySide::clientError);
    bool ok = nghttp2_session_server_new2(&relay.client_, cb, &relay, opt) == 0;
    nghttp2_session_callbacks_del(cb);
    // gRPC's session: it may have as many streams at once as the client's
    // before gRPC's SETTINGS say (gRPC advertises the same bound).
    nghttp2_option_set_peer_max_concurrent_streams(opt, FloodGuard::kMaxStreams);
    cb = nullptr;
    if (ok && nghttp2_session_callbacks_new(&cb) == 0) {
        nghttp2_session_callbacks_set_on_header_callback(cb, RelaySide::grpcHeader);
        nghttp2_session_callbacks_set_on_frame_recv_callback(cb, RelaySide::grpcFrame);
        nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, RelaySide::grpcData);
        nghttp2_session_callbacks_set_on_stream_close_callback(cb, RelaySide::grpcClose);
        nghttp2_session_callbacks_set_on_frame_send_callback(cb, RelaySide::grpcSent);
        nghttp2_session_callbacks_set_send_data_callback(cb, RelaySide::grpcSendData);
        nghttp2_session_callbacks_set_data_source_read_length_callback(cb, RelaySide::grpcFrameLength);
        ok = nghttp2_session_client_new2(&relay.grpc_, cb, &relay, opt) == 0;
        nghttp2_session_callbacks_del(cb);
    } else {
        ok = false;
    }
    nghttp2_option_del(opt);
    return ok;
}

int RelaySide::clientBeginFrame(nghttp2_session*, const nghttp2_frame_hd* hd, void* user) {
    MessageRelay& r = relayOf(user);
    if (r.goneAway_) return 0;
    std::string reason;
    switch (hd->type) {
        case NGHTTP2_HEADERS: {
            r.guard_.content(false, reason);
            r.inBlock_ = (hd->flags & NGHTTP2_FLAG_END_HEADERS) == 0;
            r.blockStarted_ = MessageRelay::Clock::now();
            r.blockBytes_ = hd->length;
            const int32_t id = hd->stream_id;
            if (id > r.lastClientStream_ && (id & 1) == 1) {
                r.lastClientStream_ = id;
                // nghttp2 refuses a stream past the bound itself; the relay
                // counts it.
                if (r.calls_.size() >= FloodGuard::kMaxStreams) {
                    r.countReset(nullptr, r.blockStarted_);
                    if (r.goneAway_) return 0;
                }
            } else if (id != 0 && (id & 1) == 1 && r.find(id) == nullptr &&
                       nghttp2_session_find_stream(r.client_, id) == nullptr) {
                // A stream id below the newest that no open stream has
                // (nghttp2 would ignore it): unless the relay reset it, a
                // connection error.
                const auto seen = std::find_if(r.closed_.begin(), r.closed_.end(),
                                               [id](const std::pair<int32_t, bool>& c) { return c.first == id; });
                if (seen == r.closed_.end()) {
                    r.endConnection(NGHTTP2_PROTOCOL_ERROR,
                                    "HEADERS on stream " + std::to_string(id) + ", below the newest stream " +
                                        std::to_string(r.lastClientStream_) + " (RFC 9113 5.1.1)");
                } else if (!seen->second) {
                    r.endConnection(NGHTTP2_STREAM_CLOSED,
                                    "HEADERS on stream " + std::to_string(id) + ", which has closed (RFC 9113 5.1)");
                }
                return 0;
            }
            break;
        }
        case NGHTTP2_CONTINUATION:
            if (!r.guard_.content(hd->length == 0, reason)) {
                r.calm(reason);
                return 0;
            }
            r.blockBytes_ += hd->length;
            if ((hd->flags & NGHTTP2_FLAG_END_HEADERS) != 0) r.inBlock_ = false;
            break;
        default:
            return 0;
    }
    if (!r.guard_.headerBlock(r.blockBytes_, reason)) r.calm(reason);
    return 0;
}

int RelaySide::clientBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    MessageRelay& r = relayOf(user);
    if (r.goneAway_) return 0;
    const int32_t id = frame->hd.stream_id;
    if (frame->headers.cat != NGHTTP2_HCAT_REQUEST) {
        RelayCall* call = r.find(id);
        if (call != nullptr) {
            call->trailersIn = true;
            call->headerBytes = 0;
        }
        return 0;
    }
    const auto now = MessageRelay::Clock::now();
    std::string reason;
    if (!r.guard_.opened(now, reason)) {
        r.calm(reason);
        return 0;
    }
    auto call = std::make_unique<RelayCall>();
    call->id = id;
    call->client = r.peerClient_;
    call->opened = now;
    call->due = now + std::chrono::milliseconds(r.stallMs_);
    call->movedAt = now;
    r.calls_[id] = std::move(call);
    return 0;
}

int RelaySide::clientHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                            const uint8_t* value, size_t valuelen, uint8_t, void* user) {
    MessageRelay& r = relayOf(user);
    if (r.goneAway_) return 0;
    RelayCall* call = r.find(frame->hd.stream_id);
    if (call == nullptr) return 0;
    // HTTP/2's size of a header list: each field's name, value and 32.
    call->headerBytes += namelen + valuelen + 32;
    if (call->headerBytes > FloodGuard::kMaxHeaderBlockBytes) {
        r.calm("a header block passed " + std::to_string(FloodGuard::kMaxHeaderBlockBytes) + " bytes once decoded");
        return 0;
    }
    if (call->trailersIn) return 0;  // gRPC reads no trailers of a client's
    r.onRequestHeader(*call, std::string(reinterpret_cast<const char*>(name), namelen),
                      std::string(reinterpret_cast<const char*>(value), valuelen));
    return 0;
}

int RelaySide::clientFrame(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    MessageRelay& r = relayOf(user);
    if (r.goneAway_) return 0;
    const auto now = MessageRelay::Clock::now();
    const bool ends = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    std::string reason;
    switch (frame->hd.type) {
        case NGHTTP2_HEADERS: {
            r.inBlock_ = false;
            RelayCall* call = r.find(frame->hd.stream_id);
            if (call == nullptr) return 0;
            if (frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
                r.onRequest(*call, ends);
            } else if (ends) {
                r.onRequestEnd(*call);
            }
            return 0;
        }
        case NGHTTP2_DATA: {
            // Frames that carry nothing and do not end their stream (padding
            // alone included) are bounded in a row.
            const bool empty = frame->hd.length <= frame->data.padlen && !ends;
            if (!r.guard_.content(empty, reason)) {
                r.calm(reason);
                return 0;
            }
            RelayCall* call = r.find(frame->hd.stream_id);
            if (call != nullptr && ends) r.onRequestEnd(*call);
            return 0;
        }
        case NGHTTP2_RST_STREAM:
            r.countReset(r.find(frame->hd.stream_id), now);
            return 0;
        case NGHTTP2_PING:
            if (!r.guard_.ping(now, reason)) r.calm(reason);
            return 0;
        case NGHTTP2_SETTINGS:
        case NGHTTP2_GOAWAY:
            if (!r.guard_.settings(now, reason)) r.calm(reason);
            return 0;
        default:
            return 0;
    }
}

int RelaySide::clientData(nghttp2_session* session, uint8_t, int32_t stream, const uint8_t* data, size_t len,
                          void* user) {
    MessageRelay& r = relayOf(user);
    RelayCall* call = r.goneAway_ ? nullptr : r.find(stream);
    if (call == nullptr) {
        nghttp2_session_consume(session, stream, len);
        return 0;
    }
    r.onRequestData(*call, data, len);
    return 0;
}

int RelaySide::clientClose(nghttp2_session*, int32_t stream, uint32_t, void* user) {
    relayOf(user).clientStreamClosed(stream);
    return 0;
}

int RelaySide::clientSent(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    MessageRelay& r = relayOf(user);
    if (frame->hd.type == NGHTTP2_GOAWAY && r.relayedGoaways_ > 0) {
        // gRPC's, passed on: calls it took go on.
        --r.relayedGoaways_;
        return 0;
    }
    if (frame->hd.type == NGHTTP2_GOAWAY && frame->goaway.error_code != NGHTTP2_NO_ERROR) {
        if (!r.goneAway_) {
            // nghttp2 has ended the connection for an error of the client's.
            static sorv::RepeatedLog log("connections ended for a flood or an error of HTTP/2");
            LOG_BOUNDED_FOR(WARNING, log, r.peerClient_)
                << "Ended a connection from " << r.peer_ << " (GOAWAY "
                << RelayCallbacks::errorName(frame->goaway.error_code)
                << "): " << (r.lastError_.empty() ? std::string("nghttp2 found it broke HTTP/2") : r.lastError_);
            r.goneAway_ = true;
            for (auto& entry : r.calls_) r.detach(*entry.second);
        }
        r.goawayOut_ = true;
        return 0;
    }
    RelayCall* call = r.find(frame->hd.stream_id);
    if (call == nullptr) return 0;
    const bool ends = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    switch (frame->hd.type) {
        case NGHTTP2_RST_STREAM:
            // Whoever has caused it (the relay, gRPC, nghttp2 for an error
            // of the client's), a stream that ends by a reset counts.
            r.countReset(call, MessageRelay::Clock::now());
            call->resetAfter = false;
            r.answered(*call, true);
            break;
        case NGHTTP2_HEADERS:
            if (ends) r.answered(*call, true);
            break;
        case NGHTTP2_DATA:
            // The provider's last DATA: END_STREAM, or before a reset (it
            // has marked the call ended when it made it).
            if (ends || (call->ended && !call->trailersQueued && call->resetAfter)) r.answered(*call, ends);
            break;
        default:
            break;
    }
    return 0;
}

int RelaySide::clientNotSent(nghttp2_session* session, const nghttp2_frame* frame, int error, void* user) {
    MessageRelay& r = relayOf(user);
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    // A stream the client has reset, or that is closing, takes nothing more:
    // there is nothing to tell.
    if (error == NGHTTP2_ERR_STREAM_CLOSED || error == NGHTTP2_ERR_STREAM_CLOSING ||
        nghttp2_session_find_stream(session, frame->hd.stream_id) == nullptr) {
        return 0;
    }
    // A header block nghttp2 would not send (larger than it sends): the
    // stream is reset instead.
    static sorv::RepeatedLog log("header blocks for clients that could not be sent");
    LOG_BOUNDED_FOR(WARNING, log, r.peerClient_)
        << "A header block for the client at " << r.peer_ << " could not be sent (" << nghttp2_strerror(error)
        << "): its stream is reset";
    nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, frame->hd.stream_id, NGHTTP2_INTERNAL_ERROR);
    return 0;
}

int RelaySide::clientError(nghttp2_session*, int, const char* msg, size_t len, void* user) {
    relayOf(user).lastError_.assign(msg, std::min<size_t>(len, 256));
    return 0;
}

int RelaySide::grpcHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                          const uint8_t* value, size_t valuelen, uint8_t, void* user) {
    MessageRelay& r = relayOf(user);
    RelayCall* call = r.byGrpc(frame->hd.stream_id);
    if (call != nullptr) {
        r.onAnswerHeader(*call, std::string(reinterpret_cast<const char*>(name), namelen),
                         std::string(reinterpret_cast<const char*>(value), valuelen));
    }
    return 0;
}

int RelaySide::grpcFrame(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    MessageRelay& r = relayOf(user);
    const bool ends = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    switch (frame->hd.type) {
        case NGHTTP2_HEADERS: {
            RelayCall* call = r.byGrpc(frame->hd.stream_id);
            if (call != nullptr) r.onAnswerHeaders(*call, ends, frame->headers.cat == NGHTTP2_HCAT_HEADERS);
            return 0;
        }
        case NGHTTP2_DATA: {
            RelayCall* call = ends ? r.byGrpc(frame->hd.stream_id) : nullptr;
            if (call != nullptr) r.onAnswerHeaders(*call, true, true);
            return 0;
        }
        case NGHTTP2_RST_STREAM: {
            RelayCall* call = r.byGrpc(frame->hd.stream_id);
            if (call != nullptr) r.onGrpcReset(*call, frame->rst_stream.error_code);
            return 0;
        }
        case NGHTTP2_GOAWAY:
            if (frame->goaway.error_code != NGHTTP2_NO_ERROR && !r.goneAway_) {
                static sorv::RepeatedLog log("connections gRPC ended for an error");
                LOG_BOUNDED_FOR(WARNING, log, r.peerClient_)
                    << "gRPC ended the connection from " << r.peer_ << " (GOAWAY "
                    << RelayCallbacks::errorName(frame->goaway.error_code) << "): "
                    << std::string(reinterpret_cast<const char*>(frame->goaway.opaque_data),
                                   std::min<size_t>(frame->goaway.opaque_data_len, 256));
            }
            r.onGrpcGoaway(frame->goaway.last_stream_id, frame->goaway.error_code);
            return 0;
        default:
            return 0;
    }
}

int RelaySide::grpcData(nghttp2_session* session, uint8_t, int32_t stream, const uint8_t* data, size_t len,
                        void* user) {
    MessageRelay& r = relayOf(user);
    RelayCall* call = r.byGrpc(stream);
    if (call == nullptr) {
        // A call the client no longer has: the stream's window back, and
        // the connection's with the next fitAnswerWindow().
        nghttp2_session_consume_stream(session, stream, len);
        return 0;
    }
    if (call->waiting() == 0) call->movedAt = MessageRelay::Clock::now();
    call->down.append(reinterpret_cast<const char*>(data), len);
    r.answersHeld_ += len;
    r.answer(*call);
    return 0;
}

int RelaySide::grpcClose(nghttp2_session*, int32_t stream, uint32_t code, void* user) {
    relayOf(user).grpcStreamClosed(stream, code);
    return 0;
}

int RelaySide::grpcSendData(nghttp2_session*, nghttp2_frame* frame, const uint8_t* framehd, size_t length,
                             nghttp2_data_source*, void* user) {
    // The relay pads nothing (no padding callback): the frame is its header
    // and the bytes.
    return relayOf(user).sendRequest(frame->hd.stream_id, framehd, length);
}

ssize_t RelaySide::grpcFrameLength(nghttp2_session*, uint8_t, int32_t, int32_t connectionWindow,
                                   int32_t streamWindow, uint32_t maxFrame, void*) {
    // A request goes to gRPC in frames larger than nghttp2's 16 KiB (gRPC's
    // work is per frame; it takes about 4 MiB) but of kPendingCap at most:
    // nghttp2 sizes its buffer for the largest frame a session has sent,
    // although the bytes are not copied into it (sendRequest()), and the
    // relay's output to gRPC holds a whole frame past its cap, so frames of
    // 4 MiB kept two blocks of that size for each connection.
    return std::max<ssize_t>(1, std::min<ssize_t>({connectionWindow, streamWindow, ssize_t(maxFrame),
                                                   ssize_t(MessageRelay::kPendingCap)}));
}

int RelaySide::grpcSent(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    RelayCall* call = relayOf(user).byGrpc(frame->hd.stream_id);
    if (call != nullptr) call->grpcSeen = true;
    return 0;
}

ssize_t RelayCallbacks::readRequest(nghttp2_session*, int32_t stream, uint8_t* buf, size_t length, uint32_t* flags,
                                    nghttp2_data_source*, void* user) {
    return relayOf(user).readRequest(stream, length, flags);
}

ssize_t RelayCallbacks::readAnswer(nghttp2_session*, int32_t stream, uint8_t* buf, size_t length, uint32_t* flags,
                                   nghttp2_data_source*, void* user) {
    return relayOf(user).readAnswer(stream, buf, length, flags);
}

std::vector<nghttp2_nv> RelayCallbacks::nva(HeaderList& fields) {
    std::vector<nghttp2_nv> out;
    out.reserve(fields.size());
    for (HeaderField& f : fields) {
        out.push_back({reinterpret_cast<uint8_t*>(&f.first[0]), reinterpret_cast<uint8_t*>(&f.second[0]),
                       f.first.size(), f.second.size(), NGHTTP2_NV_FLAG_NONE});
    }
    return out;
}

int RelayCallbacks::submit(nghttp2_session* session, int32_t stream, HeaderList& fields,
                           nghttp2_data_provider* provider) {
    const std::vector<nghttp2_nv> all = nva(fields);
    return nghttp2_submit_response(session, stream, all.data(), all.size(), provider);
}

std::string RelayCallbacks::percentEncoded(const std::string& text) {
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

const char* RelayCallbacks::errorName(uint32_t code) {
    switch (code) {
        case NGHTTP2_NO_ERROR:
            return "NO_ERROR";
        case NGHTTP2_PROTOCOL_ERROR:
            return "PROTOCOL_ERROR";
        case NGHTTP2_INTERNAL_ERROR:
            return "INTERNAL_ERROR";
        case NGHTTP2_FLOW_CONTROL_ERROR:
            return "FLOW_CONTROL_ERROR";
        case NGHTTP2_SETTINGS_TIMEOUT:
            return "SETTINGS_TIMEOUT";
        case NGHTTP2_STREAM_CLOSED:
            return "STREAM_CLOSED";
        case NGHTTP2_FRAME_SIZE_ERROR:
            return "FRAME_SIZE_ERROR";
        case NGHTTP2_REFUSED_STREAM:
            return "REFUSED_STREAM";
        case NGHTTP2_CANCEL:
            return "CANCEL";
        case NGHTTP2_COMPRESSION_ERROR:
            return "COMPRESSION_ERROR";
        case NGHTTP2_ENHANCE_YOUR_CALM:
            return "ENHANCE_YOUR_CALM";
        default:
            return "an error code of its own";
    }
}

// ---- answers ----------------------------------------------------------------------

void MessageRelay::onAnswerHeader(RelayCall& call, const std::string& name, const std::string& value) {
    if (call.refused) return;
    if (call.responded) {
        call.trailers.emplace_back(name, value);
    } else {
        call.headers.emplace_back(name, value);
    }
}

void MessageRelay::onAnswerHeaders(RelayCall& call, bool endStream, bool trailers) {
    if (call.refused) return;
    if (!call.responded && !trailers) {
        // Response headers: they go out at once, with a provider for the
        // data, or end the stream (a trailers-only answer).
        call.responded = true;
        if (endStream) {
            call.grpcEnded = true;
            release(call);
            call.ended = true;
            RelayCallbacks::submit(client_, call.id, call.headers, nullptr);
            HeaderList().swap(call.headers);
            return;
        }
        nghttp2_data_provider provider{};
        provider.read_callback = RelayCallbacks::readAnswer;
        call.answering = RelayCallbacks::submit(client_, call.id, call.headers, &provider) == 0;
        HeaderList().swap(call.headers);
        return;
    }
    if (endStream) {
        // gRPC's trailers (or its last DATA): they follow what waits.
        call.grpcEnded = true;
        release(call);
        call.trailersDue = true;
        answer(call);
    }
}

void MessageRelay::answer(RelayCall& call) {
    if (call.answering) nghttp2_session_resume_data(client_, call.id);
}

ssize_t MessageRelay::readAnswer(int32_t id, uint8_t* buf, size_t length, uint32_t* flags) {
    RelayCall* call = find(id);
    if (call == nullptr || call->ended) return NGHTTP2_ERR_DEFERRED;
    const size_t n = std::min(length, call->waiting());
    if (n > 0) {
        std::memcpy(buf, call->down.data() + call->downOff, n);
        call->downOff += n;
        RelayCall::dropTaken(call->down, call->downOff);
        call->movedAt = Clock::now();
        answersHeld_ -= n;
        // What the client's stream has taken opens gRPC's stream window
        // again, and the connection's (fitAnswerWindow()).
        if (call->grpcId >= 0) nghttp2_session_consume_stream(grpc_, call->grpcId, n);
    }
    if (call->waiting() == 0 && call->trailersDue) {
        *flags |= NGHTTP2_DATA_FLAG_EOF;
        call->ended = true;
        if (!call->trailers.empty()) {
            *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
            const std::vector<nghttp2_nv> all = RelayCallbacks::nva(call->trailers);
            nghttp2_submit_trailer(client_, id, all.data(), all.size());
            HeaderList().swap(call->trailers);
            call->trailersQueued = true;
        } else if (call->resetAfter) {
            // gRPC reset the call without trailers: so is the client's
            // stream, once this last DATA is out.
            *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
        }
        return ssize_t(n);
    }
    return n > 0 ? ssize_t(n) : NGHTTP2_ERR_DEFERRED;
}

void MessageRelay::answered(RelayCall& call, bool endStream) {
    if (call.finalSent) return;
    call.ended = true;
    call.finalSent = true;
    if (call.resetAfter && (!call.clientEnded || !endStream)) {
        nghttp2_submit_rst_stream(client_, NGHTTP2_FLAG_NONE, call.id, call.resetCode);
    } else if (endStream && call.grpcEnded && !call.clientEnded) {
        // gRPC has answered the whole call while its client may still send
        // on it: the client is told to stop (RST_STREAM NO_ERROR, as RFC
        // 9113 8.1 has a server do after a complete response), and nothing
        // it sends on the stream is charged or kept. No refusal: the stream
        // does not count as one ended by a reset.
        call.resetCounted = true;
        nghttp2_submit_rst_stream(client_, NGHTTP2_FLAG_NONE, call.id, NGHTTP2_NO_ERROR);
    }
    // A client that has half-closed its socket is done with a call once its
    // answer is out.
    if (clientClosed_) erase(call.id);
}

void MessageRelay::grpcStreamClosed(int32_t grpcId, uint32_t code) {
    RelayCall* call = byGrpc(grpcId);
    // Closed without gRPC's last word: refused by its GOAWAY, or its side
    // is gone.
    if (call != nullptr && !call->grpcEnded) {
        onGrpcReset(*call, code == NGHTTP2_NO_ERROR ? NGHTTP2_INTERNAL_ERROR : code);
    }
    byGrpcId_.erase(grpcId);
}

void MessageRelay::onGrpcReset(RelayCall& call, uint32_t code) {
    if (call.refused || call.grpcEnded) return;
    // gRPC has ended the call: its thread is free.
    call.grpcEnded = true;
    release(call);
    if (!call.responded) {
        resetCall(call, code);
    } else if (call.ended) {
        // After its last frame, as gRPC sent it.
        if (call.finalSent && !call.clientEnded) nghttp2_submit_rst_stream(client_, NGHTTP2_FLAG_NONE, call.id, code);
        call.resetAfter = true;
        call.resetCode = code;
    } else {
        call.resetAfter = true;
        call.resetCode = code;
        call.trailersDue = true;
        answer(call);
    }
}

void MessageRelay::onGrpcGoaway(int32_t lastStream, uint32_t code) {
    if (goneAway_) return;
    if (inBlock_ && std::none_of(calls_.begin(), calls_.end(), [](const auto& entry) {
            const RelayCall& call = *entry.second;
            return call.grpcId >= 0 && !call.grpcEnded && !call.refused;
        })) {
        // gRPC ends a connection that has had no call for
        // -connection_idle_ms: what kept it from having one is the client's
        // header block, open all that time but what came before it. The
        // client is told so, as it would have been a moment later.
        const auto open = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - blockStarted_);
        calm("a header block was not whole within " + std::to_string(open.count()) +
             " ms, and the connection had no call for -connection_idle_ms " + std::to_string(stallMs_));
        return;
    }
    if (lastStream == (1u << 31) - 1) {
        // gRPC's notice that a GOAWAY follows: so is the client told.
        if (nghttp2_submit_shutdown_notice(client_) == 0) ++relayedGoaways_;
        return;
    }
    grpcGoneAway_ = true;
    // gRPC takes no call past `lastStream`: calls held back here, or
    // handed on past it (nghttp2 closes those, refused), are refused to the
    // client, which may send them again elsewhere.
    int32_t last = maxEndedClient_;
    std::vector<int32_t> held;
    for (auto& entry : calls_) {
        RelayCall& call = *entry.second;
        if (call.refused) continue;
        if (call.grpcId >= 0 && call.grpcId <= lastStream) {
            last = std::max(last, call.id);
        } else if (call.grpcId < 0) {
            held.push_back(call.id);
        }
    }
    for (const int32_t id : held) {
        RelayCall* call = find(id);
        if (call != nullptr) resetCall(*call, NGHTTP2_REFUSED_STREAM);
    }
    if (nghttp2_submit_goaway(client_, NGHTTP2_FLAG_NONE, last, code, nullptr, 0) == 0) ++relayedGoaways_;
}

void MessageRelay::fromGrpc(const uint8_t* data, size_t size) {
    if (grpcClosed_ || broken_) return;
    const ssize_t rv = nghttp2_session_mem_recv(grpc_, data, size);
    if (rv < 0) {
        static sorv::RepeatedLog log("connections whose gRPC side cannot be read");
        LOG_BOUNDED_FOR(ERROR, log, peerClient_)
            << "The gRPC server's side of the connection from " << peer_ << " cannot be read ("
            << nghttp2_strerror(int(rv)) << "): the connection is closed";
        broken_ = true;
        return;
    }
    if (nghttp2_session_want_read(grpc_) == 0 && nghttp2_session_want_write(grpc_) == 0) {
        grpcClosed();
        return;
    }
    flush();
}

void MessageRelay::grpcClosed() {
    if (grpcClosed_) return;
    flush();  // what gRPC said last
    grpcClosed_ = true;
    // Calls gRPC has not ended cannot be: each is reset (a call still held
    // back here never reached gRPC, and is refused), and the client is told
    // that the connection takes no more.
    std::vector<int32_t> open;
    for (auto& entry : calls_) {
        if (!entry.second->grpcEnded && !entry.second->refused) open.push_back(entry.first);
    }
    for (const int32_t id : open) {
        RelayCall* call = find(id);
        if (call == nullptr) continue;
        if (call->grpcId < 0) {
            resetCall(*call, NGHTTP2_REFUSED_STREAM);
        } else {
            onGrpcReset(*call, NGHTTP2_CANCEL);
        }
    }
    if (!goneAway_ && !grpcGoneAway_ &&
        nghttp2_submit_goaway(client_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(client_),
                              NGHTTP2_NO_ERROR, nullptr, 0) == 0) {
        ++relayedGoaways_;
    }
    grpcGoneAway_ = true;
    flush();
}

}  // namespace agent
}  // namespace quor
