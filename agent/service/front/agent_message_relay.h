// One connection's HTTP/2 as the message gate (front/agent_message_gate.h)
// relays it between the client and gRPC: the bytes each way pass through
// here, and the relay charges, refuses and answers calls from what it reads
// in them. It does no I/O; the gate reads into it and writes what it leaves
// in toGrpc and toClient.
//
// What it keeps of HTTP/2 (RFC 9113):
//   - HPACK ends here on both sides (front/agent_header_block.h): every
//     block is decoded and what passes is encoded again, so the relay may
//     hold a call back or drop it, and its own blocks are valid under the
//     client's settings.
//   - Streams are numbered anew towards gRPC, in the order the relay hands
//     them on. A call to a method that takes one request message reaches
//     gRPC only once that message has begun and been admitted, so a call
//     refused before (too large, over the budget or the client's share, no
//     message within the stall time) never reaches gRPC. ImageInfer calls
//     go on at once (their handler reads many messages).
//   - Each message is charged from its declared length as it begins
//     (front/agent_message_budget.h), a compressed one what its method may
//     receive, while its expansion is followed as it passes
//     (front/agent_message_expansion.h). The charge is given back once the
//     message has reached gRPC whole, or, for a method's only request, once
//     the call has ended.
//   - A call held back is refused when its message does not begin within
//     the stall time, and any call when a message arrives slower than
//     kMinBytesPerSecond (with the stall time's worth of slack), while the
//     client may send.
//   - The flood bounds of front/agent_flood_guard.h: streams at once, the
//     rate of resets and opens, the size and time of a header block, PING
//     and SETTINGS frames, frames that carry nothing; past them the
//     connection is told GOAWAY ENHANCE_YOUR_CALM and ends. The relay
//     answers PINGs itself (gRPC never sees them), and gRPC sees a client's
//     acknowledgement only of a PING of its own.
//   - gRPC's answers never wait for the client's flow-control windows
//     inside gRPC, where they would hold gRPC's call threads: gRPC is told
//     the client's windows plus kAnswerHeadroom a stream and
//     kConnectionHeadroom the connection, and what the client's windows do
//     not let out yet waits here (answersHeld()) until they do. A
//     connection whose client opens no window for what waits within the
//     stall time is told GOAWAY ENHANCE_YOUR_CALM and ends. A
//     WINDOW_UPDATE that takes a window past 2^31-1 ends the connection
//     with FLOW_CONTROL_ERROR (RFC 9113).
//   - Each call handed to gRPC holds one of its client's share of gRPC's
//     call threads (front/agent_call_share.h) until gRPC ends it; one past
//     the share is refused.
//   - A refused call gets one final answer: RESOURCE_EXHAUSTED with the
//     reason (trailers-only), then RST_STREAM when the client has not ended
//     its side; nothing of gRPC's on that stream reaches the client after.
//   - Its client may half-close its side: calls still to be answered are
//     answered, then the connection ends (gRPC is not told, as it would end
//     the connection at once).
//
// Not thread-safe: one relay thread uses it; the budget may be shared by
// the relays of that thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "front/agent_call_share.h"
#include "front/agent_flood_guard.h"
#include "front/agent_h2_frame.h"
#include "front/agent_header_block.h"
#include "front/agent_message_budget.h"
#include "front/agent_message_expansion.h"
#include "limits/agent_calls.h"

namespace quor {
namespace agent {

// Something of gRPC's for the client that waits for the client's
// flow-control window, in the order gRPC sent it: message bytes (DATA), a
// header block, or gRPC's reset of the stream.
struct HeldAnswer {
    enum Kind { kData, kBlock, kReset } kind;
    std::string data;  // kData: what is still to go
    HeaderList block;  // kBlock
    bool endStream = false;
    uint32_t code = 0;  // kReset
};

// A call as the relay follows it, by the client's stream number.
struct RelayStream {
    using Clock = std::chrono::steady_clock;
    static constexpr size_t kPrefixBytes = 5;  // gRPC's: a flag, then the length

    uint32_t grpcId = 0;  // its number towards gRPC; 0 while held back
    std::string path;
    RequestRule rule{kMaxSmallRequestBytes, false};
    std::string client;    // whose share it is charged to
    std::string encoding;  // grpc-encoding
    HeaderList headers;    // its header block while held back
    std::string heldData;  // message bytes that came while held back
    bool clientEnded = false;
    bool serverEnded = false;    // gRPC has ended it
    bool serverHeaders = false;  // gRPC's response headers have gone to the client
    uint8_t prefix[kPrefixBytes] = {};
    size_t prefixHave = 0;
    uint64_t remaining = 0;  // bytes of the message in progress still to come
    uint64_t declared = 0;   // its declared length
    uint64_t current = 0;    // what it is charged
    uint64_t charged = 0;    // budget held by this stream
    uint64_t messages = 0;   // messages begun
    std::unique_ptr<MessageExpansion> expansion;  // of a compressed message in progress
    int64_t window = h2::kDefaultWindow;          // the client's send window on it
    // Answers: the window the client gives them on this stream, gRPC's
    // view of it (once gRPC has the call), and what waits for it.
    int64_t answerWindow = h2::kDefaultWindow;
    int64_t grpcAnswerWindow = 0;
    std::deque<HeldAnswer> held;
    size_t heldBytes = 0;
    bool grpcReset = false;  // gRPC has reset it; its reset waits among `held`
    bool counted = false;    // it holds one of its client's call threads
    Clock::time_point opened;
    Clock::time_point due;  // its message is refused if it has not come on by then
};

class MessageRelay {
public:
    using Clock = std::chrono::steady_clock;
    // A message must arrive at this rate at least (on average since it
    // began, with the stall time's worth of slack), while its sender may send.
    static constexpr double kMinBytesPerSecond = 64 * 1024;
    // What the relay lets wait for a side before it stops taking bytes
    // for it: requests while gRPC does not read, and the client's requests
    // while the client does not read its answers.
    static constexpr size_t kPendingCap = size_t(64) << 10;
    // Frames of a connection worked on in one turn (see heldBack()).
    static constexpr size_t kFramesPerTurn = 64;
    // What gRPC may send beyond the client's windows, on each stream and on
    // the connection: it waits here (answersHeld()) for the client's
    // windows, so that gRPC's calls end although the client's windows are
    // shut (a small call's whole answer fits).
    static constexpr int64_t kAnswerHeadroom = 16 << 10;
    static constexpr int64_t kConnectionHeadroom = 64 << 10;
    static constexpr int64_t kMaxWindow = 0x7fffffff;

    // `peer`: the client's address without its port (what its shares are
    // keyed by, limits/agent_client.h, and how the log names it). `calls`:
    // every client's calls in gRPC. `stallMs`: -connection_idle_ms.
    MessageRelay(MessageBudget& budget, CallShare& calls, std::string peer, int stallMs);
    ~MessageRelay();
    MessageRelay(const MessageRelay&) = delete;
    MessageRelay& operator=(const MessageRelay&) = delete;

    // False when its HPACK state cannot be made.
    bool init();

    // Bytes read from the client; false ends the connection at once (it
    // does not speak HTTP/2 as gRPC does).
    bool fromClient(const uint8_t* data, size_t size);
    // Works on what fromClient() left for later (while answers waited).
    bool resume();
    // Bytes read from gRPC, passed on frame by frame.
    void fromGrpc(const uint8_t* data, size_t size);
    // The client has closed its side (it may still read).
    void clientClosed();
    // Sends the client a PING: a client that has closed its socket answers
    // it with a reset, which ends the connection and its calls at once.
    void probeClient();
    // The periodic check: stalled calls, header blocks, answers the
    // client's windows have kept waiting.
    void tick(Clock::time_point now);
    // Gives back all the budget the connection holds (it has closed).
    void releaseAll();

    // Whether the gate should read from the client now.
    bool wantsClientBytes() const;
    // Frames read from the client wait to be worked on (resume()): until
    // the sides have taken what waits for them, or the connection's next
    // turn.
    bool heldBack() const { return parseHeld_; }
    size_t unparsed() const { return in_.size(); }
    // The relay has ended the connection (GOAWAY) or its client has
    // half-closed and every call is answered: once toClient is written the
    // connection is to be closed.
    bool finished() const;
    // The relay has ended the connection (GOAWAY of its own): nothing more
    // goes to gRPC. Its GOAWAY follows the end of the frame of gRPC's being
    // relayed, if any: gRPC's side is read up to there, then closed
    // (finished()), and nothing of gRPC's goes to the client after it.
    bool goneAway() const { return goneAway_; }

    size_t pendingToGrpc() const { return toGrpc.size() - toGrpcOff; }
    size_t pendingToClient() const { return toClient.size() - toClientOff; }
    // Bytes of gRPC's answers that wait for the client's windows.
    size_t answersHeld() const { return heldAnswers_; }
    // What the connection holds of gRPC's answers: written or not.
    size_t answersWaiting() const { return pendingToClient() + heldAnswers_; }
    size_t openStreams() const { return streams_.size(); }

    // What waits to be written to each side, from the offset on.
    std::string toGrpc;
    size_t toGrpcOff = 0;
    std::string toClient;
    size_t toClientOff = 0;

private:
    struct Answer {
        uint32_t stream;
        int status;  // grpc-status
        std::string reason;
        bool serverHeaders;
        bool reset;  // RST_STREAM after it (the client has not ended its side)
    };

    // Client side.
    bool parse(const uint8_t* p, size_t n, size_t& used);
    bool onClientFrame(const uint8_t* frame, size_t length);
    bool onData(const uint8_t* frame, size_t length);
    bool onHeaderBlockEnd();
    bool onClientSettings(const uint8_t* frame, size_t length);
    bool onClientWindowUpdate(uint32_t id, const uint8_t* payload, size_t length);
    // The client's SETTINGS_INITIAL_WINDOW_SIZE, applied to gRPC's windows
    // at once; false after ending the connection.
    bool initialWindow(uint32_t value);
    // The client's own windows follow its SETTINGS_INITIAL_WINDOW_SIZE as
    // the client checks frames against it: a value counts once the client
    // has the acknowledgement of its SETTINGS (gRPC's, relayed), a lower
    // one at once. Sets clientInitial_ and the streams' windows so.
    void clientInitialWindow();
    // gRPC has acknowledged the oldest SETTINGS the relay forwarded; the
    // acknowledgement is on its way to the client.
    void onServerSettingsAck();
    bool onClientPing(const uint8_t* frame, size_t length);
    void onClientReset(uint32_t id, uint32_t code);
    // A new call's header block.
    void openStream(uint32_t id, HeaderList&& headers, bool endStream);
    // Hands a held call to gRPC: its header block, then what came of its
    // message, with END_STREAM when the client has ended it. False when the
    // call is refused instead (its client has its share of the call
    // threads in progress): `s` is then gone.
    bool forward(uint32_t id, RelayStream& s);
    // Follows `n` message bytes at `p` of stream `id` (`ends`: the last the
    // client sends on it); false after refusing the call.
    bool follow(uint32_t id, RelayStream& s, const uint8_t* p, size_t n, bool ends);
    bool admit(uint32_t id, RelayStream& s, uint64_t declared, bool compressed);
    void messageDone(RelayStream& s, bool streamEnds);
    void progress(RelayStream& s, size_t bytes, Clock::time_point now);

    // Ends the call on stream `id` with `reason` (logged by the caller):
    // gRPC is told RST_STREAM if it knows the call; the client gets one
    // answer at the next frame boundary towards it.
    void refuse(uint32_t id, int status, const std::string& reason);
    // RST_STREAM to the client for a stream the relay never took.
    void refuseStream(uint32_t id);
    // Ends the connection: GOAWAY ENHANCE_YOUR_CALM with `reason`.
    void calm(const std::string& reason) { endConnection(h2::kEnhanceYourCalm, reason); }
    // Ends the connection: GOAWAY with `code` and `reason`, logged.
    void endConnection(uint32_t code, const std::string& reason);
    void erase(std::map<uint32_t, RelayStream>::iterator it);
    void release(RelayStream& s);
    // gRPC has ended the call (its budget and call thread come back).
    void serverEnd(RelayStream& s);
    void creditClient(uint32_t stream, uint64_t bytes);

    // Answers and the client's windows.
    void hold(uint32_t id, RelayStream& s, HeldAnswer&& answer, size_t bytes);
    // Writes what the client's windows let out of what waits (at a frame
    // boundary towards the client).
    void releaseHeld();
    // Tells gRPC the windows it may send in, as the client's have moved.
    void topUpGrpc();
    void windowsMoved(uint32_t id) { movedStreams_.push_back(id); }

    // gRPC side.
    void onServerFrameHeader();
    void onServerFrameEnd();
    void onServerSettings();
    void onServerBlock();
    void onServerGoaway();
    // Puts the relay's own frames (credits, answers) between gRPC's.
    void answerClient();
    bool atServerFrameBoundary() const { return outHeaderHave == 0 && outLeft == 0 && !outInBlock; }

    MessageBudget& budget_;
    CallShare& calls_;
    const std::string peer_;
    const std::string peerClient_;  // the client at peer_, without a token
    const int stallMs_;
    FloodGuard guard_;

    // Client to gRPC.
    size_t prefaceSeen_ = 0;
    std::string in_;  // bytes read from the client and not yet worked on
    bool clientClosed_ = false;
    bool parseHeld_ = false;  // frames wait in in_ until the sides take what waits for them
    bool goneAway_ = false;
    bool broken_ = false;  // gRPC's header blocks cannot be read: the connection ends
    bool grpcGoneAway_ = false;
    HeaderBlockReader clientHeaders_;
    HeaderBlockWriter grpcHeaders_;
    bool inBlock_ = false;  // a client's header block is open
    uint32_t blockStream_ = 0;
    bool blockEndStream_ = false;
    std::string block_;
    Clock::time_point blockStarted_;
    std::map<uint32_t, RelayStream> streams_;
    std::unordered_map<uint32_t, uint32_t> byGrpcId_;  // gRPC's number -> the client's
    uint32_t lastClientStream_ = 0;
    uint32_t nextGrpcStream_ = 1;
    uint32_t maxFrame_ = h2::kDefaultMaxFrame;  // from the client (gRPC's SETTINGS)
    int64_t initialWindow_ = h2::kDefaultWindow;
    int64_t connWindow_ = h2::kDefaultWindow;
    uint64_t clientCredit_ = 0;                             // connection window owed to the client
    std::vector<std::pair<uint32_t, uint64_t>> streamCredit_;  // and on streams
    std::vector<Answer> answers_;
    std::string goaway_;  // the relay's GOAWAY, once it ends the connection
    std::string acks_;    // the relay's own PING frames (acknowledgements) for the client
    size_t acksWaiting_ = 0;
    std::deque<std::string> grpcPings_;  // gRPC's PINGs the client has not acknowledged
    bool settingsSeen_ = false;

    // Answers (gRPC to the client): the client's settings and connection
    // window, gRPC's view of them, and what waits for the client's windows.
    int64_t clientInitial_ = h2::kDefaultWindow;  // what answers are sent by
    int64_t ackedInitial_ = h2::kDefaultWindow;   // the client's, acknowledged
    std::deque<int64_t> unackedInitial_;  // per SETTINGS forwarded, not yet acknowledged: its value, or -1
    int64_t grpcInitial_ = h2::kDefaultWindow;
    int64_t answerWindow_ = h2::kDefaultWindow;
    int64_t grpcAnswerWindow_ = h2::kDefaultWindow;
    uint32_t clientMaxFrame_ = h2::kDefaultMaxFrame;
    size_t heldAnswers_ = 0;
    std::deque<uint32_t> blocked_;  // client streams with answers held, in turn
    Clock::time_point answersMovedAt_;  // held answers last moved
    std::vector<uint32_t> movedStreams_;  // streams whose windows moved
    bool connectionMoved_ = false;

    // gRPC to the client, followed frame by frame as the bytes pass.
    HeaderBlockReader serverHeaders_;
    HeaderBlockWriter clientHeadersOut_;
    uint8_t outHeader[h2::kFrameHeader] = {};
    size_t outHeaderHave = 0;
    uint32_t outLeft = 0;
    bool outDrop = false;     // this frame is not the client's
    bool outKeep = false;     // its payload is kept for onServerFrameEnd
    uint32_t outPass = 0;     // payload bytes still to pass to the client
    uint32_t outKeepSkip = 0;  // leading payload bytes not to keep
    bool outHolding = false;  // a DATA frame (the rest of it) waits for the client's window
    bool outInBlock = false;  // a header block of gRPC's is open
    uint32_t outBlockStream = 0;
    uint8_t outBlockFlags = 0;
    std::string outPayload;
    std::string outBlock;
    uint32_t maxEndedClient_ = 0;  // the highest client stream gRPC has finished
};

}  // namespace agent
}  // namespace quor
