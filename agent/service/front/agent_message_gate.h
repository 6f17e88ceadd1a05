// The agent's message gate: a relay between each accepted connection and
// the gRPC server that bounds what one connection, and one client, can make
// the agent hold before gRPC sees it.
//
// Each connection is relayed by a MessageRelay (front/agent_message_relay.h),
// a terminating HTTP/2 proxy on nghttp2 that keeps the policy: the budget
// of request bytes in flight and each client's share of it, each client's
// share of gRPC's call threads and of the gate's work of expanding
// compressed messages, calls that stall, the flood bounds of
// front/agent_flood_guard.h, answers that wait for the client's
// flow-control windows. The gate itself keeps what the sockets say:
//   - at most MessageRelay::kPendingCap bytes of a connection wait each way
//     to be written; while they wait for a client that does not read them,
//     its requests are not read either; a client that takes none of the
//     bytes waiting for it for the stall time (-connection_idle_ms) has its
//     connection closed;
//   - a connection's bytes are worked on a turn at a time
//     (MessageRelay::kBytesPerTurn), and the turns are shared by client
//     (front/agent_client_turns.h): each client's connections take one turn
//     in each round, however many it has, in order, so that one client's
//     flood (header blocks to decode, messages to expand and walk) does not
//     keep the relay thread from the others;
//   - a client that half-closes its side still gets its answers; then its
//     connection is closed; one that has closed its socket is found out
//     at once (it answers a PING with a reset), and its calls end;
//   - when gRPC ends its side, what it said last still goes out, within the
//     stall time.
//
// Every connection costs kFilesPerConnection file handles. One thread
// relays all connections; relay() and connectionsFrom() may be called from
// any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "front/agent_answer_share.h"
#include "front/agent_call_share.h"
#include "front/agent_client_turns.h"
#include "front/agent_client_rates.h"
#include "front/agent_held_messages.h"
#include "front/agent_message_budget.h"
#include "front/agent_message_relay.h"

namespace quor {
namespace agent {

class MessageGate {
public:
    // The accepted socket, and the two ends of the pair towards gRPC.
    static constexpr int kFilesPerConnection = 3;
    // The largest frame gRPC lets the gate send it (HTTP/2's smallest
    // maximum, as the gate lets clients send).
    static constexpr int kMaxFrameBytes = 16384;

    MessageGate(uint64_t budgetBytes, int stallMs);
    // Closes every connection it relays.
    ~MessageGate();
    MessageGate(const MessageGate&) = delete;
    MessageGate& operator=(const MessageGate&) = delete;

    // Starts the relay thread; false, with the reason in `fault`, when its
    // handles cannot be made.
    bool start(std::string& fault);

    // Takes the accepted, non-blocking socket `client` of a client at
    // address `host` (closed in any case) and returns the socket to hand
    // to gRPC, or -1 with the reason in `fault` (the connection is then
    // closed).
    int relay(int client, const std::string& host, std::string& fault);

    // Connections being relayed (closed ones leave within a moment), of
    // all clients and of the client (limits/agent_client.h) at `host`.
    int connections() const { return connections_.load(); }
    int connectionsFrom(const std::string& host) const;
    // Bytes of the budget held by messages in flight.
    uint64_t bytesHeld() const { return budget_.held(); }
    // Calls are named by `token`, the value of their request field
    // HeldMessages::kCallField (none: a call that did not come through the
    // gate). Each is told on the call's thread.
    //
    // A handler of the call named `token` begins: false when the gate has
    // cancelled the call, or gRPC has ended it (the handler is not to run:
    // its client has gone).
    bool handlerBegan(const std::string& token);
    // The handler of the call named `token` has let go of the oldest
    // request message it held.
    void messageLetGo(const std::string& token);
    // The handler of the call named `token` has ended: a call the gate
    // cancelled counts no more, and what it still held is given back.
    void handlerEnded(const std::string& token);
    // Calls of the client `client` (limits/agent_client.h) in gRPC, as its
    // share of the call threads counts them.
    int callsOf(const std::string& client) const { return calls_.heldBy(client); }

    struct Relay;

private:
    void run();
    void closed(const std::string& client);

    MessageBudget budget_;
    CallShare calls_;
    InflationShare inflation_;
    ParseShare parse_;
    AnswerShare answers_;
    ResetShare resets_;
    HeldMessages held_{budget_};
    const RelayShares shares_{budget_, calls_, inflation_, parse_, answers_, resets_, held_};
    const int stallMs_;
    int epoll_ = -1;
    int wake_ = -1;
    std::atomic<bool> stopping_{false};
    std::atomic<int> connections_{0};
    mutable std::mutex mutex_;
    struct Arrival {
        int client;
        int grpc;  // the gRPC side's peer
        std::string host;
        std::string key;  // its client's (limits/agent_client.h)
    };
    std::vector<Arrival> arrived_;                   // under mutex_
    std::unordered_map<std::string, int> byClient_;  // under mutex_
    std::thread thread_;
};

}  // namespace agent
}  // namespace quor
