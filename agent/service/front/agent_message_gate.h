// The agent's message gate: a relay between each accepted connection and
// the gRPC server that bounds the bytes of request messages in flight
// before gRPC buffers them.
//
// gRPC learns a message's length from its 5-byte prefix and then opens the
// stream's flow-control window to all of it; it checks sizes only once the
// message is whole. The gate reads the same prefix on the wire (plain
// HTTP/2, the client preface first) and decides there:
//   - a message larger than its method takes (requestRule in limits/agent_calls.h)
//     is refused;
//   - every admitted message is charged to one budget of `budgetBytes` for
//     all connections; a message that would pass it is refused. The charge
//     is given back once the message has been handed to gRPC, or, for the
//     request of a method that takes one message, once the call has ended
//     (gRPC holds that message until a thread takes the call);
//   - a charged message that receives no bytes for `stallMs` while the
//     client may send (its flow-control windows open) is refused, and its
//     charge given back.
// A refused call gets RESOURCE_EXHAUSTED with the reason (a trailers-only
// answer, then RST_STREAM so the client stops sending); gRPC gets RST_STREAM
// for it, the call's later DATA is dropped and the connection's window is
// given back for it, so the connection stays usable.
//
// Every connection costs kFilesPerConnection file handles. One thread
// relays all connections; relay() may be called from any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "front/agent_message_relay.h"

namespace quor {
namespace agent {

class MessageGate {
public:
    // The accepted socket, and the two ends of the pair towards gRPC.
    static constexpr int kFilesPerConnection = 3;
    // The largest frame the server may let clients send (HTTP/2's
    // smallest maximum): the gate holds one frame of a connection at a
    // time, so this bounds its own memory per connection.
    static constexpr int kMaxFrameBytes = MessageRelay::kDefaultMaxFrame;

    MessageGate(uint64_t budgetBytes, int stallMs);
    // Closes every connection it relays.
    ~MessageGate();
    MessageGate(const MessageGate&) = delete;
    MessageGate& operator=(const MessageGate&) = delete;

    // Starts the relay thread; false, with the reason in `fault`, when its
    // handles cannot be made.
    bool start(std::string& fault);

    // Takes the accepted, non-blocking socket `client` (closed in any case)
    // and returns the socket to hand to gRPC, or -1 with the reason in
    // `fault` (the connection is then closed).
    int relay(int client, std::string& fault);

    // Connections being relayed (closed ones leave within a moment).
    int connections() const { return connections_.load(); }
    // Bytes of the budget held by messages in flight.
    uint64_t bytesHeld() const { return budget_.held.load(); }

    struct Relay;

private:
    void run();

    MessageBudget budget_;
    const int stallMs_;
    int epoll_ = -1;
    int wake_ = -1;
    std::atomic<bool> stopping_{false};
    std::atomic<int> connections_{0};
    std::mutex mutex_;
    std::vector<std::pair<int, int>> arrived_;  // (client, gRPC's side's peer) under mutex_
    std::thread thread_;
};

}  // namespace agent
}  // namespace quor
