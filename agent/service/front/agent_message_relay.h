// One connection through the message gate (front/agent_message_gate.h): a
// terminating HTTP/2 proxy between the client and gRPC. Toward the client
// it is an nghttp2 server session, toward gRPC (on the socket pair) an
// nghttp2 client session; each request is copied stream by stream from the
// one to the other and each answer back, so each side's HTTP/2 (frames,
// HPACK, settings and their acknowledgements, flow control, protocol
// errors) is nghttp2's, and the relay is the policy around it. It does no
// I/O: the gate hands it the bytes it reads and writes what it leaves in
// toClient and toGrpc.
//
// The policy:
//   - Headers are checked as they are decoded: a request whose gRPC fields
//     repeat (grpc-encoding, grpc-timeout, content-type, te; pseudo-header
//     fields nghttp2 refuses itself) or whose grpc-encoding is a list is
//     refused before gRPC sees it, so that the gate and gRPC judge one
//     request.
//   - A call to a method that takes one request message reaches gRPC only
//     once that message has begun and been admitted, so a call refused
//     before (too large, over the budget or its client's share, no message
//     within the stall time) never reaches gRPC. ImageInfer calls go on at
//     once (their handler reads many messages).
//   - Each message is charged to the budget (front/agent_message_budget.h)
//     from its declared length as it begins, and then, as its bytes arrive,
//     what it takes if that is more: what a compressed one expands to
//     (followed as it arrives, front/agent_message_expansion.h, within its
//     client's share of the gate's inflation, front/agent_inflation_share.h)
//     and what gRPC's parse of it would build (limits/agent_request_cost.h,
//     walked from its bytes, or a compressed one's as they expand). One
//     whose parse would build more objects than its method takes, or whose
//     charge its client's share cannot take, is refused before its last
//     byte goes on, so gRPC never parses it. What a client's messages would
//     build is also taken from its share of the agent's parsing
//     (ParseShare, front/agent_client_rates.h) as it is walked: one whose
//     client has none left is refused too. A compressed message in an
//     encoding the gate does not follow is refused. The charge stays while
//     the agent may hold what the message parses into: a method's only
//     request until the call has ended; a streamed method's message until
//     its handler has let go of it (front/agent_held_messages.h), each call
//     named to gRPC by a token of the gate's; a call the gate cancels in
//     gRPC until its handler has ended.
//   - A call held back is refused when its message does not begin within
//     the stall time, and any call whose message arrives slower than
//     kMinBytesPerSecond (with the stall time's worth of slack) while the
//     client may send.
//   - Flow control is each side's own. The client may send kRequestWindow
//     ahead on a stream; its DATA is consumed (its window opened again)
//     only as gRPC's stream takes it. gRPC may send kAnswerWindow ahead on
//     a stream (a small call's whole answer: its thread is freed at once
//     whatever the client's windows), and on the connection HTTP/2's first
//     window past what waits here (up to kMaxStreams windows), so one
//     stream that does not move cannot hold up the others; its answers are
//     consumed only as the client's stream takes them. So what waits in the
//     relay is at most a window a stream.
//   - A stream whose answers wait and do not move for the stall time is
//     reset alone: RST_STREAM to the client, cancelled toward gRPC.
//   - The flood bounds of front/agent_flood_guard.h, and nghttp2's own
//     (acknowledgements waiting, SETTINGS entries, CONTINUATION frames,
//     the rate of RST_STREAM); past ours the connection is told GOAWAY
//     ENHANCE_YOUR_CALM with the reason, and ends. Every stream that ends
//     by a reset counts against the connection's bound on resets and its
//     client's (ResetShare, front/agent_client_rates.h), whoever sends the reset: the
//     client, the relay, gRPC, or nghttp2 for the client's fault (a window
//     past 2^31-1, trailers that do not end the stream).
//   - Each call handed to gRPC holds one of its client's share of gRPC's
//     call threads (front/agent_call_share.h) until gRPC ends it; one past
//     the share is refused.
//   - A refused call gets one final answer: the gRPC status with the reason
//     (trailers-only, or trailers after response headers already sent),
//     then RST_STREAM when the client has not ended its side; nothing of
//     gRPC's on that stream reaches the client after.
//   - The client may half-close its side (a FIN): every call's request ends
//     there, their answers are delivered, then the connection ends.
//
// Not thread-safe: one relay thread uses it; the shares (RelayShares) are
// shared by the relays of that thread.
#pragma once

#include <nghttp2/nghttp2.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "front/agent_answer_share.h"
#include "front/agent_call_share.h"
#include "front/agent_client_rates.h"
#include "front/agent_flood_guard.h"
#include "front/agent_held_messages.h"
#include "front/agent_message_budget.h"
#include "front/agent_message_expansion.h"
#include "front/agent_request_bytes.h"
#include "limits/agent_calls.h"
#include "limits/agent_request_cost.h"

namespace quor {
namespace agent {

using HeaderField = std::pair<std::string, std::string>;
using HeaderList = std::vector<HeaderField>;

// A call as the relay follows it.
struct RelayCall {
    using Clock = std::chrono::steady_clock;
    static constexpr size_t kPrefixBytes = 5;  // gRPC's: a flag, then the length

    int32_t id = 0;       // the client's stream
    int32_t grpcId = -1;  // gRPC's stream; -1 while held back
    std::string path;     // as refusals and the log show it
    RequestRule rule;  // its method's (until :path comes, one the agent does not serve)
    std::string client;    // whose shares it is charged to
    std::string encoding;  // grpc-encoding
    HeaderList headers;    // the request's, until it goes to gRPC
    std::string fault;     // why its header block is refused, if it is
    size_t headerBytes = 0;
    bool trailersIn = false;  // the client's trailers are being read
    bool refused = false;     // the relay has given the client its final answer

    // The request: bytes for gRPC not yet taken, message by message (a
    // compressed one as expanded here); offsets below are in what gRPC
    // receives (up.appended(), up.taken()).
    RequestBytes up;
    std::deque<std::pair<uint64_t, uint64_t>> releases;  // (end offset, charge) given back once taken
    bool clientEnded = false;
    bool waitsForRoom = false;  // its bytes wait for the relay's output to gRPC to drain
    uint8_t prefix[kPrefixBytes] = {};
    size_t prefixHave = 0;
    uint64_t remaining = 0;  // bytes of the message in progress still to come
    uint64_t declared = 0;   // its declared length
    uint64_t current = 0;    // what it is charged
    uint64_t charged = 0;    // budget held by this call
    uint64_t messages = 0;   // messages begun
    std::unique_ptr<MessageExpansion> expansion;  // of a compressed message in progress
    ParseCost cost;                               // of the message in progress
    uint64_t parseTaken = 0;  // of its objects, taken from its client's ParseShare
    uint64_t wholeAt = 0;     // where the last message charged here until the call ends ends (0: none)
    bool handedOnHeld = false;  // messages of it have been handed to HeldMessages
    uint64_t token = 0;       // gRPC's name for it (HeldMessages); 0 until it goes there, and once it is let go
    Clock::time_point opened;
    Clock::time_point due;  // its message is refused if it has not come on by then

    // The answer: gRPC's bytes not yet taken by the client, and how it ends.
    std::string down;
    size_t downOff = 0;
    bool responded = false;      // response headers are out (or queued) to the client
    bool answering = false;      // its data provider is attached toward the client
    HeaderList trailers;         // gRPC's, or the relay's refusal, to follow the data
    bool trailersDue = false;
    bool ended = false;          // the last of its answer is queued for the client
    bool finalSent = false;      // and has been sent
    bool trailersQueued = false; // its trailers follow its last DATA
    // RST_STREAM to the client once the last of its answer has been sent
    // (nghttp2 sends nothing more of a stream once a reset is queued).
    uint32_t resetCode = 0;
    bool resetAfter = false;
    bool grpcEnded = false;      // gRPC has ended the call (its trailers, or its RST_STREAM)
    bool counted = false;        // it holds one of its client's call threads
    bool grpcSeen = false;       // its request's HEADERS have gone to gRPC
    bool resetCounted = false;   // it has counted as a stream ended by a reset
    Clock::time_point movedAt;   // its answer last moved toward the client

    size_t waiting() const { return down.size() - downOff; }
    // Drops what has been taken from the front of `buf` (before `off`) once
    // it is half of it or more, so that a buffer that is appended to while
    // it is taken from, and never empties, holds at most about twice what
    // waits in it.
    static void dropTaken(std::string& buf, size_t& off);
};

// What the relays of the gate share: the budget of messages in flight and
// each client's shares, and what each method takes.
struct RelayShares {
    MessageBudget& budget;
    CallShare& calls;
    InflationShare& inflation;
    ParseShare& parse;
    AnswerShare& answers;
    ResetShare& resets;
    HeldMessages& held;
    RequestRule (*rules)(const std::string& path) = requestRule;

    // What gRPC's threads tell of the handler of the call the gate named
    // `token` (front/agent_call_share.h): it begins (false: the call is
    // over for the gate, and the handler is not to run), it has ended (a
    // call the gate cancelled counts no more, and what it held comes back).
    bool handlerBegan(uint64_t token) const { return calls.handlerBegan(token); }
    void handlerEnded(uint64_t token) const {
        if (calls.handlerEnded(token)) held.ended(token);
    }
};

class MessageRelay {
public:
    using Clock = std::chrono::steady_clock;
    // A message must arrive at this rate at least (on average since it
    // began, with the stall time's worth of slack), while its sender may send.
    static constexpr double kMinBytesPerSecond = 64 * 1024;
    // What the relay lets wait in each side's output before it stops
    // working on what it has read (the sessions keep the rest).
    static constexpr size_t kPendingCap = size_t(256) << 10;
    // Bytes of the client's worked on in one turn (see heldBack()), in
    // pieces of kBytesPerPiece: what each piece makes the relay send the
    // client goes out before the next (a refused call's answer ends its
    // stream, which then counts no more against the streams a connection
    // may have open).
    static constexpr size_t kBytesPerTurn = size_t(256) << 10;
    static constexpr size_t kBytesPerPiece = size_t(2) << 10;
    // A turn also ends once the compressed messages in it have been
    // expanded this far (a piece expands to about 2 MiB at most: gzip and
    // deflate expand at most about 1032 times).
    static constexpr uint64_t kExpandedPerTurn = uint64_t(1) << 20;
    // Flow-control windows the relay gives: the client on each stream
    // (requests) and on the connection; gRPC on each stream (answers) and
    // on the connection at most. Each request window is charged to the
    // budget as the messages in it are; each answer window is the most that
    // waits here for one stream. The connection's answer window is HTTP/2's
    // first window and what waits here (fitAnswerWindow()): past the first
    // window it is taken from its client's AnswerShare as answers wait, as
    // far as the share has some left, and given back as they go on.
    static constexpr int32_t kRequestWindow = 4 << 20;
    static constexpr int32_t kRequestConnectionWindow = int32_t(FloodGuard::kMaxStreams) * kRequestWindow;
    static constexpr int32_t kAnswerWindow = 64 << 10;
    static constexpr int32_t kAnswerConnectionWindow = int32_t(FloodGuard::kMaxStreams) * kAnswerWindow;
    // gRPC's connection window is opened in pieces of at least this much.
    static constexpr int32_t kAnswerWindowPiece = 16 << 10;

    // `peer`: the client's address without its port (what its shares are
    // keyed by, limits/agent_client.h, and how the log names it). `calls`:
    // every client's calls in gRPC. `stallMs`: -connection_idle_ms.
    MessageRelay(const RelayShares& shares, std::string peer, int stallMs);
    ~MessageRelay();
    MessageRelay(const MessageRelay&) = delete;
    MessageRelay& operator=(const MessageRelay&) = delete;

    // False when its sessions cannot be made.
    bool init();

    // Bytes read from the client; false ends the connection at once (it
    // does not speak HTTP/2). At most kBytesPerTurn are worked on now, the
    // rest on resume().
    bool fromClient(const uint8_t* data, size_t size);
    // Bytes read from the client, kept to be worked on at the connection's
    // next turn (resume()).
    void hold(const uint8_t* data, size_t size);
    // Works on what fromClient() or hold() left for later.
    bool resume();
    // Bytes read from gRPC.
    void fromGrpc(const uint8_t* data, size_t size);
    // gRPC has closed its side: calls it has not answered are reset, and
    // the client is told GOAWAY.
    void grpcClosed();
    // The client has closed its side (it may still read).
    void clientClosed();
    // Sends the client a PING: a client that has closed its socket answers
    // it with a reset, which ends the connection and its calls at once.
    void probeClient();
    // The periodic check: stalled calls, header blocks, answers that do
    // not move.
    void tick(Clock::time_point now);
    // Gives back everything the connection holds of the shares (it has
    // closed).
    void releaseAll();
    // The most of gRPC's answers the connection may hold now (what gRPC may
    // send it past what the client has taken): HTTP/2's first window and
    // what it has of its client's AnswerShare.
    uint64_t answerWindow() const { return AnswerShare::kFirstWindow + answerGrant_; }

    // Whether the gate should read from the client now.
    bool wantsClientBytes() const;
    // Bytes read from the client wait to be worked on (resume()).
    bool heldBack() const { return inOff_ < in_.size(); }
    size_t unparsed() const { return in_.size() - inOff_; }
    // Everything is said: once toClient is written the connection is to be
    // closed (the relay has ended it, nghttp2 has for a protocol error, or
    // its client half-closed and every call is answered).
    bool finished() const;
    // The relay or nghttp2 has ended the connection with GOAWAY: nothing
    // more goes to gRPC.
    bool goneAway() const { return goneAway_; }

    size_t pendingToGrpc() const { return toGrpc.size() - toGrpcOff; }
    // gRPC has all it may be given for now: its output is at the cap, or
    // calls' bytes wait for room there (the relay works on no more of the
    // client's meanwhile); and gRPC has taken everything ready for it.
    bool grpcFull() const { return pendingToGrpc() >= kPendingCap || waitingForRoom_ > 0; }
    bool grpcDrained() const { return pendingToGrpc() == 0 && waitingForRoom_ == 0; }
    size_t pendingToClient() const { return toClient.size() - toClientOff; }
    // Bytes of gRPC's answers that wait for the client's windows.
    size_t answersHeld() const { return size_t(answersHeld_); }
    size_t openStreams() const { return calls_.size(); }

    // What waits to be written to each side, from the offset on.
    std::string toGrpc;
    size_t toGrpcOff = 0;
    std::string toClient;
    size_t toClientOff = 0;

private:
    friend struct RelayCallbacks;
    friend struct RelaySide;

public:
    // Pulls what the sessions have to send into toClient and toGrpc, while
    // each holds less than kPendingCap (the gate calls it once it has
    // written some).
    void flush();

private:
    // Works on at most `most` of what waits in in_, or of `size` bytes at
    // `data` (`used`: how many); false when the client does not speak
    // HTTP/2.
    bool work(size_t most);
    bool work(const uint8_t* data, size_t size, size_t most, size_t& used);
    bool pullClient();
    bool pullGrpc();

    // The client's side.
    void onRequestHeader(RelayCall& call, const std::string& name, const std::string& value);
    void onRequest(RelayCall& call, bool endStream);
    void onRequestData(RelayCall& call, const uint8_t* data, size_t size);
    void onRequestEnd(RelayCall& call);
    // Hands the call to gRPC; false when it is refused instead (its client
    // has its share of the call threads in progress).
    bool forward(RelayCall& call);
    // Follows `n` message bytes at `p` (`ends`: the last the client sends on
    // it), putting them in the call's request for gRPC (a compressed
    // message's as they expand); false after refusing the call. `used`:
    // the bytes it kept there, consumed, or holds as a prefix under way
    // (the rest are the caller's to consume).
    bool follow(RelayCall& call, const uint8_t* p, size_t n, bool ends, size_t& used);
    bool admit(RelayCall& call, uint64_t declared, bool compressed);
    // The message in progress has all its bytes; false after refusing the
    // call (a compressed one that is not a whole stream of its encoding).
    bool messageEnds(RelayCall& call, bool streamEnds);
    // Refuses the call for its compressed message, which `fault`.
    void refuseCompressed(RelayCall& call, const std::string& fault);
    // Charges the message in progress what it takes so far (its bytes, what
    // they expand to, what its parse builds); false after refusing the call
    // (its parse would build too much, or its client's share is spent).
    bool chargeCost(RelayCall& call, Clock::time_point now);
    // The message in progress has arrived whole, up to offset `endOffset`
    // of what gRPC receives (`streamEnds`: with the client's last bytes).
    void messageDone(RelayCall& call, bool streamEnds, uint64_t endOffset);
    void progress(RelayCall& call, size_t bytes, Clock::time_point now);
    // gRPC has taken more of the call's request, `client` bytes of it the
    // client's own (their window opens again).
    void handedOn(RelayCall& call, size_t client);
    // The request's data provider toward gRPC: how many bytes the next DATA
    // frame takes, which sendRequest() then writes (frame header first).
    ssize_t readRequest(int32_t grpcId, size_t length, uint32_t* flags);
    int sendRequest(int32_t grpcId, const uint8_t* frameHeader, size_t length);
    void clientStreamClosed(int32_t id);

    // gRPC's side.
    void onAnswerHeader(RelayCall& call, const std::string& name, const std::string& value);
    void onAnswerHeaders(RelayCall& call, bool endStream, bool trailers);
    void onAnswerData(int32_t grpcId, const uint8_t* data, size_t size);
    void grpcStreamClosed(int32_t grpcId, uint32_t code);
    // gRPC has ended the call without trailers (`code`: its RST_STREAM's):
    // after what waits, the client's stream is reset so too.
    void onGrpcReset(RelayCall& call, uint32_t code);
    void onGrpcGoaway(int32_t lastStream, uint32_t code);
    // Attaches the call's answer to its client stream (response headers
    // and a data provider) or wakes the provider.
    void answer(RelayCall& call);
    ssize_t readAnswer(int32_t id, uint8_t* buf, size_t length, uint32_t* flags);
    // The last frame of the call's answer has gone to the client
    // (`endStream`: it ended the stream).
    void answered(RelayCall& call, bool endStream);

    // Ends the call with gRPC status `status` and `reason` (logged by the
    // caller): gRPC is told RST_STREAM CANCEL if it has the call; the
    // client gets one final answer.
    void refuse(RelayCall& call, int status, const std::string& reason);
    // Resets the client's stream with `code`, and gRPC's.
    void resetCall(RelayCall& call, uint32_t code);
    // A stream has ended by a reset, or been refused as one is (`call`,
    // counted once; none for a stream nghttp2 refused before the relay had
    // it): it counts against the connection's bound and its client's, and
    // past either the connection is told to calm down.
    void countReset(RelayCall* call, Clock::time_point now);
    // Ends the connection: GOAWAY ENHANCE_YOUR_CALM with `reason`.
    void calm(const std::string& reason) { endConnection(NGHTTP2_ENHANCE_YOUR_CALM, reason); }
    // Ends the connection: GOAWAY with `code` and `reason`, logged.
    void endConnection(uint32_t code, const std::string& reason);
    // Lets gRPC go: the client's stream is done with; gRPC's is reset if
    // it is still open. Gives back the call's charges.
    void detach(RelayCall& call);
    void release(RelayCall& call);
    // Fits gRPC's connection window for answers to what waits here: it may
    // send HTTP/2's first window past the answers that wait, up to
    // kAnswerConnectionWindow, what waits being taken from the client's
    // AnswerShare as far as it allows and given back as it goes on. What
    // the client has taken goes back to gRPC's window here.
    void fitAnswerWindow();
    void erase(int32_t id);
    RelayCall* find(int32_t id);
    RelayCall* byGrpc(int32_t grpcId);

    MessageBudget& budget_;
    CallShare& callShare_;
    InflationShare& inflation_;
    ParseShare& parse_;
    AnswerShare& answers_;
    ResetShare& resets_;
    HeldMessages& held_;
    RequestRule (*const rules_)(const std::string& path);
    const std::string peer_;
    const std::string peerClient_;  // the client at peer_, without a token
    const int stallMs_;
    FloodGuard guard_;

    nghttp2_session* client_ = nullptr;  // toward the client: a server session
    nghttp2_session* grpc_ = nullptr;    // toward gRPC: a client session

    std::string in_;  // bytes read from the client and not yet worked on
    size_t inOff_ = 0;
    uint64_t turnExpanded_ = 0;  // bytes expanded in this turn
    uint64_t answerGrant_ = 0;   // of answers_, gRPC's connection window past kFirstWindow
    uint64_t answersHeld_ = 0;   // bytes of gRPC's answers waiting here for the client (every call's waiting())
    bool clientClosed_ = false;
    bool goneAway_ = false;    // a GOAWAY ending the connection is queued or out
    bool goawayOut_ = false;   // it is out: nothing more goes to the client
    bool broken_ = false;      // a session failed: the connection ends at once
    bool grpcGoneAway_ = false;
    int relayedGoaways_ = 0;   // GOAWAYs of gRPC's passed on and not yet sent: they end nothing
    bool grpcClosed_ = false;
    bool inBlock_ = false;  // a client's header block is open
    size_t blockBytes_ = 0;
    Clock::time_point blockStarted_;
    int32_t lastClientStream_ = 0;
    std::map<int32_t, std::unique_ptr<RelayCall>> calls_;  // by the client's stream
    size_t waitingForRoom_ = 0;                             // calls with waitsForRoom
    std::unordered_map<int32_t, int32_t> byGrpcId_;         // gRPC's stream -> the client's
    std::string lastError_;  // nghttp2's last word on a protocol error of the client's
    // Client streams lately closed, and whether the relay reset them: a
    // HEADERS frame on a stream id below the newest is a connection error
    // (RFC 9113 5.1, 5.1.1) unless the relay reset that stream (frames may
    // still be on their way), which nghttp2 cannot tell (it ignores such
    // a frame unless it still keeps the stream).
    std::deque<std::pair<int32_t, bool>> closed_;
    int32_t maxEndedClient_ = 0;  // the newest client stream gRPC finished
};

}  // namespace agent
}  // namespace quor
