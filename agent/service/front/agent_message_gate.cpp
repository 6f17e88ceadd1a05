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
#include <unordered_map>


namespace quor {
namespace agent {

namespace {

using Clock = std::chrono::steady_clock;

// A side's bytes not yet written; reading from the other side stops while
// this many wait. With one read, this bounds what the gate itself holds of
// a connection each way (the sockets' own buffers aside).
constexpr size_t kPendingCap = size_t(64) << 10;
constexpr size_t kReadChunk = size_t(64) << 10;

}  // namespace

// A relayed connection: its two sockets and its HTTP/2.
struct MessageGate::Relay {
    explicit Relay(MessageBudget& budget) : h2(budget) {}
    ~Relay() {
        if (client >= 0) ::close(client);
        if (grpc >= 0) ::close(grpc);
    }

    MessageRelay h2;
    uint64_t id = 0;
    int client = -1;
    int grpc = -1;
    bool closed = false;
    uint32_t clientEvents = 0;
    uint32_t grpcEvents = 0;
    bool grpcEnded = false;  // gRPC has closed its side; what it said last still goes out
    Clock::time_point endedAt;
};

MessageGate::MessageGate(uint64_t budgetBytes, int stallMs) : budget_(budgetBytes), stallMs_(stallMs) {}

MessageGate::~MessageGate() {
    stopping_.store(true);
    if (thread_.joinable()) {
        const uint64_t one = 1;
        (void)!::write(wake_, &one, sizeof one);
        thread_.join();
    }
    for (auto& pair : arrived_) {
        ::close(pair.first);
        ::close(pair.second);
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

int MessageGate::relay(int client, std::string& fault) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) != 0) {
        fault = std::strerror(errno);
        ::close(client);
        return -1;
    }
    connections_.fetch_add(1);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        arrived_.emplace_back(client, pair[0]);
    }
    const uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    return pair[1];
}

void MessageGate::run() {
    // Keys of epoll events: the relay's number times two, plus one for the
    // gRPC side; 0 is the wake-up.
    std::unordered_map<uint64_t, std::unique_ptr<Relay>> relays;
    uint64_t nextId = 1;
    std::vector<uint8_t> chunk(kReadChunk);
    auto lastCheck = Clock::now();

    auto closeRelay = [&](Relay& r) {
        if (r.closed) return;
        r.closed = true;
        r.h2.releaseAll();
        ::epoll_ctl(epoll_, EPOLL_CTL_DEL, r.client, nullptr);
        if (!r.grpcEnded) ::epoll_ctl(epoll_, EPOLL_CTL_DEL, r.grpc, nullptr);
    };
    auto updateInterest = [&](Relay& r) {
        uint32_t clientWant = 0;
        uint32_t grpcWant = 0;
        if (r.h2.pendingToGrpc() < kPendingCap) clientWant |= EPOLLIN;
        if (r.h2.pendingToClient() > 0) clientWant |= EPOLLOUT;
        if (!r.grpcEnded && r.h2.pendingToClient() < kPendingCap) grpcWant |= EPOLLIN;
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
    // Writes what waits for `fd`; false on a failed socket.
    auto flush = [](int fd, std::string& out, size_t& off) {
        while (off < out.size()) {
            const ssize_t n = ::send(fd, out.data() + off, out.size() - off, MSG_NOSIGNAL);
            if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
            off += size_t(n);
        }
        out.clear();
        off = 0;
        return true;
    };
    auto pump = [&](Relay& r) {
        if (!flush(r.grpc, r.h2.toGrpc, r.h2.toGrpcOff) || !flush(r.client, r.h2.toClient, r.h2.toClientOff)) {
            closeRelay(r);
            return;
        }
        if (r.grpcEnded && r.h2.pendingToClient() == 0) {
            closeRelay(r);
            return;
        }
        updateInterest(r);
    };

    std::vector<epoll_event> events(128);
    while (!stopping_.load()) {
        const int n = ::epoll_wait(epoll_, events.data(), int(events.size()), 250);
        for (int i = 0; i < n; ++i) {
            const uint64_t key = events[i].data.u64;
            if (key == 0) {
                uint64_t count = 0;
                (void)!::read(wake_, &count, sizeof count);
                std::vector<std::pair<int, int>> arrived;
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    arrived.swap(arrived_);
                }
                for (auto& pair : arrived) {
                    auto r = std::make_unique<Relay>(budget_);
                    r->id = nextId++;
                    r->client = pair.first;
                    r->grpc = pair.second;
                    if (!r->h2.init()) {
                        LOG(WARNING) << "A connection cannot be relayed: no memory for its header decoder";
                        connections_.fetch_sub(1);
                        continue;
                    }
                    epoll_event ev{};
                    ev.events = EPOLLIN;
                    ev.data.u64 = r->id * 2;
                    r->clientEvents = EPOLLIN;
                    const bool added = ::epoll_ctl(epoll_, EPOLL_CTL_ADD, r->client, &ev) == 0;
                    ev.data.u64 = r->id * 2 + 1;
                    r->grpcEvents = EPOLLIN;
                    if (!added || ::epoll_ctl(epoll_, EPOLL_CTL_ADD, r->grpc, &ev) != 0) {
                        LOG(WARNING) << "A connection cannot be relayed: " << std::strerror(errno);
                        connections_.fetch_sub(1);
                        continue;
                    }
                    relays.emplace(r->id, std::move(r));
                }
                continue;
            }
            auto it = relays.find(key / 2);
            if (it == relays.end() || it->second->closed) continue;
            Relay& r = *it->second;
            const bool grpcSide = (key & 1) != 0;
            const uint32_t what = events[i].events;
            if ((what & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0) {
                const int fd = grpcSide ? r.grpc : r.client;
                const ssize_t got = ::recv(fd, chunk.data(), chunk.size(), 0);
                if (got > 0) {
                    if (grpcSide) {
                        r.h2.fromGrpc(chunk.data(), size_t(got));
                    } else if (!r.h2.fromClient(chunk.data(), size_t(got))) {
                        VLOG(1) << "Closed a connection that does not speak HTTP/2 as gRPC does";
                        closeRelay(r);
                    } else {
                        r.h2.answerClient();
                    }
                } else if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                    if (grpcSide) {
                        // What gRPC said last still goes out, within the stall time.
                        r.grpcEnded = true;
                        r.endedAt = Clock::now();
                        ::epoll_ctl(epoll_, EPOLL_CTL_DEL, r.grpc, nullptr);
                    } else {
                        closeRelay(r);
                    }
                }
            }
            if (!r.closed) pump(r);
        }
        const auto now = Clock::now();
        if (now - lastCheck >= std::chrono::milliseconds(250)) {
            lastCheck = now;
            for (auto rit = relays.begin(); rit != relays.end();) {
                Relay& r = *rit->second;
                if (!r.closed && r.grpcEnded && now - r.endedAt > std::chrono::milliseconds(stallMs_)) closeRelay(r);
                if (!r.closed) {
                    r.h2.refuseStalled(now, stallMs_);
                    pump(r);
                }
                if (r.closed) {
                    connections_.fetch_sub(1);
                    rit = relays.erase(rit);
                } else {
                    ++rit;
                }
            }
        }
    }
    for (auto& entry : relays) {
        entry.second->h2.releaseAll();
        connections_.fetch_sub(1);
    }
}

}  // namespace agent
}  // namespace quor
