// How the message gate's one thread shares its work on what clients send:
// by client, not by connection, and each client's connections in order.
// In each round of the thread's loop every client may have one turn (a
// connection's bytes worked on, MessageRelay::kBytesPerTurn at most),
// however many connections it has: a connection whose bytes are read while
// its client has had its turn of the round, or while others of its
// connections wait for theirs, waits behind them, and the connections that
// wait take their turns one a round, in the order they began to wait; a
// connection that still has bytes after its turn waits again behind the
// others. So one client's flood (header blocks to decode, messages to
// expand and walk) takes the thread from no other client, and none of its
// connections takes a second turn while another of them waits.
//
// Not thread-safe: the relay thread's alone.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <unordered_set>
#include <vector>

namespace quor {
namespace agent {

class ClientTurns {
public:
    // A new round: no client has had a turn in it yet.
    void beginRound() { served_.clear(); }
    // Bytes of a connection of `client` have been read: true when they may
    // be worked on now (a turn of the client's in this round), false when
    // they wait for the connection's turn (wait()).
    bool mayWork(const std::string& client);
    // Connection `id` of `client` has bytes waiting for a turn: it takes
    // one after the connections of its client that wait already. A
    // connection waits at most once at a time (its caller's to see to).
    void wait(const std::string& client, uint64_t id);
    // The connections that take their turn now: of each client that has had
    // none in this round, the one that has waited longest.
    std::vector<uint64_t> due();
    // Whether any connection waits for a turn.
    bool waiting() const { return !turns_.empty(); }

private:
    std::map<std::string, std::deque<uint64_t>> turns_;  // by client, in order
    std::unordered_set<std::string> served_;              // clients that have had a turn in this round
};

}  // namespace agent
}  // namespace quor
