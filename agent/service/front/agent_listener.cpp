/*
 * Accepts TCP connections on its own listening socket, in a thread of its own, and hands each to
 * gRPC through the message gate. A socket is closed at once when the gate holds maxConnections or
 * the host holds its share. Otherwise the gate's relay returns a socket that gRPC adopts, and its
 * client address goes into `peers`, so connectionPeer() can map gRPC's "fd:" name back to the
 * client. listen() makes the socket start() polls, and stop() joins the thread and closes it.
 */
#include "front/agent_listener.h"

#include <glog/logging.h>
#include <grpcpp/server_posix.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "RepeatedLog.h"
#include "limits/agent_client.h"

namespace quor {
namespace agent {

namespace {

// The client address of each socket handed to gRPC, by the socket's
// number. A number is reused only once gRPC has closed its socket, and the
// next connection on it replaces the entry.
std::mutex peersMutex;
// Written by the accept thread and read by connectionPeer(), so every access holds peersMutex.
std::unordered_map<int, std::string> peers;

std::string addressName(const sockaddr_storage& address) {
    char text[INET6_ADDRSTRLEN] = "";
    if (address.ss_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(&address);
        ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
        return std::string("ipv4:") + text + ":" + std::to_string(ntohs(in->sin_port));
    }
    if (address.ss_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&address);
        ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
        return std::string("ipv6:[") + text + "]:" + std::to_string(ntohs(in6->sin6_port));
    }
    return "unknown";
}

// The client's address without its port.
std::string hostName(const sockaddr_storage& address) {
    char text[INET6_ADDRSTRLEN] = "";
    if (address.ss_family == AF_INET) {
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&address)->sin_addr, text, sizeof text);
    } else if (address.ss_family == AF_INET6) {
        ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&address)->sin6_addr, text, sizeof text);
    }
    // Families other than IPv4 and IPv6 leave `text` empty, so they all share the host "unknown".
    return text[0] != '\0' ? std::string(text) : std::string("unknown");
}

}  // namespace

// Integer division floors, and max keeps the share at least one even when maxConnections is below
// kHostShareDivisor.
int hostShare(int maxConnections) { return std::max(1, maxConnections / kHostShareDivisor); }

std::string connectionPeer(const std::string& grpcPeer) {
    // Only "fd:" names are looked up. Any other name, or an fd with no entry, passes through
    // unchanged.
    if (grpcPeer.compare(0, 3, "fd:") != 0) return grpcPeer;
    const int fd = std::atoi(grpcPeer.c_str() + 3);
    std::lock_guard<std::mutex> lock(peersMutex);
    const auto it = peers.find(fd);
    return it == peers.end() ? grpcPeer : it->second;
}

ConnectionListener::~ConnectionListener() { stop(); }

bool ConnectionListener::listen(const std::string& host, int port, std::string& fault) {
    std::string name = host;
    // Strips the brackets of an IPv6 literal such as [::1] before resolving it.
    if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* found = nullptr;
    const int rc = ::getaddrinfo(name.c_str(), std::to_string(port).c_str(), &hints, &found);
    if (rc != 0) {
        fault = "the host cannot be resolved: " + std::string(::gai_strerror(rc));
        return false;
    }
    // Overwritten by each failure, so the last address's reason is the one reported.
    fault = "no address of the host";
    // Binds the first resolved address that works, and stops once fd_ is set.
    for (addrinfo* a = found; a != nullptr && fd_ < 0; a = a->ai_next) {
        const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            fault = std::strerror(errno);
            continue;
        }
        const int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (::bind(fd, a->ai_addr, a->ai_addrlen) != 0 || ::listen(fd, SOMAXCONN) != 0) {
            fault = std::strerror(errno);
            ::close(fd);
            continue;
        }
        fd_ = fd;
    }
    ::freeaddrinfo(found);
    return fd_ >= 0;
}

void ConnectionListener::start(grpc::Server* server, MessageGate* gate, int maxConnections) {
    thread_ = std::thread([this, server, gate, maxConnections]() { acceptLoop(server, gate, maxConnections); });
}

void ConnectionListener::acceptLoop(grpc::Server* server, MessageGate* gate, int maxConnections) {
    while (!stopping_.load()) {
        pollfd p{fd_, POLLIN, 0};
        // The 200 ms timeout bounds how long stopping_ goes unnoticed.
        if (::poll(&p, 1, 200) <= 0) continue;
        // As gRPC's own listener sets up the sockets it accepts.
        sockaddr_storage address{};
        socklen_t addressSize = sizeof address;
        const int fd = ::accept4(fd_, reinterpret_cast<sockaddr*>(&address), &addressSize, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            // Other accept errors retry at once. Only running out of file handles pauses, and logs
            // when log.admit() allows.
            if (errno == EMFILE || errno == ENFILE) {
                static sorv::RepeatedLog log("connections the agent cannot accept");
                if (log.admit()) LOG(WARNING) << "The agent cannot accept a connection: " << std::strerror(errno);
                ::usleep(100 * 1000);  // a pending connection would wake the loop at once
            }
            continue;
        }
        const std::string host = hostName(address);
        // The gate-wide count is checked before the host's share. Either refusal closes the socket
        // with no reply to the client.
        const int open = gate->connections();
        if (open >= maxConnections) {
            static sorv::RepeatedLog log("refused connections past the agent's most");
            LOG_BOUNDED_FOR(WARNING, log, clientKey(host))
                << "Refused a connection: the agent holds " << open
                << " connections, its most (-max_connections, and the file-handle limit); connections "
                   "without a call are closed after -connection_idle_ms";
            ::close(fd);
            continue;
        }
        const int share = hostShare(maxConnections);
        const int fromHost = gate->connectionsFrom(host);
        if (fromHost >= share) {
            static sorv::RepeatedLog log("refused connections of hosts that hold their share");
            const std::string client = clientKey(host);
            LOG_BOUNDED_FOR(WARNING, log, client)
                << "Refused a connection from " << client << ": it holds " << fromHost << " connections, its share (1/"
                << kHostShareDivisor << " of the agent's most, " << maxConnections << ")";
            ::close(fd);
            continue;
        }
        const int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        std::string fault;
        // gRPC is given the number relay() returns, not fd, so `peers` is keyed by that number.
        const int relayed = gate->relay(fd, host, fault);
        if (relayed < 0) {
            static sorv::RepeatedLog log("connections the agent cannot relay");
            LOG_BOUNDED_FOR(WARNING, log, clientKey(host)) << "The agent cannot relay a connection: " << fault;
            continue;
        }
        {
            std::lock_guard<std::mutex> lock(peersMutex);
            // The address is recorded before gRPC gets the socket, so connectionPeer() finds it
            // from the first call. A reused number's stale entry is overwritten.
            peers[relayed] = addressName(address);
        }
        grpc::AddInsecureChannelFromFd(server, relayed);
    }
}

void ConnectionListener::stop() {
    stopping_.store(true);
    if (thread_.joinable()) thread_.join();
    // Closed only after the thread is joined, so accept never runs on a closed number.
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

// The bound is the smaller of maxConnections and (soft limit - kReservedFiles) /
// kFilesPerConnection, and never below 1. An unlimited soft limit leaves maxConnections unchanged.
int connectionBound(int maxConnections) {
    rlimit files{};
    int bound = maxConnections;
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
        const int64_t room =
            (static_cast<int64_t>(files.rlim_cur) - kReservedFiles) / MessageGate::kFilesPerConnection;
        bound = static_cast<int>(std::max<int64_t>(1, std::min<int64_t>(bound, room)));
    }
    return bound;
}

void raiseFileLimit() {
    rlimit files{};
    // Raises only the soft limit, up to the hard limit. Nothing happens when they are equal or
    // cannot be read, and a failed raise only logs.
    if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == files.rlim_max) return;
    files.rlim_cur = files.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &files) != 0) {
        LOG(WARNING) << "The file-handle limit cannot be raised to " << files.rlim_max << ": "
                     << std::strerror(errno);
    }
}

}  // namespace agent
}  // namespace quor
