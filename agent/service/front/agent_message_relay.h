// One connection's HTTP/2 as the message gate (front/agent_message_gate.h)
// follows it: the bytes each way pass through here on their way, and the
// relay charges, refuses and answers calls from what it reads in them. It
// does no I/O; the gate reads into it and writes what it leaves in
// toGrpc and toClient.
//
// Not thread-safe: one relay thread uses it; the budget may be shared.
#pragma once

#include <nghttp2/nghttp2.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "limits/agent_calls.h"

namespace quor {
namespace agent {

// The bytes of request messages in flight on all connections, against
// their bound.
struct MessageBudget {
    explicit MessageBudget(uint64_t most) : bytes(most) {}
    const uint64_t bytes;
    std::atomic<uint64_t> held{0};
};

// A request stream as the relay follows it.
struct RelayStream {
    using Clock = std::chrono::steady_clock;
    static constexpr size_t kPrefixBytes = 5;  // gRPC's: a flag, then the length

    bool open = false;  // its header block is whole
    std::string path;
    RequestRule rule{kMaxSmallRequestBytes, false};
    uint8_t prefix[kPrefixBytes] = {};
    size_t prefixHave = 0;
    uint64_t remaining = 0;  // bytes of the message in progress still to come
    uint64_t declared = 0;   // its declared length
    uint64_t current = 0;    // what it is charged
    uint64_t charged = 0;    // budget held by this stream
    bool clientEnded = false;
    bool serverHeaders = false;  // gRPC has sent its response headers
    bool refused = false;
    bool answered = false;  // the refusal has reached the client's queue
    std::string reason;
    int64_t window = 65535;  // the client's send window on it
    Clock::time_point progress;
};

class MessageRelay {
public:
    using Clock = std::chrono::steady_clock;
    // HTTP/2's default largest frame, and initial flow-control window.
    static constexpr uint32_t kDefaultMaxFrame = 16384;
    static constexpr int64_t kDefaultWindow = 65535;

    explicit MessageRelay(MessageBudget& budget);
    ~MessageRelay();
    MessageRelay(const MessageRelay&) = delete;
    MessageRelay& operator=(const MessageRelay&) = delete;

    // False when its HPACK decoder cannot be made.
    bool init();

    // Gives back all the budget the connection holds (it has closed).
    void releaseAll();
    // Bytes read from the client; false ends the connection.
    bool fromClient(const uint8_t* data, size_t size);
    // What the gate has to tell the client, put between gRPC's frames.
    void answerClient();
    // Bytes read from gRPC, passed on frame by frame.
    void fromGrpc(const uint8_t* data, size_t size);
    // Refuses the charged messages whose client has sent nothing for
    // `stallMs` while it could.
    void refuseStalled(Clock::time_point now, int stallMs);

    size_t pendingToGrpc() const { return toGrpc.size() - toGrpcOff; }
    size_t pendingToClient() const { return toClient.size() - toClientOff; }

    // What waits to be written to each side, from the offset on.
    std::string toGrpc;
    size_t toGrpcOff = 0;
    std::string toClient;
    size_t toClientOff = 0;

private:
    void release(RelayStream& s);
    // The call has ended on either side: nothing of it is held any more.
    void endStream(uint32_t id);
    void sendToGrpc(const std::string& frames);
    // Refuses the call on stream `id`: gRPC forgets it now; the client is
    // answered at the next frame boundary towards it.
    void refuse(uint32_t id, RelayStream& s, const std::string& reason);
    void forgetOldRefusals();
    // Charges a message of `declared` bytes to stream `id`; false after
    // refusing the call. A compressed message is charged at the most gRPC
    // expands one to.
    bool admit(uint32_t id, RelayStream& s, uint64_t declared, bool compressed);
    // A message has reached gRPC whole.
    void messageDone(RelayStream& s, bool streamEnds);
    // False when the frame is to be dropped (its call refused).
    bool onData(uint32_t id, uint8_t flags, const uint8_t* payload, size_t length);
    // False on a header block HPACK cannot read (gRPC ends the connection
    // for it too).
    bool onHeaderFragment(uint32_t id, const uint8_t* in, size_t length, bool final);
    // One whole frame from the client; false ends the connection.
    bool onClientFrame(const uint8_t* frame, size_t length);
    void onServerSettings();
    void onServerFrameHeader();
    void onServerFrameEnd();

    MessageBudget& budget_;

    // Client to gRPC.
    size_t prefaceSeen = 0;
    std::string partial;      // an incomplete frame from the client
    std::string laterToGrpc;  // frames of the relay's own, held while a header block is open
    bool inHeaderBlock = false;
    uint32_t headerStream = 0;
    nghttp2_hd_inflater* inflater = nullptr;
    std::map<uint32_t, RelayStream> streams;
    uint32_t lastClientStream = 0;
    size_t unanswered = 0;  // refused calls whose client has not been told
    uint32_t maxFrame = kDefaultMaxFrame;
    int64_t initialWindow = kDefaultWindow;
    int64_t connWindow = kDefaultWindow;

    // gRPC to client, followed frame by frame as the bytes pass.
    uint8_t outHeader[9] = {};
    size_t outHeaderHave = 0;
    uint32_t outLeft = 0;
    bool outDrop = false;
    std::string outPayload;
    bool outInHeaderBlock = false;
    uint64_t clientCredit = 0;  // connection window owed to the client for dropped DATA
};

}  // namespace agent
}  // namespace quor
