// Each client's share of the answer bytes the gate may hold for it. The
// gate takes gRPC's answers past the client's flow-control windows (so
// that gRPC's call ends and its thread serves others) and holds them until
// the client's windows open; what gRPC may send it is the connection's
// window the gate gives gRPC. Every connection has HTTP/2's first window,
// kFirstWindow, which lets a small answer leave gRPC at once; the answers
// that wait on a connection for the client's windows are taken from its
// client's share (a client is an address or an IPv6 /64,
// limits/agent_client.h: its tokens share it) as they wait, up to
// MessageRelay::kAnswerConnectionWindow, so that the connection keeps its
// first window for the calls that move; they are given back as the client
// takes them, or as the connection ends. An idle connection holds none of
// the share. So the answer bytes the gate holds for one client are at most
// kClientBytes, plus kFirstWindow a connection.
//
// Not thread-safe: the relay thread's alone.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

namespace quor {
namespace agent {

class AnswerShare {
public:
    static constexpr uint64_t kClientBytes = uint64_t(32) << 20;
    static constexpr uint64_t kFirstWindow = 65535;

    AnswerShare() = default;
    AnswerShare(const AnswerShare&) = delete;
    AnswerShare& operator=(const AnswerShare&) = delete;

    // Takes up to `want` bytes of `client`'s share; returns how many.
    uint64_t take(const std::string& client, uint64_t want);
    // Gives back `bytes` taken.
    void give(const std::string& client, uint64_t bytes);
    // Bytes of `client`'s share taken.
    uint64_t taken(const std::string& client) const;

private:
    std::unordered_map<std::string, uint64_t> taken_;
};

}  // namespace agent
}  // namespace quor
