/*
 * One background thread accepts connections on a loopback listener, writes the fixed answer to
 * each without blocking, and records each descriptor (or -1 once closed) under a mutex for
 * waitForConnections and resetConnections. A self-pipe wakes that thread: the destructor writes
 * one byte to it, and both polls in serve watch it, so the join cannot hang on a client that never
 * reads. Descriptors are closed only after the thread has been joined.
 */
#include "loopback_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include <gtest/gtest.h>

namespace sorv_test {

LoopbackServer::LoopbackServer(std::string answer, bool closeAfterAnswer)
    : m_answer(std::move(answer)), m_bClose(closeAfterAnswer) {
    m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system choose; getsockname then reads the chosen port back into addr.
    addr.sin_port = 0;
    socklen_t len = sizeof(addr);
    // On any failure the thread is not started and m_port stays 0; the destructor still closes
    // whichever descriptors were opened.
    if (m_listen < 0 || ::bind(m_listen, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::listen(m_listen, 16) != 0 || ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
        ::pipe2(m_wake, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "the loopback server cannot listen";
        return;
    }
    m_port = ntohs(addr.sin_port);
    m_thread = std::thread([this]() { serve(); });
}

LoopbackServer::~LoopbackServer() {
    // Without this byte serve would stay blocked in poll and the join would never return.
    if (m_wake[1] >= 0) {
        char stop = 1;
        (void)!::write(m_wake[1], &stop, 1);
    }
    if (m_thread.joinable()) m_thread.join();
    for (int fd : m_conns) {
        if (fd >= 0) ::close(fd);
    }
    for (int fd : {m_listen, m_wake[0], m_wake[1]}) {
        if (fd >= 0) ::close(fd);
    }
}

std::string LoopbackServer::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(m_port) + "/" + path;
}

void LoopbackServer::serve() {
    for (;;) {
        pollfd fds[2] = {{m_listen, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) continue;
        // Any event on the wake pipe, a hang-up included, ends the thread.
        if (fds[1].revents != 0) return;
        if ((fds[0].revents & POLLIN) == 0) continue;
        int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        // The answer goes out as fast as the client reads it; a client that
        // stops reading keeps it waiting only until the server is destroyed.
        size_t sent = 0;
        while (sent < m_answer.size()) {
            pollfd out[2] = {{fd, POLLOUT, 0}, {m_wake[0], POLLIN, 0}};
            if (::poll(out, 2, -1) < 0) continue;
            if (out[1].revents != 0) {
                ::close(fd);
                return;
            }
            // MSG_NOSIGNAL keeps a peer that went away from raising SIGPIPE; MSG_DONTWAIT turns a
            // full buffer into EAGAIN, which goes back to the poll that also watches the wake
            // pipe.
            ssize_t n = ::send(fd, m_answer.data() + sent, m_answer.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            // Any other send error cuts the answer short; the connection is still recorded below.
            if (n <= 0) break;
            sent += static_cast<size_t>(n);
        }
        // A -1 entry still counts for waitForConnections but tells resetConnections and the
        // destructor there is nothing to close.
        if (m_bClose) {
            ::close(fd);
            fd = -1;
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        m_conns.push_back(fd);
        m_cond.notify_all();
    }
}

bool LoopbackServer::waitForConnections(int count, int seconds) {
    std::unique_lock<std::mutex> lock(m_mutex);
    // The predicate is checked under the lock before waiting, so connections accepted before the
    // call count too.
    return m_cond.wait_for(lock, std::chrono::seconds(seconds),
                           [&]() { return static_cast<int>(m_conns.size()) >= count; });
}

void LoopbackServer::resetConnections() {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (int& fd : m_conns) {
        if (fd < 0) continue;
        const linger reset{1, 0};  // closed at once with a reset, unread bytes and all
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
        ::close(fd);
        // Marking the slot -1 keeps the destructor from closing the same descriptor again.
        fd = -1;
    }
}

}  // namespace sorv_test
