// gRPC's call threads as the message gate hands calls to gRPC: every call
// in progress holds one of the server's kMaxServerThreads threads
// (limits/agent_calls.h), and one client (limits/agent_client.h) may have
// at most kClientCallThreads calls in gRPC at once, on all its connections
// together, so that another client's call always finds a thread. A call
// past the share is refused by the gate before gRPC sees it.
//
// Not thread-safe: the relay thread's alone.
#pragma once

#include <string>
#include <unordered_map>

namespace quor {
namespace agent {

class CallShare {
public:
    // `perClient`: the calls one client may have in gRPC at once.
    explicit CallShare(int perClient) : perClient_(perClient) {}
    CallShare(const CallShare&) = delete;
    CallShare& operator=(const CallShare&) = delete;

    // A call of `client` goes to gRPC; false, with the reason a refusal
    // gives, when the client already has its share in progress.
    bool take(const std::string& client, std::string& reason);
    // A call of `client` that take() admitted has ended.
    void give(const std::string& client);
    int heldBy(const std::string& client) const;

private:
    const int perClient_;
    std::unordered_map<std::string, int> clients_;
};

}  // namespace agent
}  // namespace quor
