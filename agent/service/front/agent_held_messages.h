// Request messages gRPC has taken from the message gate and a handler may
// still hold, each charged to the message budget (front/agent_message_budget.h)
// until the agent lets go of it. gRPC parses a message in its handler's
// thread once its bytes are in, and the handler holds what it parsed into
// for as long as it works on it, or, done with it, until it lets it go:
// what a request parses into is charged for all that time, so that the
// objects one client's requests build stay within its share of the budget
// however long its calls wait.
//
// The gate names each call it hands to gRPC by a token, in a request field
// of its own (kCallField; a client's own field of that name is dropped).
//   - A message of a method that takes one is charged until gRPC ends the
//     call: its handler has returned by then. The relay keeps that charge.
//   - A message of a streamed method (ImageInfer) is handed here once gRPC
//     has taken it (hand()), and charged until the call's handler lets go
//     of it (letGo(): the handler tells each message it is done with, in
//     the order it read them) or gRPC ends the call.
//   - A call the gate cancels in gRPC (its client reset it, the gate
//     refused it, its connection ended) may still be in its handler, which
//     holds what it parsed until it sees the cancel: what the call was
//     charged stays here (cancelled()) until its handler ends (ended(); the
//     gate knows whether one runs, front/agent_call_share.h). A call no
//     handler runs holds nothing: gRPC drops one cancelled before a thread
//     takes it, with what it had of it, and a handler that begins for it
//     later returns at once.
//
// Thread-safe: the relay thread hands and cancels; gRPC's threads let go
// and end.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>

#include "front/agent_message_budget.h"

namespace quor {
namespace agent {

class HeldMessages {
public:
    // The request field that names a call handed to gRPC.
    static const char kCallField[];

    explicit HeldMessages(MessageBudget& budget) : budget_(budget) {}
    HeldMessages(const HeldMessages&) = delete;
    HeldMessages& operator=(const HeldMessages&) = delete;

    // gRPC has taken a streamed message of call `token`, charged `bytes` to
    // `client`: it stays charged until letGo() or the call's end.
    void hand(uint64_t token, const std::string& client, uint64_t bytes);
    // The handler of call `token` has let go of the oldest message it read
    // and still held: its charge is given back.
    void letGo(uint64_t token);
    // gRPC has ended call `token`, or its handler has ended: everything
    // held for it is given back.
    void ended(uint64_t token);
    // The gate has cancelled call `token` in gRPC: what it holds, and
    // `bytes` more that `client` was charged for it, are given back once its
    // handler has ended (ended(), at once when none runs).
    void cancelled(uint64_t token, const std::string& client, uint64_t bytes);
    // Whether a cancelled call is held.
    bool cancelledHeld() const { return cancelled_.load(std::memory_order_relaxed) > 0; }
    // Bytes held for call `token` (for tests).
    uint64_t heldFor(uint64_t token);

private:
    struct Call {
        std::string client;
        std::deque<uint64_t> messages;  // handed, oldest first
        uint64_t more = 0;              // what a cancelled call was charged besides
        bool cancelled = false;
    };
    // Gives back everything `it` holds and forgets it (mutex_ held).
    void drop(std::unordered_map<uint64_t, Call>::iterator it);

    MessageBudget& budget_;
    std::atomic<int> cancelled_{0};
    std::mutex mutex_;
    std::unordered_map<uint64_t, Call> calls_;  // under mutex_
};

}  // namespace agent
}  // namespace quor
