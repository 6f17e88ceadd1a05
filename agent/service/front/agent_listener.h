// The agent's listening socket. The agent accepts connections itself and
// hands each to the gRPC server through its message gate
// (front/agent_message_gate.h), so that the connections it holds stay bounded
// (gRPC has no such bound): past the bound a new connection is closed at
// once, and the agent's file handles stay below its limit for the files
// pipelines open. One client (an address, an IPv6 /64: limits/agent_client.h)
// holds at most its share of the bound (hostShare), so that one client's
// silent connections leave room for others.
// gRPC closes the connections (an idle one after the server's idle time); a
// closed one makes room again.
//
// One listener per server; start and stop from one thread.
#pragma once

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <string>
#include <thread>

#include "front/agent_message_gate.h"

namespace quor {
namespace agent {

class ConnectionListener {
public:
    ConnectionListener() = default;
    ~ConnectionListener();
    ConnectionListener(const ConnectionListener&) = delete;
    ConnectionListener& operator=(const ConnectionListener&) = delete;

    // Listens on `host` (a name or an address; an IPv6 address may come in
    // brackets) at `port`. False, with the reason in `fault`, when the
    // address cannot be resolved or listened on (the port taken included).
    bool listen(const std::string& host, int port, std::string& fault);

    // Accepts on a thread of its own until stop(), handing each connection
    // to `server` (built and started, with no port of its own) through
    // `gate` (started) while fewer than `maxConnections` are open. Both
    // must outlive the listener's stop().
    void start(grpc::Server* server, MessageGate* gate, int maxConnections);

    // Stops accepting and closes the listening socket; the connections
    // handed on stay the server's.
    void stop();

private:
    void acceptLoop(grpc::Server* server, MessageGate* gate, int maxConnections);

    int fd_ = -1;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// The most connections the agent holds: `maxConnections` (-max_connections),
// lowered so that their handles (MessageGate::kFilesPerConnection each)
// leave kReservedFiles of the soft file-handle limit (raised to the hard one
// at start) for everything else; at least 1.
int connectionBound(int maxConnections);
constexpr int kReservedFiles = 256;

// The connections one client may hold: 1/kHostShareDivisor of
// `maxConnections`, at least 1.
constexpr int kHostShareDivisor = 4;
int hostShare(int maxConnections);

// Raises the soft file-handle limit to the hard one; logs when it cannot.
void raiseFileLimit();

// The client's address of a connection the listener handed on, as gRPC
// names a connection it accepted itself ("ipv4:127.0.0.1:5000",
// "ipv6:[::1]:5000"). gRPC names a connection handed to it by its socket
// "fd:N"; this gives the address of the client behind it, and any other
// name unchanged.
std::string connectionPeer(const std::string& grpcPeer);

}  // namespace agent
}  // namespace quor
