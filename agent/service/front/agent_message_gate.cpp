#include "front/agent_message_gate.h"

#include <glog/logging.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "RepeatedLog.h"
#include "limits/agent_calls.h"
#include "limits/agent_client.h"

namespace quor {
namespace agent {

namespace {

using Clock = std::chrono::steady_clock;

// A read is one turn's work. Each write to gRPC's socket wakes one of its
// threads, which reads and works on what it finds: a large request handed
// on in pieces of 64 KiB woke it three times as often as these, and went
// at half the rate.
constexpr size_t kReadChunk = MessageRelay::kBytesPerTurn;
// The send buffer of the gate's end of gRPC's socket (the kernel may give
// less: net.core.wmem_max).
constexpr size_t kGrpcSocketBuffer = size_t(512) << 10;
// What gRPC writes is read from its socket without taking it out (peeked),
// and taken out once this many bytes, or this many reads, have been relayed
// (see readGrpc in run()). Either bound keeps what waits there far below
// the socket's send buffer, so gRPC's writes never wait for room.
constexpr size_t kTakeEveryBytes = size_t(2) << 10;
constexpr int kTakeEveryReads = 16;
constexpr auto kTick = std::chrono::milliseconds(250);
constexpr auto kLinger = std::chrono::seconds(2);

}  // namespace

// A relayed connection: its two sockets and its HTTP/2.
struct MessageGate::Relay {
    Relay(const RelayShares& shares, const std::string& peer, const std::string& client, int stallMs)
        : h2(shares, peer, stallMs), host(peer), key(client) {}
    ~Relay() {
        if (client >= 0) ::close(client);
        if (grpc >= 0) ::close(grpc);
    }

    MessageRelay h2;
    std::string host;
    std::string key;  // whose share of the connections it is
    uint64_t id = 0;
    int client = -1;
    int grpc = -1;
    bool closed = false;
    uint32_t clientEvents = 0;
    uint32_t grpcEvents = 0;
    bool clientEnded = false;  // the client has half-closed
    bool peeking = false;      // gRPC's bytes are peeked (its socket keeps a peek offset)
    size_t peeked = 0;         // bytes of gRPC's relayed but still in its socket
    int peeks = 0;             // reads that peeked them
    bool grpcEnded = false;    // gRPC has closed its side, or the gate has
    Clock::time_point endedAt;
    bool goingAway = false;    // the relay has ended the connection
    Clock::time_point goneAwayAt;
    Clock::time_point tookAt;  // the client last took bytes, or had none waiting
    // Everything is said: the gate's side is shut and what the client still
    // sends is read and dropped for a moment before the socket is closed,
    // so that the client's kernel does not answer it with a reset that
    // would lose the last words (a GOAWAY) on the way.
    bool lingering = false;
    Clock::time_point lingerUntil;
    bool turnDue = false;  // its client's frames wait for their next turn
};

MessageGate::MessageGate(uint64_t budgetBytes, int stallMs)
    : budget_(budgetBytes), calls_(kClientCallThreads, kLongCallsPerClient), stallMs_(stallMs) {}

MessageGate::~MessageGate() {
    stopping_.store(true);
    if (thread_.joinable()) {
        const uint64_t one = 1;
        (void)!::write(wake_, &one, sizeof one);
        thread_.join();
    }
    for (auto& a : arrived_) {
        ::close(a.client);
        ::close(a.grpc);
    }
    if (wake_ >= 0) ::close(wake_);
    if (epoll_ >= 0) ::close(epoll_);
}

bool MessageGate::start(std::string& fault) {
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = 0;
    if (epoll_ < 0 || wake_ < 0 || ::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &ev) != 0) {
        fault = std::strerror(errno);
        return false;
    }
    thread_ = std::thread([this]() { run(); });
    return true;
}

int MessageGate::relay(int client, const std::string& host, std::string& fault) {
    // gRPC's end is a Unix socket pair. A loopback TCP connection would
    // spare gRPC the wake-ups a Unix socket gives its writer (see readGrpc
    // in run(), which spares them too) and a read a call (gRPC, unable to
    // ask a Unix socket how much is waiting, reads until it is told there
    // is nothing), but large messages then reach gRPC at a fraction of the
    // rate, whatever the buffer sizes.
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) != 0) {
        fault = std::strerror(errno);
        ::close(client);
        return -1;
    }
    // Room for a large request's bytes between two of gRPC's reads: with
    // the default (about 200 KiB) each write filled the socket, and gRPC's
    // thread was woken for every piece; with 1 MiB gRPC sometimes read it
    // in pieces so large that its buffers went back to the system each time
    // (a tenth of the rate). gRPC takes no more than its windows allow
    // either way.
    const int sendBuffer = int(kGrpcSocketBuffer);
    (void)::setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
    connections_.fetch_add(1);
    const std::string key = clientKey(host);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++byClient_[key];
        arrived_.push_back({client, pair[0], host, key});
    }
    const uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    return pair[1];
}

namespace {

// A call's token as the gate gave it; 0 for none.
uint64_t tokenOf(const std::string& text) {
    if (text.empty() || text.size() > 19) return 0;
    uint64_t token = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return 0;
        token = token * 10 + uint64_t(c - '0');
    }
    return token;
}

}  // namespace

void MessageGate::messageLetGo(const std::string& token) {
    const uint64_t t = tokenOf(token);
    if (t != 0) held_.letGo(t);
}

bool MessageGate::handlerBegan(const std::string& token) { return shares_.handlerBegan(tokenOf(token)); }

void MessageGate::handlerEnded(const std::string& token) { shares_.handlerEnded(tokenOf(token)); }

int MessageGate::connectionsFrom(const std::string& host) const {
    const std::string key = clientKey(host);
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = byClient_.find(key);
    return it == byClient_.end() ? 0 : it->second;
}

void MessageGate::closed(const std::string& client) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto it = byClient_.find(client);
        if (it != byClient_.end() && --it->second <= 0) byClient_.erase(it);
    }
    connections_.fetch_sub(1);
}

void MessageGate::run() {
    // Keys of epoll events: the relay's number times two, plus one for the
    // gRPC side; 0 is the wake-up.
    std::unordered_map<uint64_t, std::unique_ptr<Relay>> relays;
    uint64_t nextId = 1;
    std::vector<uint8_t> chunk(kReadChunk);
    auto lastCheck = Clock::now();
    const auto stall = std::chrono::milliseconds(stallMs_);

    auto endGrpcSide = [&](Relay& r) {
        if (r.grpcEnded) return;
        r.grpcEnded = true;
        r.endedAt = Clock::now();
        ::epoll_ctl(epoll_, EPOLL_CTL_DEL, r.grpc, nullptr);
        // gRPC sees the end at once, and cancels the calls it still has.
        ::shutdown(r.grpc, SHUT_RDWR);
    };
    auto closeRelay = [&](Relay& r) {
        if (r.closed) return;
        r.closed = true;
        r.h2.releaseAll();
        ::epoll_ctl(epoll_, EPOLL_CTL_DEL, r.client, nullptr);
        endGrpcSide(r);
    };
    auto updateInterest = [&](Relay& r) {
        uint32_t clientWant = 0;
        uint32_t grpcWant = 0;
        if (!r.clientEnded && r.h2.wantsClientBytes()) clientWant |= EPOLLIN;
        if (r.h2.pendingToClient() > 0) clientWant |= EPOLLOUT;
        grpcWant |= EPOLLIN | EPOLLRDHUP | EPOLLET;
        if (r.h2.pendingToGrpc() > 0) grpcWant |= EPOLLOUT;
        epoll_event ev{};
        if (clientWant != r.clientEvents) {
            ev.events = clientWant;
            ev.data.u64 = r.id * 2;
            ::epoll_ctl(epoll_, EPOLL_CTL_MOD, r.client, &ev);
            r.clientEvents = clientWant;
        }
        if (!r.grpcEnded && grpcWant != r.grpcEvents) {
            ev.events = grpcWant;
            ev.data.u64 = r.id * 2 + 1;
            ::epoll_ctl(epoll_, EPOLL_CTL_MOD, r.grpc, &ev);
            r.grpcEvents = grpcWant;
        }
    };
    // Writes what waits for `fd`; false on a failed socket. `wrote` is set
    // when a byte went out.
    auto flush = [](int fd, std::string& out, size_t& off, bool& wrote) {
        while (off < out.size()) {
            const ssize_t n = ::send(fd, out.data() + off, out.size() - off, MSG_NOSIGNAL);
            if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
            off += size_t(n);
            wrote = true;
        }
        out.clear();
        off = 0;
        return true;
    };
    auto linger = [&](Relay& r) {
        endGrpcSide(r);
        ::shutdown(r.client, SHUT_WR);
        r.lingering = true;
        r.lingerUntil = Clock::now() + kLinger;
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = r.id * 2;
        ::epoll_ctl(epoll_, EPOLL_CTL_MOD, r.client, &ev);
        r.clientEvents = EPOLLIN;
    };
    // The relay thread's work is shared by client, not by connection, and
    // a client's connections take their turns in order (front/
    // agent_client_turns.h).
    ClientTurns turns;
    auto pump = [&](Relay& r) {
        if (r.lingering) return;
        bool wroteGrpc = false;
        bool wroteClient = false;
        if (r.h2.goneAway()) {
            // Nothing more goes to gRPC: its side ends, and its calls.
            if (!r.goingAway) {
                r.goingAway = true;
                r.goneAwayAt = Clock::now();
            }
            endGrpcSide(r);
        }
        // What the sessions hold beyond what waits here is pulled as the
        // sockets take what waits: as many rounds as hand on what one turn
        // may have expanded, in pieces of the relay's cap, when the sockets
        // take it all (else a connection's share of the thread would be
        // the pace of its socket's events, not its turns).
        constexpr int kRounds = 2 + int(MessageRelay::kExpandedPerTurn / MessageRelay::kPendingCap);
        for (int round = 0; round < kRounds; ++round) {
            if ((!r.grpcEnded && !flush(r.grpc, r.h2.toGrpc, r.h2.toGrpcOff, wroteGrpc)) ||
                !flush(r.client, r.h2.toClient, r.h2.toClientOff, wroteClient)) {
                closeRelay(r);
                return;
            }
            if (r.h2.pendingToClient() > 0 || (!r.grpcEnded && r.h2.pendingToGrpc() > 0)) break;
            r.h2.flush();
            if (r.h2.pendingToClient() == 0 && r.h2.pendingToGrpc() == 0) break;
        }
        if (r.grpcEnded) {
            r.h2.toGrpc.clear();
            r.h2.toGrpcOff = 0;
        }
        if (wroteClient || r.h2.pendingToClient() == 0) r.tookAt = Clock::now();
        if (r.h2.pendingToClient() == 0 && r.h2.finished()) {
            if (r.clientEnded) {
                closeRelay(r);
            } else {
                linger(r);
            }
            return;
        }
        // Bytes of the client's held back are worked on once both sides
        // have taken what waited for them (else a write-ready event comes
        // back here), on the connection's next turn.
        if (r.h2.heldBack() && r.h2.pendingToClient() == 0 && (r.grpcEnded || r.h2.grpcDrained()) &&
            !r.turnDue) {
            r.turnDue = true;
            turns.wait(r.key, r.id);
        }
        updateInterest(r);
    };
    // Reads what gRPC has written, until its socket is empty or the
    // client's queue is full (the socket is watched edge-triggered).
    //
    // Each time bytes are taken out of a Unix socket, the kernel tells the
    // writer's end it may write again (EPOLLOUT), and gRPC watches its
    // sockets edge-triggered for that too: taking each answer out as it
    // came woke a gRPC poller thread, which woke another, for every call
    // (about four context switches, half the agent's cost of a small call).
    // So the bytes are peeked (the socket keeps the offset, SO_PEEK_OFF)
    // and taken out only now and then; gRPC is told once for many answers.
    auto takePeeked = [&](Relay& r) {
        while (r.peeked > 0) {
            const ssize_t n = ::recv(r.grpc, chunk.data(), std::min(r.peeked, chunk.size()), 0);
            if (n <= 0) break;
            r.peeked -= size_t(n);
        }
        r.peeked = 0;
        r.peeks = 0;
    };
    // `ending`: the event said gRPC's end is closing, which is told only
    // once the bytes before it are read: read on to the end.
    auto readGrpc = [&](Relay& r, bool ending) {
        // A full read says more is waiting: large answers are read as they
        // are, since they fill the socket's buffer anyway. What gRPC may
        // send is bounded by the windows the relay gives it.
        bool plenty = false;
        while (!r.closed && !r.grpcEnded) {
            const bool peek = r.peeking && !plenty;
            const ssize_t got = ::recv(r.grpc, chunk.data(), chunk.size(), peek ? MSG_PEEK : 0);
            if (got > 0) {
                r.h2.fromGrpc(chunk.data(), size_t(got));
                plenty = size_t(got) == chunk.size();
                if (peek) {
                    r.peeked += size_t(got);
                    if (plenty || r.peeked >= kTakeEveryBytes || ++r.peeks >= kTakeEveryReads) takePeeked(r);
                }
                if (!plenty && !ending) break;
            } else if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                // What gRPC said last still goes out, within the stall time.
                r.h2.grpcClosed();
                endGrpcSide(r);
            } else {
                break;
            }
        }
    };
    auto adopt = [&](Arrival& a) {
        auto r = std::make_unique<Relay>(shares_, a.host, a.key, stallMs_);
        r->id = nextId++;
        r->client = a.client;
        r->grpc = a.grpc;
        r->tookAt = Clock::now();
        static sorv::RepeatedLog cannot("connections that cannot be relayed");
        if (!r->h2.init()) {
            LOG_BOUNDED_FOR(WARNING, cannot, a.key)
                << "A connection cannot be relayed: no memory for its HTTP/2 sessions";
            closed(a.key);
            return;
        }
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = r->id * 2;
        r->clientEvents = EPOLLIN;
        const bool added = ::epoll_ctl(epoll_, EPOLL_CTL_ADD, r->client, &ev) == 0;
        ev.data.u64 = r->id * 2 + 1;
        ev.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
        r->grpcEvents = ev.events;
        const int zero = 0;
        r->peeking = ::setsockopt(r->grpc, SOL_SOCKET, SO_PEEK_OFF, &zero, sizeof zero) == 0;
        if (!added || ::epoll_ctl(epoll_, EPOLL_CTL_ADD, r->grpc, &ev) != 0) {
            LOG_BOUNDED_FOR(WARNING, cannot, a.key) << "A connection cannot be relayed: " << std::strerror(errno);
            closed(a.key);
            return;
        }
        relays.emplace(r->id, std::move(r));
    };

    std::vector<epoll_event> events(128);
    while (!stopping_.load()) {
        const int n = ::epoll_wait(epoll_, events.data(), int(events.size()), turns.waiting() ? 0 : int(kTick.count()));
        turns.beginRound();
        for (int i = 0; i < n; ++i) {
            const uint64_t key = events[i].data.u64;
            if (key == 0) {
                uint64_t count = 0;
                (void)!::read(wake_, &count, sizeof count);
                std::vector<Arrival> arrived;
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    arrived.swap(arrived_);
                }
                for (auto& a : arrived) adopt(a);
                continue;
            }
            auto it = relays.find(key / 2);
            if (it == relays.end() || it->second->closed) continue;
            Relay& r = *it->second;
            const bool grpcSide = (key & 1) != 0;
            const uint32_t what = events[i].events;
            if (r.lingering) {
                if (grpcSide) continue;
                const ssize_t got = ::recv(r.client, chunk.data(), chunk.size(), 0);
                if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) ||
                    (what & (EPOLLHUP | EPOLLERR)) != 0) {
                    closeRelay(r);
                }
                continue;
            }
            if (!grpcSide && (what & (EPOLLHUP | EPOLLERR)) != 0) {
                // Gone both ways (a half-close shows as readable only).
                closeRelay(r);
            } else if (grpcSide && (what & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0 && !r.grpcEnded) {
                readGrpc(r, (what & (EPOLLHUP | EPOLLRDHUP | EPOLLERR)) != 0);
            } else if (!grpcSide && (what & EPOLLIN) != 0) {
                const ssize_t got = ::recv(r.client, chunk.data(), chunk.size(), 0);
                if (got > 0 && !turns.mayWork(r.key)) {
                    r.h2.hold(chunk.data(), size_t(got));
                } else if (got > 0) {
                    if (!r.h2.fromClient(chunk.data(), size_t(got))) {
                        static sorv::RepeatedLog log("connections closed for not speaking HTTP/2");
                        LOG_BOUNDED_FOR(WARNING, log, r.key)
                            << "Closed a connection from " << r.host << " that does not speak HTTP/2";
                        closeRelay(r);
                    }
                } else if (got == 0) {
                    // The client has half-closed: its calls are answered. Or
                    // it has closed its socket: then it answers the PING
                    // with a reset, and the connection and its calls end.
                    r.clientEnded = true;
                    r.h2.clientClosed();
                    if (r.h2.openStreams() > 0) r.h2.probeClient();
                } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                    closeRelay(r);
                }
            }
            if (!r.closed) pump(r);
        }
        // Each client whose bytes wait, and that has had no work in this
        // round, takes a turn on one of its connections.
        for (const uint64_t id : turns.due()) {
            auto it = relays.find(id);
            if (it == relays.end()) continue;
            Relay& r = *it->second;
            r.turnDue = false;
            if (r.closed || r.lingering) continue;
            if (!r.h2.resume()) {
                closeRelay(r);
                continue;
            }
            pump(r);
        }
        const auto now = Clock::now();
        if (now - lastCheck >= kTick) {
            lastCheck = now;
            sorv::RepeatedLog::flushAll();
            for (auto rit = relays.begin(); rit != relays.end();) {
                Relay& r = *rit->second;
                if (!r.closed && r.lingering && now > r.lingerUntil) closeRelay(r);
                if (!r.closed && !r.lingering && r.grpcEnded && now - r.endedAt > stall) closeRelay(r);
                if (!r.closed && !r.lingering && r.goingAway && !r.h2.finished() && now - r.goneAwayAt > stall) {
                    closeRelay(r);
                }
                if (!r.closed && !r.lingering && r.h2.pendingToClient() > 0 && now - r.tookAt > stall) {
                    static sorv::RepeatedLog log("connections closed for not reading their answers");
                    LOG_BOUNDED_FOR(WARNING, log, r.key)
                        << "Closed a connection from " << r.host << ": its client took none of the "
                        << r.h2.pendingToClient() << " bytes waiting for it for " << stallMs_
                        << " ms (-connection_idle_ms)";
                    closeRelay(r);
                }
                if (!r.closed && !r.grpcEnded && r.peeked > 0) takePeeked(r);
                if (!r.closed && !r.lingering) {
                    r.h2.tick(now);
                    pump(r);
                }
                if (r.closed) {
                    closed(r.key);
                    rit = relays.erase(rit);
                } else {
                    ++rit;
                }
            }
        }
    }
    for (auto& entry : relays) {
        entry.second->h2.releaseAll();
        closed(entry.second->key);
    }
}

}  // namespace agent
}  // namespace quor
