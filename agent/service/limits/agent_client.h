// Who one client is, for every share of what all clients use (the message
// budget, connections, gRPC's call threads, long calls, model checks, log
// lines, storage entries): every layer that keeps a share asks here, so
// that two layers never count one caller as two.
//
//   - One client is one IPv4 address, or one IPv6 /64 (the block one host
//     or one subscriber is given); an IPv4 address mapped into IPv6
//     (::ffff:a.b.c.d, as a dual-stack socket shows it) is that IPv4
//     address.
//   - With -auth, a token is a client of its own only when the auth
//     service has found it valid and this agent did not issue it: a token
//     the agent issued to a caller without one counts as the address it is
//     presented from, so that asking for more tokens buys no further
//     share; a token never found valid counts as its address too.
//
// A client with many addresses (or many /64s) still has one share for
// each: an operator who must bound such clients puts a proxy that
// authenticates them in front of the agent (each then reaches the agent
// from the proxy's one address, or with a token of its own).
//
// All functions may be called from any thread.
#pragma once

#include <string>

namespace quor {
namespace agent {

// The client at `address`, which may be a bare address ("10.0.0.1",
// "2001:db8::1"), bracketed ("[2001:db8::1]"), or as gRPC names a peer
// ("ipv4:10.0.0.1:5000", "ipv6:[2001:db8::1]:5000"), presenting `token`
// (empty: none). The key is the address ("10.0.0.1"), its /64
// ("2001:db8:0:1::/64"), or "token:" and the token; text that is no
// address is kept as it is. Never logged with a token in it.
std::string clientKey(const std::string& address, const std::string& token = std::string());

}  // namespace agent
}  // namespace quor
