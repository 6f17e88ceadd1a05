/*
 * Implements the loopback HTTP server. The constructor binds a system-chosen port and starts an
 * accept thread, which polls in 50 ms steps so it notices stopping_ and spawns one serving thread
 * per connection. Each serving thread parses requests from a growing buffer, calls the handler,
 * then records the request if asked, bumps the count under mutex_ and wakes waiters, and only then
 * answers, drops or hangs. The destructor sets stopping_, shuts down the listener and every
 * connection so blocked calls return, and joins all threads before closing descriptors.
 */
#include "http_test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <stdexcept>

namespace quor_test {

namespace {

std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Strips spaces and tabs at the front and also '\r' at the end; "  5\r" gives "5", an all-blank
// string gives "".
std::string trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t");
    size_t e = s.find_last_not_of(" \t\r");
    return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

// Any other status still gets a reason phrase, the generic "Status".
const char* reason(int status) {
    switch (status) {
        case 200: return "OK";
        case 201: return "Created";
        case 204: return "No Content";
        case 404: return "Not Found";
        case 500: return "Internal Server Error";
        default: return "Status";
    }
}

// Loops because send may take only part of the data; MSG_NOSIGNAL turns a closed peer into an
// error return instead of SIGPIPE.
bool sendAll(int fd, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

HttpTestServer::HttpTestServer(Handler handler, bool record) : handler_(std::move(handler)), record_(record) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) throw std::runtime_error("socket failed");
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose; getsockname below reads the chosen port back into port_.
    addr.sin_port = 0;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(listen_fd_, 64) != 0) {
        ::close(listen_fd_);
        throw std::runtime_error("bind or listen failed");
    }
    socklen_t len = sizeof(addr);
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, once port_ and listen_fd_ are set.
    acceptor_ = std::thread([this]() { acceptLoop(); });
}

HttpTestServer::~HttpTestServer() {
    // Order matters: joining the acceptor first means fds_ and threads_ no longer grow while they
    // are walked; shutting connections down wakes recv in serve; descriptors are closed only after
    // their threads are joined.
    stopping_.store(true);
    ::shutdown(listen_fd_, SHUT_RDWR);
    acceptor_.join();
    ::close(listen_fd_);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    cond_.notify_all();
    for (auto& t : threads_) t.join();
    for (int fd : fds_) ::close(fd);
}

std::string HttpTestServer::url() const {
    return "http://127.0.0.1:" + std::to_string(port_);
}

std::vector<HttpRequest> HttpTestServer::requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

bool HttpTestServer::waitFor(size_t n, int timeoutMs) const {
    std::unique_lock<std::mutex> lock(mutex_);
    // Returns false if fewer than n requests were counted when the timeout ran out.
    return cond_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&]() { return count_.load() >= n; });
}

void HttpTestServer::acceptLoop() {
    int connection = 0;
    while (!stopping_.load()) {
        pollfd p{listen_fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        // Re-checks stopping_ under the lock, so a connection accepted after stopping began is
        // closed instead of served.
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_.load()) {
            ::close(fd);
            break;
        }
        fds_.push_back(fd);
        // Ids start at 1 and grow per connection, so tests can tell whether two requests shared a
        // keep-alive connection.
        const int id = ++connection;
        threads_.emplace_back([this, fd, id]() { serve(fd, id); });
    }
}

void HttpTestServer::serve(int fd, int connection) {
    std::string buffer;
    char chunk[65536];
    auto readMore = [&]() {
        ssize_t n = ::recv(fd, chunk, sizeof(chunk), 0);
        // End of stream or error ends the serving thread; the destructor's shutdown makes a
        // blocked recv return this way.
        if (n <= 0) return false;
        buffer.append(chunk, static_cast<size_t>(n));
        return true;
    };
    while (!stopping_.load()) {
        size_t headerEnd;
        // Bytes after the blank line are kept, so a second request already in the buffer is parsed
        // on the next pass.
        while ((headerEnd = buffer.find("\r\n\r\n")) == std::string::npos) {
            if (!readMore()) return;
        }
        HttpRequest req;
        req.connection = connection;
        const std::string head = buffer.substr(0, headerEnd);
        size_t lineEnd = head.find("\r\n");
        const std::string requestLine = head.substr(0, lineEnd);
        const size_t sp1 = requestLine.find(' ');
        const size_t sp2 = requestLine.find(' ', sp1 + 1);
        // "GET /a?b=1 HTTP/1.1" gives method "GET" and target "/a?b=1".
        req.method = requestLine.substr(0, sp1);
        req.target = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
        size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
        while (pos < head.size()) {
            size_t e = head.find("\r\n", pos);
            if (e == std::string::npos) e = head.size();
            const std::string line = head.substr(pos, e - pos);
            const size_t colon = line.find(':');
            if (colon != std::string::npos) {
                // A repeated header name keeps its last value.
                req.headers[lower(line.substr(0, colon))] = trim(line.substr(colon + 1));
            }
            pos = e + 2;
        }
        size_t length = 0;
        auto it = req.headers.find("content-length");
        // Body length comes only from Content-Length; without it the body is empty.
        if (it != req.headers.end()) length = std::stoul(it->second);
        // Removes the head together with its 4-byte "\r\n\r\n".
        buffer.erase(0, headerEnd + 4);
        while (buffer.size() < length) {
            if (!readMore()) return;
        }
        req.body = buffer.substr(0, length);
        // Whatever follows belongs to the next request on this connection.
        buffer.erase(0, length);

        // With no handler every request gets 200 and an empty body.
        HttpResponse res = handler_ ? handler_(req) : HttpResponse{};
        {
            // Counting happens before the answer, so waitFor also sees requests that are then
            // dropped or hung.
            std::lock_guard<std::mutex> lock(mutex_);
            if (record_) requests_.push_back(req);
            count_.fetch_add(1);
        }
        cond_.notify_all();
        if (res.drop) {
            ::shutdown(fd, SHUT_RDWR);
            return;
        }
        if (res.hang) {
            // Hold the connection without answering until the server stops.
            while (!stopping_.load() && readMore()) {
            }
            return;
        }
        std::string out = "HTTP/1.1 " + std::to_string(res.status) + " " + reason(res.status) + "\r\n";
        // A 204 answer carries no Content-Length header.
        if (res.status != 204) out += "Content-Length: " + std::to_string(res.body.size()) + "\r\n";
        if (res.close) out += "Connection: close\r\n";
        out += "\r\n" + res.body;
        // Stops after a failed send or a requested close; otherwise the loop waits for the next
        // request on the same connection.
        if (!sendAll(fd, out) || res.close) {
            ::shutdown(fd, SHUT_RDWR);
            return;
        }
    }
}

}  // namespace quor_test
