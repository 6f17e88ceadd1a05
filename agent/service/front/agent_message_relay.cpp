// The client's side of the message relay (front/agent_message_relay.h): its
// nghttp2 server session, the requests as they come, the policy applied to
// them, and how the relay ends a call or the connection. gRPC's side and
// the answers are in agent_relay_answers.cpp.
#include "front/agent_message_relay.h"

#include <glog/logging.h>

#include <algorithm>
#include <cstring>

#include "RepeatedLog.h"
#include "auth/agent_auth.h"
#include "front/agent_relay_callbacks.h"
#include "limits/agent_client.h"

namespace quor {
namespace agent {

namespace {

constexpr int kResourceExhausted = 8;
constexpr int kInvalidArgument = 3;
constexpr int kUnimplemented = 12;
constexpr int kInternal = 13;
// Client streams remembered once closed (see closed_).
constexpr size_t kClosedKept = 256;
// Fields of a request that gRPC reads once: the gate refuses a request
// that repeats one, so that it judges the value gRPC uses (gRPC 1.51 reads
// the last grpc-encoding, say, and the gate would read the first).
const char* const kSingleFields[] = {"grpc-encoding", "grpc-timeout", "content-type", "te"};

// A request's path (or another of its fields) as refusals and the log show
// it: quoted, escaped and cut, as all text a client chose.
std::string shownPath(const std::string& path) { return sorv::quoted(path, 256); }

std::string ms(int64_t value) { return std::to_string(value) + " ms"; }

// Refusals of messages past the budget, as they begin and as their charge
// grows: one kind.
sorv::RepeatedLog& budgetRefusals() {
    static sorv::RepeatedLog log("refusals of request messages past the budget");
    return log;
}

uint32_t be32(const uint8_t* p) { return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3]; }

}  // namespace

MessageRelay::MessageRelay(const RelayShares& shares, std::string peer, int stallMs)
    : budget_(shares.budget),
      callShare_(shares.calls),
      inflation_(shares.inflation),
      parse_(shares.parse),
      answers_(shares.answers),
      resets_(shares.resets),
      held_(shares.held),
      rules_(shares.rules),
      peer_(std::move(peer)),
      peerClient_(clientKey(peer_)),
      stallMs_(stallMs) {}

MessageRelay::~MessageRelay() {
    releaseAll();
    if (client_ != nullptr) nghttp2_session_del(client_);
    if (grpc_ != nullptr) nghttp2_session_del(grpc_);
}

bool MessageRelay::init() {
    if (!RelayCallbacks::makeSessions(*this)) return false;
    // The client may open kMaxStreams streams, send kRequestWindow ahead on
    // each, and header lists of kMaxHeaderBlockBytes.
    const nghttp2_settings_entry toClient[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, FloodGuard::kMaxStreams},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, uint32_t(kRequestWindow)},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, uint32_t(FloodGuard::kMaxHeaderBlockBytes)},
    };
    // gRPC may send kAnswerWindow ahead on each stream; on the connection,
    // HTTP/2's first window past what waits here (fitAnswerWindow()).
    const nghttp2_settings_entry toGrpc[] = {
        {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, uint32_t(kAnswerWindow)},
    };
    if (nghttp2_submit_settings(client_, NGHTTP2_FLAG_NONE, toClient, 3) != 0 ||
        nghttp2_session_set_local_window_size(client_, NGHTTP2_FLAG_NONE, 0, kRequestConnectionWindow) != 0 ||
        nghttp2_submit_settings(grpc_, NGHTTP2_FLAG_NONE, toGrpc, 2) != 0) {
        return false;
    }
    flush();
    return true;
}

void MessageRelay::fitAnswerWindow() {
    static_assert(uint64_t(kAnswerConnectionWindow) > AnswerShare::kFirstWindow, "the first window is HTTP/2's");
    if (broken_ || goneAway_ || grpcClosed_) return;
    // What waits here is covered by the client's share as far as it goes,
    // so that gRPC keeps HTTP/2's first window for the calls that move.
    const uint64_t most = uint64_t(kAnswerConnectionWindow) - AnswerShare::kFirstWindow;
    const uint64_t want = std::min(most, answersHeld_);
    if (answerGrant_ < want) {
        answerGrant_ += answers_.take(peerClient_, want - answerGrant_);
    } else if (answerGrant_ > want) {
        answers_.give(peerClient_, answerGrant_ - want);
        answerGrant_ = want;
    }
    // gRPC may have the first window and the grant: what it may send now is
    // that less what waits. Its window is opened again, a piece at a time,
    // by what the client takes and as the grant grows; what the client
    // takes while the grant shrinks is not given back.
    const int64_t room = int64_t(AnswerShare::kFirstWindow + answerGrant_) - int64_t(answersHeld_);
    const int64_t open = nghttp2_session_get_local_window_size(grpc_);
    if (open >= 0 && room - open >= kAnswerWindowPiece) {
        nghttp2_submit_window_update(grpc_, NGHTTP2_FLAG_NONE, 0, int32_t(room - open));
    }
}

// ---- I/O --------------------------------------------------------------------

bool MessageRelay::fromClient(const uint8_t* data, size_t size) {
    if (goneAway_ || clientClosed_ || broken_) return true;
    if (inOff_ < in_.size()) {
        in_.append(reinterpret_cast<const char*>(data), size);
        return work(kBytesPerTurn);
    }
    // Nothing waits from before: the bytes are worked on where they are,
    // and what this turn leaves is kept.
    size_t used = 0;
    const bool ok = work(data, size, kBytesPerTurn, used);
    if (used < size && !goneAway_ && !clientClosed_) {
        in_.assign(reinterpret_cast<const char*>(data) + used, size - used);
        inOff_ = 0;
    }
    return ok;
}

void MessageRelay::hold(const uint8_t* data, size_t size) {
    if (goneAway_ || clientClosed_ || broken_) return;
    in_.append(reinterpret_cast<const char*>(data), size);
}

bool MessageRelay::resume() { return work(kBytesPerTurn); }

bool MessageRelay::work(size_t most) {
    size_t used = 0;
    const bool ok = work(reinterpret_cast<const uint8_t*>(in_.data()) + inOff_, in_.size() - inOff_, most, used);
    inOff_ += used;
    if (inOff_ == in_.size() || goneAway_ || clientClosed_) {
        std::string().swap(in_);
        inOff_ = 0;
    } else if (inOff_ > (size_t(64) << 10)) {
        in_.erase(0, inOff_);
        inOff_ = 0;
    }
    return ok;
}

bool MessageRelay::work(const uint8_t* data, size_t size, size_t most, size_t& used) {
    used = 0;
    turnExpanded_ = 0;
    while (used < size && most > 0 && !goneAway_ && !clientClosed_ && !broken_ && pendingToClient() < kPendingCap &&
           !grpcFull() && turnExpanded_ < kExpandedPerTurn && nghttp2_session_want_read(client_) != 0) {
        const size_t n = std::min({most, size - used, kBytesPerPiece});
        const ssize_t rv = nghttp2_session_mem_recv(client_, data + used, n);
        if (rv == NGHTTP2_ERR_BAD_CLIENT_MAGIC) return false;
        if (rv < 0) {
            // nghttp2 has given up on the session (a flood of frames it must
            // acknowledge, CONTINUATION frames without end): its reason.
            endConnection(NGHTTP2_ENHANCE_YOUR_CALM, std::string("the connection ended in nghttp2: ") +
                                                         nghttp2_strerror(int(rv)));
            break;
        }
        used += size_t(rv);
        most -= size_t(rv);
        pullClient();
    }
    flush();
    return true;
}

bool MessageRelay::pullClient() {
    bool any = false;
    while (pendingToClient() < kPendingCap && !broken_) {
        // A GOAWAY that ends the connection is the last frame the client
        // gets (nghttp2 sends it ahead of answers still queued).
        const bool over = goawayOut_;
        const uint8_t* p = nullptr;
        const ssize_t n = nghttp2_session_mem_send(client_, &p);
        if (n < 0) {
            broken_ = true;
            break;
        }
        if (n == 0) break;
        if (!over) {
            if (toClientOff == toClient.size()) {
                toClient.clear();
                toClientOff = 0;
            }
            toClient.append(reinterpret_cast<const char*>(p), size_t(n));
            any = true;
        }
    }
    return any;
}

bool MessageRelay::pullGrpc() {
    fitAnswerWindow();
    if (waitingForRoom_ > 0 && pendingToGrpc() < kPendingCap) {
        for (auto& [id, call] : calls_) {
            if (!call->waitsForRoom) continue;
            call->waitsForRoom = false;
            if (call->grpcId >= 0) nghttp2_session_resume_data(grpc_, call->grpcId);
        }
        waitingForRoom_ = 0;
    }
    bool any = false;
    while (pendingToGrpc() < kPendingCap && !broken_) {
        const uint8_t* p = nullptr;
        const ssize_t n = nghttp2_session_mem_send(grpc_, &p);
        if (n < 0) {
            broken_ = true;
            break;
        }
        if (n == 0) break;
        if (goneAway_ || grpcClosed_) continue;  // gRPC's side is being closed
        if (toGrpcOff == toGrpc.size()) {
            toGrpc.clear();
            toGrpcOff = 0;
        }
        toGrpc.append(reinterpret_cast<const char*>(p), size_t(n));
        any = true;
    }
    return any;
}

void MessageRelay::flush() {
    // Answers taken by the client open gRPC's windows, requests taken by
    // gRPC the client's: a few rounds let both follow.
    for (int round = 0; round < 4; ++round) {
        const bool a = pullClient();
        const bool b = pullGrpc();
        if (!a && !b) break;
    }
}

bool MessageRelay::wantsClientBytes() const {
    return !goneAway_ && !clientClosed_ && !broken_ && inOff_ == in_.size() && pendingToClient() < kPendingCap &&
           !grpcFull() && nghttp2_session_want_read(client_) != 0;
}

bool MessageRelay::finished() const {
    if (broken_) return true;
    if (goneAway_) return goawayOut_ || nghttp2_session_want_write(client_) == 0;
    if (nghttp2_session_want_read(client_) == 0 && nghttp2_session_want_write(client_) == 0) return true;
    const bool over = clientClosed_ || grpcClosed_;
    return over && calls_.empty() && nghttp2_session_want_write(client_) == 0;
}

void MessageRelay::clientClosed() {
    if (clientClosed_) return;
    clientClosed_ = true;
    std::string().swap(in_);
    inOff_ = 0;
    // Every call still open has had all the client will send: its side
    // ends here, as if it had said so, and gRPC answers each.
    std::vector<int32_t> open;
    for (const auto& entry : calls_) open.push_back(entry.first);
    for (const int32_t id : open) {
        RelayCall* call = find(id);
        if (call == nullptr) continue;
        if (call->ended || call->refused) {
            erase(id);
        } else if (!call->clientEnded) {
            onRequestEnd(*call);
        }
    }
    flush();
}

void MessageRelay::probeClient() {
    nghttp2_submit_ping(client_, NGHTTP2_FLAG_NONE, nullptr);
    flush();
}

// ---- requests -----------------------------------------------------------------

void MessageRelay::onRequestHeader(RelayCall& call, const std::string& name, const std::string& value) {
    if (!call.fault.empty()) return;
    // The gate's own name for the call is the gate's to give.
    if (name == HeldMessages::kCallField) return;
    for (const char* single : kSingleFields) {
        if (name != single) continue;
        for (const HeaderField& f : call.headers) {
            if (f.first == name) {
                call.fault = "The request repeats its " + name + " field (" + shownPath(f.second) + ", then " +
                             shownPath(value) + "), which gRPC reads once";
                return;
            }
        }
    }
    if (name == "grpc-encoding") {
        if (value.find(',') != std::string::npos) {
            call.fault = "The request's grpc-encoding names more than one encoding (" + shownPath(value) +
                         "): a message has one";
            return;
        }
        call.encoding = value;
    } else if (name == ":path") {
        call.path = shownPath(value);
        call.rule = rules_(value);
    } else if (name == PELM_SESSION_HEADER && !value.empty()) {
        call.client = clientKey(peer_, value);
    }
    call.headers.emplace_back(name, value);
}

void MessageRelay::onRequest(RelayCall& call, bool endStream) {
    if (!call.fault.empty()) {
        static sorv::RepeatedLog log("refusals of requests whose gRPC fields repeat or contradict");
        LOG_BOUNDED_FOR(WARNING, log, peerClient_) << "Refused a request from " << peer_ << ": " << call.fault;
        refuse(call, kInvalidArgument, call.fault);
        return;
    }
    if (call.rule.served && call.rule.type == nullptr) {
        // What its message would build cannot be counted: it is refused,
        // never passed on unchecked (the agent does not start so; see
        // requestSchemaFault()).
        const std::string reason = "The agent cannot check requests to " + call.path + ": " + requestSchemaFault();
        static sorv::RepeatedLog log("refusals of calls whose request type the agent lacks");
        LOG_BOUNDED_FOR(ERROR, log, call.client) << "Refused a call from " << peer_ << ": " << reason;
        refuse(call, kInternal, reason);
        return;
    }
    if (grpcGoneAway_ || grpcClosed_) {
        // gRPC takes no new call on this connection: the client may send
        // it again on another.
        call.refused = true;
        nghttp2_submit_rst_stream(client_, NGHTTP2_FLAG_NONE, call.id, NGHTTP2_REFUSED_STREAM);
        return;
    }
    if (endStream) call.clientEnded = true;
    if (call.rule.streamed || endStream) forward(call);
}

bool MessageRelay::forward(RelayCall& call) {
    std::string reason;
    // Its name, by which its handler tells what it has let go of and when
    // it begins and ends.
    const uint64_t token = callShare_.newToken();
    if (!callShare_.take(token, call.client, call.rule.longCall, reason)) {
        static sorv::RepeatedLog log("refusals of calls past a client's share of the call threads");
        LOG_BOUNDED_FOR(WARNING, log, call.client)
            << "Refused the call to " << call.path << " from " << peer_ << ": " << reason;
        refuse(call, kResourceExhausted, reason);
        // Refused at once, as a stream past the connection's bound is.
        countReset(&call, Clock::now());
        return false;
    }
    call.counted = true;
    // Pseudo-header fields first, as HTTP/2 has them.
    std::stable_partition(call.headers.begin(), call.headers.end(),
                          [](const HeaderField& f) { return !f.first.empty() && f.first[0] == ':'; });
    // Its name is never indexed: each call's is its own, and would only
    // push others out of the header table.
    call.token = token;
    call.headers.emplace_back(HeldMessages::kCallField, std::to_string(call.token));
    std::vector<nghttp2_nv> nva = RelayCallbacks::nva(call.headers);
    nva.back().flags = NGHTTP2_NV_FLAG_NO_INDEX;
    nghttp2_data_provider provider{};
    provider.read_callback = RelayCallbacks::readRequest;
    const bool body = !(call.clientEnded && call.up.empty() && call.messages == 0);
    const int32_t id = nghttp2_submit_request(grpc_, nullptr, nva.data(), nva.size(), body ? &provider : nullptr,
                                              nullptr);
    HeaderList().swap(call.headers);
    if (id < 0) {
        call.refused = true;
        nghttp2_submit_rst_stream(client_, NGHTTP2_FLAG_NONE, call.id, NGHTTP2_REFUSED_STREAM);
        release(call);
        return false;
    }
    call.grpcId = id;
    byGrpcId_[id] = call.id;
    return true;
}

void MessageRelay::onRequestData(RelayCall& call, const uint8_t* data, size_t size) {
    if (call.refused || call.clientEnded || call.grpcEnded) {
        // Refused (and forgotten), ended, or ended by gRPC, which reads
        // nothing more of it: its bytes go no further, and are not charged.
        nghttp2_session_consume(client_, call.id, size);
        return;
    }
    const size_t before = call.up.ready();
    size_t used = 0;
    if (!follow(call, data, size, false, used)) {
        // Refused: what it had not taken in goes no further either.
        if (size > used) nghttp2_session_consume(client_, call.id, size - used);
        return;
    }
    if (call.grpcId >= 0) {
        if (call.up.ready() > before) nghttp2_session_resume_data(grpc_, call.grpcId);
    } else if (call.messages > 0) {
        forward(call);
    }
}

void MessageRelay::onRequestEnd(RelayCall& call) {
    if (call.refused || call.clientEnded) return;
    if (call.expansion && call.remaining > 0) {
        // gRPC would get none of a compressed message cut short (it goes on
        // only once whole): the call is refused, as gRPC refuses a message
        // it cannot expand.
        refuseCompressed(call, "ends before its last byte");
        return;
    }
    call.clientEnded = true;
    if (call.grpcId >= 0) {
        nghttp2_session_resume_data(grpc_, call.grpcId);
    } else {
        forward(call);
    }
}

void MessageRelay::handedOn(RelayCall& call, size_t client) {
    if (client > 0) nghttp2_session_consume(client_, call.id, client);
    // A streamed method's message, once gRPC has taken it, is charged until
    // its handler lets go of it.
    while (!call.releases.empty() && call.releases.front().first <= call.up.taken()) {
        const uint64_t back = std::min(call.charged, call.releases.front().second);
        if (call.token != 0) {
            held_.hand(call.token, call.client, back);
            call.handedOnHeld = true;
        } else {
            budget_.release(call.client, back);
        }
        call.charged -= back;
        call.releases.pop_front();
    }
}

ssize_t MessageRelay::readRequest(int32_t grpcId, size_t length, uint32_t* flags) {
    RelayCall* call = byGrpc(grpcId);
    if (call == nullptr) return NGHTTP2_ERR_DEFERRED;  // being reset
    const size_t waiting = call->up.ready();
    // nghttp2 asks for the next frame as soon as one is sent (their bytes are
    // not copied into its buffer), so without this bound a connection's
    // output to gRPC would hold all its calls' windows at once.
    const size_t room = kPendingCap - std::min(kPendingCap, pendingToGrpc());
    if (waiting > 0 && room == 0) {
        if (!call->waitsForRoom) {
            call->waitsForRoom = true;
            ++waitingForRoom_;
        }
        return NGHTTP2_ERR_DEFERRED;
    }
    const size_t n = std::min({length, waiting, room});
    if (n == waiting && call->clientEnded) {
        *flags |= NGHTTP2_DATA_FLAG_EOF;
    } else if (n == 0) {
        return NGHTTP2_ERR_DEFERRED;
    }
    // The bytes go from the call's buffer into the frame (sendRequest()).
    if (n > 0) *flags |= NGHTTP2_DATA_FLAG_NO_COPY;
    return ssize_t(n);
}

int MessageRelay::sendRequest(int32_t grpcId, const uint8_t* frameHeader, size_t length) {
    RelayCall* call = byGrpc(grpcId);
    if (call == nullptr || call->up.ready() < length) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    size_t client = 0;
    if (!goneAway_ && !grpcClosed_) {
        if (toGrpcOff == toGrpc.size()) {
            toGrpc.clear();
            toGrpcOff = 0;
        }
        toGrpc.append(reinterpret_cast<const char*>(frameHeader), 9);
        client = call->up.take(length, toGrpc);
    } else {
        std::string dropped;
        client = call->up.take(length, dropped);
    }
    handedOn(*call, client);
    return 0;
}

void RelayCall::dropTaken(std::string& buf, size_t& off) {
    constexpr size_t kKept = size_t(64) << 10;
    if (off == buf.size()) {
        if (buf.capacity() > kKept) {
            std::string().swap(buf);
        } else {
            buf.clear();
        }
        off = 0;
    } else if (off >= kKept && off >= buf.size() - off) {
        buf.erase(0, off);
        off = 0;
    }
}

void MessageRelay::progress(RelayCall& call, size_t bytes, Clock::time_point now) {
    const auto slack = now + std::chrono::milliseconds(stallMs_);
    const auto earned = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(double(bytes) / kMinBytesPerSecond));
    call.due = std::min(slack, call.due + earned);
}

bool MessageRelay::follow(RelayCall& call, const uint8_t* p, size_t n, bool ends, size_t& used) {
    const auto now = Clock::now();
    used = 0;
    for (size_t pos = 0; pos < n;) {
        if (call.remaining == 0) {
            if (call.prefixHave == 0) call.due = now + std::chrono::milliseconds(stallMs_);  // a message begins
            const size_t take = std::min(RelayCall::kPrefixBytes - call.prefixHave, n - pos);
            std::memcpy(call.prefix + call.prefixHave, p + pos, take);
            call.prefixHave += take;
            pos += take;
            used = pos;
            progress(call, take, now);
            if (call.prefixHave < RelayCall::kPrefixBytes) break;
            call.prefixHave = 0;
            const uint64_t declared = be32(call.prefix + 1);
            const bool compressed = call.prefix[0] != 0;
            // A plain message goes on as it came; a compressed one's prefix
            // and bytes are done with once expanded (its own prefix is made
            // here), so the client's window opens by them at once.
            if (compressed) {
                nghttp2_session_consume(client_, call.id, RelayCall::kPrefixBytes);
            } else {
                call.up.appendClient(call.prefix, RelayCall::kPrefixBytes);
            }
            if (!admit(call, declared, compressed)) return false;
            call.remaining = declared;
            ++call.messages;
            if (compressed) call.up.beginExpanded();
            if (declared == 0 && !messageEnds(call, ends && pos == n)) return false;
        } else {
            const size_t take = size_t(std::min<uint64_t>(call.remaining, n - pos));
            // The walk (and the expansion it follows) goes no further than
            // its method's bound and what its client's share of parsing
            // still pays for (chargeCost() then refuses it): a client whose
            // share is spent costs the relay thread little more. (Bytes the
            // walk passes without counting, an image's, need no new bound.)
            if (call.expansion || call.cost.quietAhead() < take) {
                call.cost.limit(std::min<uint64_t>(call.rule.objects,
                                                   call.parseTaken + uint64_t(parse_.left(call.client, now))));
            }
            if (call.expansion) {
                bool starved = false;
                const uint64_t before = call.expansion->expanded();
                const uint64_t expanded = call.expansion->feed(p + pos, take, call.rule.limit, inflation_,
                                                               call.client, starved, call.cost, &call.up);
                nghttp2_session_consume(client_, call.id, take);
                used = pos + take;
                turnExpanded_ += expanded - before;
                std::string reason;
                if (starved) {
                    reason = inflation_.refusal(call.path);
                } else if (expanded > call.rule.limit) {
                    reason = "The compressed request message to " + call.path + " expands past the " +
                             std::to_string(call.rule.limit) + " bytes " + call.path + " takes";
                }
                if (!reason.empty()) {
                    static sorv::RepeatedLog log("refusals of compressed request messages");
                    LOG_BOUNDED_FOR(WARNING, log, call.client)
                        << "Refused a request message from " << peer_ << ": " << reason;
                    refuse(call, kResourceExhausted, reason);
                    // Refusals of its expansion count as refused streams: a
                    // client that keeps sending what it must be refused is
                    // told to calm down.
                    countReset(&call, now);
                    return false;
                }
                if (call.expansion->broken()) {
                    refuseCompressed(call, "is not compressed as its grpc-encoding says");
                    return false;
                }
            } else {
                call.cost.feed(p + pos, take);
                call.up.appendClient(p + pos, take);
                used = pos + take;
            }
            call.remaining -= take;
            pos += take;
            progress(call, take, now);
            if (call.remaining == 0) call.cost.finish();
            if (!chargeCost(call, now)) return false;
            if (call.remaining == 0 && !messageEnds(call, ends && pos == n)) return false;
        }
    }
    return true;
}

bool MessageRelay::messageEnds(RelayCall& call, bool streamEnds) {
    if (call.expansion) {
        if (!call.expansion->ended() || call.expansion->broken()) {
            refuseCompressed(call, call.expansion->broken() ? "is not compressed as its grpc-encoding says"
                                                            : "ends before its compressed stream does");
            return false;
        }
        // gRPC may have it now: what it expanded to, with a prefix that
        // says so.
        call.up.endExpanded();
    }
    messageDone(call, streamEnds, call.up.appended());
    return true;
}

void MessageRelay::refuseCompressed(RelayCall& call, const std::string& fault) {
    const std::string reason = "The request message to " + call.path + " " + fault + " (" +
                               shownPath(call.encoding) + "): it cannot be expanded";
    static sorv::RepeatedLog log("refusals of compressed request messages that cannot be expanded");
    LOG_BOUNDED_FOR(WARNING, log, call.client) << "Refused a request message from " << peer_ << ": " << reason;
    refuse(call, kInternal, reason);
}

bool MessageRelay::admit(RelayCall& call, uint64_t declared, bool compressed) {
    if (declared > call.rule.limit) {
        // (Its line in the log counts against its client's share.)
        const sorv::RepeatedLog::Source who([&call]() { return call.client; });
        refuse(call, kResourceExhausted, requestTooLarge(declared, call.rule.limit, call.path).error_message());
        return false;
    }
    // A compressed message is followed as it expands (gRPC would expand it
    // whole, whatever its method), and charged more as it does
    // (chargeCost). The gate follows the encodings gRPC expands; one in any
    // other encoding is refused here, whatever gRPC would make of it.
    if (compressed && !MessageExpansion::follows(call.encoding)) {
        const std::string reason =
            "The request message to " + call.path + " is compressed" +
            (call.encoding.empty() ? std::string(" without a grpc-encoding") : " with " + shownPath(call.encoding)) +
            ": the agent takes gzip and deflate";
        static sorv::RepeatedLog log("refusals of request messages in an encoding the agent does not take");
        LOG_BOUNDED_FOR(WARNING, log, call.client) << "Refused a request message from " << peer_ << ": " << reason;
        refuse(call, kUnimplemented, reason);
        return false;
    }
    const uint64_t charge = declared;
    std::string reason;
    if (!budget_.charge(call.client, charge, reason)) {
        LOG_BOUNDED_FOR(WARNING, budgetRefusals(), call.client)
            << "Refused a request message to " << call.path << ": " << reason;
        refuse(call, kResourceExhausted, reason);
        return false;
    }
    call.charged += charge;
    call.current = charge;
    call.declared = declared;
    call.expansion = compressed ? std::make_unique<MessageExpansion>(call.encoding) : nullptr;
    call.cost.start(call.rule.type, call.rule.objects);
    call.parseTaken = 0;
    return true;
}

bool MessageRelay::chargeCost(RelayCall& call, Clock::time_point now) {
    const ParseCost& cost = call.cost;
    std::string reason;
    if (cost.objects() > call.rule.objects) {
        reason = "The request message to " + call.path + " would make gRPC build " + std::to_string(cost.objects()) +
                 " bytes of objects or more to parse it (" + std::to_string(cost.entries()) +
                 " field entries in its first " + std::to_string(cost.walked()) + " bytes), past the " +
                 std::to_string(call.rule.objects) + " bytes " + call.path + " takes";
        static sorv::RepeatedLog log("refusals of request messages that would cost too much to parse");
        LOG_BOUNDED_FOR(WARNING, log, call.client) << "Refused a request message from " << peer_ << ": " << reason;
        refuse(call, kResourceExhausted, reason);
        // As for an expansion past its bound: a client that keeps sending
        // what must be refused is told to calm down.
        countReset(&call, now);
        return false;
    }
    // What its parse would build is the client's work, taken from its
    // share as it is walked (a message refused later keeps it taken).
    if (cost.objects() > call.parseTaken) {
        if (!parse_.take(call.client, double(cost.objects() - call.parseTaken), now)) {
            reason = parse_.refusal(call.path);
            static sorv::RepeatedLog log("refusals of request messages past their client's share of parsing");
            LOG_BOUNDED_FOR(WARNING, log, call.client) << "Refused a request message from " << peer_ << ": " << reason;
            refuse(call, kResourceExhausted, reason);
            countReset(&call, now);
            return false;
        }
        call.parseTaken = cost.objects();
    }
    const uint64_t expanded = call.expansion ? call.expansion->expanded() : 0;
    const uint64_t takes = std::max({call.declared, expanded, cost.builds()});
    if (takes <= call.current) return true;
    if (!budget_.charge(call.client, takes - call.current, reason)) {
        LOG_BOUNDED_FOR(WARNING, budgetRefusals(), call.client)
            << "Refused a request message to " << call.path << ": " << reason;
        refuse(call, kResourceExhausted, reason);
        return false;
    }
    call.charged += takes - call.current;
    call.current = takes;
    return true;
}

void MessageRelay::messageDone(RelayCall& call, bool streamEnds, uint64_t endOffset) {
    // A streamed method's message is held for its handler once gRPC has
    // taken it (HeldMessages; each one, so that the handler's word on each
    // message it lets go finds its own); one that ends the stream, or the
    // one request of a method that takes one, stays charged here until the
    // call ends.
    if (call.rule.streamed && !streamEnds) {
        call.releases.emplace_back(endOffset, call.current);
        if (endOffset <= call.up.taken()) handedOn(call, 0);
    } else {
        call.wholeAt = endOffset;
    }
    call.current = 0;
    call.expansion.reset();
}

// ---- ends -----------------------------------------------------------------------

void MessageRelay::refuse(RelayCall& call, int status, const std::string& reason) {
    if (call.refused) return;
    call.refused = true;
    detach(call);
    HeaderList final;
    if (!call.responded) {
        final.emplace_back(":status", "200");
        final.emplace_back("content-type", "application/grpc");
    }
    final.emplace_back("grpc-status", std::to_string(status));
    final.emplace_back("grpc-message", RelayCallbacks::percentEncoded(reason));
    call.resetAfter = !call.clientEnded;
    call.resetCode = NGHTTP2_NO_ERROR;
    if (call.answering) {
        // After the response headers already sent, once its provider runs.
        call.trailers = std::move(final);
        call.trailersDue = true;
        nghttp2_session_resume_data(client_, call.id);
        return;
    }
    call.responded = true;
    call.ended = true;
    RelayCallbacks::submit(client_, call.id, final, nullptr);
}

void MessageRelay::countReset(RelayCall* call, Clock::time_point now) {
    if (call != nullptr) {
        if (call->resetCounted) return;
        call->resetCounted = true;
    }
    if (goneAway_) return;
    std::string reason;
    const bool connection = guard_.reset(now, reason);
    const bool client = resets_.take(peerClient_, now);
    if (!connection) {
        calm(reason);
    } else if (!client) {
        calm(ResetShare::refusal(peerClient_));
    }
}

void MessageRelay::resetCall(RelayCall& call, uint32_t code) {
    call.refused = true;
    call.ended = true;
    detach(call);
    nghttp2_submit_rst_stream(client_, NGHTTP2_FLAG_NONE, call.id, code);
}

void MessageRelay::detach(RelayCall& call) {
    if (call.grpcId >= 0 && byGrpcId_.erase(call.grpcId) > 0 && !call.grpcEnded && !grpcClosed_) {
        nghttp2_submit_rst_stream(grpc_, NGHTTP2_FLAG_NONE, call.grpcId, NGHTTP2_CANCEL);
    }
    // What gRPC sent and the client will not take: gRPC's window back
    // (fitAnswerWindow()).
    answersHeld_ -= call.waiting();
    std::string().swap(call.down);
    call.downOff = 0;
    // What the client sent and gRPC will not take (a message's prefix
    // under way included): the client's window back.
    const size_t unsent = call.up.clear() + call.prefixHave;
    call.prefixHave = 0;
    if (unsent > 0) nghttp2_session_consume(client_, call.id, unsent);
    call.releases.clear();
    call.expansion.reset();
    release(call);
}

void MessageRelay::release(RelayCall& call) {
    if (call.counted && call.grpcSeen && !call.grpcEnded) {
        // Cancelled in gRPC now (its client reset it, the gate refused it,
        // or the connection ends). A handler of it that runs may still hold
        // what it parsed, and its thread: the messages held for it and a
        // message charged here that gRPC has whole stay charged, and the
        // call counts against its client's share, until that handler ends.
        // When none runs, gRPC drops the call (a handler that begins later
        // returns at once): everything comes back now. A message gRPC has
        // only part of is not parsed: its charge comes back now in any case.
        const uint64_t kept = call.wholeAt > 0 && call.up.taken() >= call.wholeAt ? call.charged : 0;
        budget_.release(call.client, call.charged - kept);
        held_.cancelled(call.token, call.client, kept);
        if (!callShare_.cancel(call.token)) held_.ended(call.token);
    } else {
        // gRPC has ended it, or never saw it (nghttp2 drops HEADERS that
        // have not gone out).
        budget_.release(call.client, call.charged);
        if (call.handedOnHeld) held_.ended(call.token);
        if (call.counted) callShare_.give(call.token);
    }
    call.counted = false;
    call.token = 0;
    call.charged = 0;
    call.current = 0;
}

void MessageRelay::releaseAll() {
    for (auto& entry : calls_) release(*entry.second);
    answers_.give(peerClient_, answerGrant_);
    answerGrant_ = 0;
}

void MessageRelay::clientStreamClosed(int32_t id) {
    RelayCall* call = find(id);
    if (call == nullptr) return;
    closed_.emplace_back(id, call->refused);
    if (closed_.size() > kClosedKept) closed_.pop_front();
    erase(id);
}

void MessageRelay::erase(int32_t id) {
    const auto it = calls_.find(id);
    if (it == calls_.end()) return;
    RelayCall& call = *it->second;
    if (call.grpcEnded) maxEndedClient_ = std::max(maxEndedClient_, id);
    if (call.waitsForRoom) --waitingForRoom_;
    detach(call);
    calls_.erase(it);
}

void MessageRelay::endConnection(uint32_t code, const std::string& reason) {
    if (goneAway_) return;
    static sorv::RepeatedLog log("connections ended for a flood or an error of HTTP/2");
    LOG_BOUNDED_FOR(WARNING, log, peerClient_)
        << "Ended a connection from " << peer_ << " (GOAWAY " << RelayCallbacks::errorName(code) << "): " << reason;
    goneAway_ = true;
    nghttp2_submit_goaway(client_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(client_), code,
                          reinterpret_cast<const uint8_t*>(reason.data()), reason.size());
    // Nothing more goes to gRPC, which the gate closes: every call there is
    // cancelled.
    for (auto& entry : calls_) detach(*entry.second);
}

RelayCall* MessageRelay::find(int32_t id) {
    const auto it = calls_.find(id);
    return it == calls_.end() ? nullptr : it->second.get();
}

RelayCall* MessageRelay::byGrpc(int32_t grpcId) {
    const auto it = byGrpcId_.find(grpcId);
    return it == byGrpcId_.end() ? nullptr : find(it->second);
}

// ---- the periodic check -------------------------------------------------------------

void MessageRelay::tick(Clock::time_point now) {
    if (goneAway_ || broken_) return;
    const auto stall = std::chrono::milliseconds(stallMs_);
    if (inBlock_ && now - blockStarted_ > stall) {
        calm("a header block was not whole within " + ms(stallMs_) + " (-connection_idle_ms)");
        return;
    }
    std::vector<std::pair<int32_t, std::string>> stalled;
    std::vector<int32_t> unmoved;
    const bool connectionOpen = nghttp2_session_get_local_window_size(client_) > 0 && !grpcFull();
    for (auto& entry : calls_) {
        RelayCall& call = *entry.second;
        if (call.refused) continue;
        // Its answer waits for the client's windows and has not moved.
        const bool answerWaits = call.waiting() > 0 || (call.trailersDue && !call.ended);
        if (answerWaits && now - call.movedAt > stall) {
            unmoved.push_back(call.id);
            continue;
        }
        // A call waits for its client while it is held back for its
        // message, or while a message is under way; not while flow control
        // keeps the client from sending. (An ImageInfer call between its
        // messages is its handler's to end: -idle_ms.)
        const bool waiting = !call.clientEnded && !call.grpcEnded &&
                             (call.grpcId < 0 || call.prefixHave > 0 || call.remaining > 0);
        if (!waiting) continue;
        if (!connectionOpen || nghttp2_session_get_stream_local_window_size(client_, call.id) <= 0) {
            call.due = std::max(call.due, now + stall);
            continue;
        }
        if (now <= call.due) continue;
        const auto age = std::chrono::duration_cast<std::chrono::milliseconds>(now - call.opened).count();
        std::string reason;
        if (call.messages == 0 && call.prefixHave == 0) {
            reason = "The call to " + call.path + " sent no request message within " + ms(age) +
                     " (-connection_idle_ms " + std::to_string(stallMs_) + ")";
        } else {
            reason = "The request message of " + std::to_string(call.declared) + " bytes to " + call.path +
                     " arrived slower than " + std::to_string(int(kMinBytesPerSecond)) + " bytes a second (" +
                     std::to_string(call.declared - call.remaining) +
                     " received; a message may lag by -connection_idle_ms " + std::to_string(stallMs_) + ")";
        }
        stalled.emplace_back(call.id, reason);
    }
    for (auto& entry : stalled) {
        RelayCall* call = find(entry.first);
        if (call == nullptr) continue;
        static sorv::RepeatedLog log("refusals of stalled calls");
        LOG_BOUNDED_FOR(WARNING, log, call->client) << "Refused a stalled call from " << peer_ << ": " << entry.second;
        refuse(*call, kResourceExhausted, entry.second);
    }
    for (const int32_t id : unmoved) {
        RelayCall* call = find(id);
        if (call == nullptr) continue;
        static sorv::RepeatedLog log("streams reset for answers their client gave no flow-control window");
        LOG_BOUNDED_FOR(WARNING, log, call->client)
            << "Reset the call to " << call->path << " from " << peer_
            << " (RST_STREAM ENHANCE_YOUR_CALM): its client opened no flow-control window for the " << call->waiting()
            << " bytes of answers waiting on it within " << ms(stallMs_) << " (-connection_idle_ms)";
        resetCall(*call, NGHTTP2_ENHANCE_YOUR_CALM);
    }
    // Connections of this client that have ended may have given back some
    // of its share.
    flush();
}

}  // namespace agent
}  // namespace quor
