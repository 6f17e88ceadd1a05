// The answers' side of the message relay (front/agent_message_relay.h):
// the client's flow-control windows, gRPC's view of them (the client's plus
// the headroom), and gRPC's answers that wait in the relay until the
// client's windows let them out.
#include <glog/logging.h>

#include <algorithm>

#include "front/agent_message_relay.h"

namespace quor {
namespace agent {

using namespace h2;

// Every stream is checked before anything changes, so a refused value leaves all windows as they
// were. Only gRPC's side moves here; the client's own stream windows move in
// clientInitialWindow().
bool MessageRelay::initialWindow(uint32_t value) {
    if (value > kMaxWindow) {
        endConnection(kFlowControlError, "SETTINGS_INITIAL_WINDOW_SIZE " + std::to_string(value) + " is past 2^31-1");
        return false;
    }
    // May be negative when the client shrinks its windows; for example clientInitial_ 65535 and
    // value 16384 give -49151.
    const int64_t delta = int64_t(value) - clientInitial_;
    for (const auto& entry : streams_) {
        if (entry.second.answerWindow + delta > kMaxWindow) {
            endConnection(kFlowControlError, "SETTINGS_INITIAL_WINDOW_SIZE took the flow-control window of stream " +
                                                 std::to_string(entry.first) + " past 2^31-1");
            return false;
        }
    }
    // gRPC's initial window is the client's plus kAnswerHeadroom, capped at kMaxWindow; each
    // stream that already has a gRPC id is shifted by the difference from the previous figure.
    const int64_t grpcValue = std::min<int64_t>(int64_t(value) + kAnswerHeadroom, kMaxWindow);
    const int64_t grpcDelta = grpcValue - grpcInitial_;
    grpcInitial_ = grpcValue;
    for (auto& entry : streams_) {
        // A stream with grpcId 0 has no gRPC window to shift, but windowsMoved() is still called
        // for it.
        if (entry.second.grpcId != 0) entry.second.grpcAnswerWindow += grpcDelta;
        windowsMoved(entry.first);
    }
    return true;
}

// Answers follow the smallest initial window the client may apply: the acked figure or any pending
// one not below zero. For example acked 65535 and pending {-1, 16384} give 16384, and every stream
// window drops by 49151.
void MessageRelay::clientInitialWindow() {
    int64_t value = ackedInitial_;
    for (const int64_t pending : unackedInitial_) {
        if (pending >= 0) value = std::min(value, pending);
    }
    const int64_t delta = value - clientInitial_;
    if (delta == 0) return;
    clientInitial_ = value;
    for (auto& entry : streams_) {
        // Growing windows are capped at kMaxWindow; shrinking ones may go negative, which holds
        // their data until updates bring them back above zero.
        entry.second.answerWindow = std::min<int64_t>(entry.second.answerWindow + delta, kMaxWindow);
        windowsMoved(entry.first);
    }
}

void MessageRelay::onServerSettingsAck() {
    if (unackedInitial_.empty()) return;
    // Acks are matched to pending settings in order; a negative entry carries no window, so it
    // leaves ackedInitial_ unchanged.
    if (unackedInitial_.front() >= 0) ackedInitial_ = unackedInitial_.front();
    unackedInitial_.pop_front();
    clientInitialWindow();
}

// Returns true on every path, including the ones that end the connection.
bool MessageRelay::onClientWindowUpdate(uint32_t id, const uint8_t* payload, size_t length) {
    if (length != 4) {
        endConnection(kFrameSizeError, "a WINDOW_UPDATE frame of " + std::to_string(length) + " bytes");
        return true;
    }
    // The top bit of the increment is reserved and is masked off before the check for zero.
    const int64_t add = be32(payload) & kLargestStream;
    if (add == 0) {
        endConnection(kProtocolError, "a WINDOW_UPDATE of 0 bytes");
        return true;
    }
    if (id == 0) {
        if (answerWindow_ + add > kMaxWindow) {
            endConnection(kFlowControlError, "a WINDOW_UPDATE took the connection's flow-control window past 2^31-1");
            return true;
        }
        answerWindow_ += add;
        // Marks the connection window for topUpGrpc(), which may then pass more room on to gRPC.
        connectionMoved_ = true;
        return true;
    }
    const auto it = streams_.find(id);
    if (it == streams_.end()) return true;  // an ended stream's
    if (it->second.answerWindow + add > kMaxWindow) {
        endConnection(kFlowControlError, "a WINDOW_UPDATE took the flow-control window of stream " +
                                             std::to_string(id) + " past 2^31-1");
        return true;
    }
    it->second.answerWindow += add;
    windowsMoved(id);
    return true;
}

// A stream joins blocked_ only when its held queue was empty, so each id is queued at most once;
// answersMovedAt_ starts counting when the first stream blocks.
void MessageRelay::hold(uint32_t id, RelayStream& s, HeldAnswer&& answer, size_t bytes) {
    if (s.held.empty()) {
        if (blocked_.empty()) answersMovedAt_ = Clock::now();
        blocked_.push_back(id);
    }
    s.held.push_back(std::move(answer));
    s.heldBytes += bytes;
    heldAnswers_ += bytes;
}

void MessageRelay::releaseHeld() {
    std::vector<uint32_t> ended;
    bool moved = false;
    // Each stream queued at the start is visited once; a stream that still holds answers goes back
    // to the end, so this pass never visits it again.
    for (size_t turns = blocked_.size(); turns > 0; --turns) {
        const uint32_t id = blocked_.front();
        blocked_.pop_front();
        RelayStream& s = streams_.at(id);
        bool done = false;
        while (!s.held.empty()) {
            HeldAnswer& a = s.held.front();
            if (a.kind == HeldAnswer::kBlock) {
                clientHeadersOut_.write(a.block, id, a.endStream ? kEndStream : 0, kDefaultMaxFrame, toClient);
                if (!a.endStream) s.serverHeaders = true;
                done = a.endStream;
            } else if (a.kind == HeldAnswer::kReset) {
                putU32Frame(toClient, kRstStream, id, a.code);
                done = true;
            } else {
                // Headers and resets leave without flow control; data is cut to the smallest of
                // the stream window, the connection window and the client's max frame size. For
                // example windows 100 and 50 with 80 bytes held send a 50-byte frame, then stop
                // with 30 bytes left.
                const int64_t room = std::min<int64_t>({s.answerWindow, answerWindow_, int64_t(clientMaxFrame_)});
                // A zero-length DATA frame (an end of stream alone) is sent even when no window is
                // left.
                if (room <= 0 && !a.data.empty()) break;
                const size_t n = std::min<size_t>(a.data.size(), size_t(std::max<int64_t>(room, 0)));
                const bool last = n == a.data.size();
                putFrameHeader(toClient, n, kData, last && a.endStream ? kEndStream : 0, id);
                toClient.append(a.data, 0, n);
                a.data.erase(0, n);
                s.answerWindow -= int64_t(n);
                answerWindow_ -= int64_t(n);
                s.heldBytes -= n;
                heldAnswers_ -= n;
                // The rest of a cut answer stays at the front, and the loop computes its room
                // again.
                if (!last) {
                    moved = true;
                    continue;
                }
                done = a.endStream;
            }
            moved = true;
            s.held.pop_front();
        }
        if (!s.held.empty()) {
            blocked_.push_back(id);
        } else if (done && (s.grpcReset || s.clientEnded)) {
            ended.push_back(id);
        }
    }
    if (moved) answersMovedAt_ = Clock::now();
    for (const uint32_t id : ended) erase(streams_.find(id));
}

void MessageRelay::topUpGrpc() {
    // After a GOAWAY or on a broken connection, pending moves are dropped and no updates are sent.
    if (goneAway_ || broken_) {
        movedStreams_.clear();
        connectionMoved_ = false;
        return;
    }
    for (const uint32_t id : movedStreams_) {
        const auto it = streams_.find(id);
        if (it == streams_.end()) continue;
        RelayStream& s = it->second;
        if (s.grpcId == 0 || s.serverEnded) continue;
        // gRPC may send what the client's window still admits after the bytes already held, plus
        // the headroom. For example window 1000 with 300 held gives 700 plus kAnswerHeadroom; only
        // a rise is sent, since WINDOW_UPDATE can only add.
        const int64_t target = std::min<int64_t>(s.answerWindow - int64_t(s.heldBytes) + kAnswerHeadroom, kMaxWindow);
        if (target > s.grpcAnswerWindow) {
            putU32Frame(toGrpc, kWindowUpdate, s.grpcId, uint32_t(target - s.grpcAnswerWindow));
            s.grpcAnswerWindow = target;
        }
    }
    movedStreams_.clear();
    if (!connectionMoved_) return;
    connectionMoved_ = false;
    const int64_t target = std::min<int64_t>(answerWindow_ - int64_t(heldAnswers_) + kConnectionHeadroom, kMaxWindow);
    if (target > grpcAnswerWindow_) {
        putU32Frame(toGrpc, kWindowUpdate, 0, uint32_t(target - grpcAnswerWindow_));
        grpcAnswerWindow_ = target;
    }
}

}  // namespace agent
}  // namespace quor
