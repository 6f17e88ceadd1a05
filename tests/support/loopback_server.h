// A TCP server on 127.0.0.1 (a port the system picks) that accepts every
// connection, writes a fixed answer (which may be empty) once to each and
// then stays silent, keeping the connection open until it is destroyed: a
// network input that stops answering (or, asked to, closes it: one that
// went away).
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace sorv_test {

class LoopbackServer {
public:
    // Listens at once; fails the calling test when it cannot. With
    // `closeAfterAnswer` each connection is closed once its answer is out
    // (a stream whose source went away), else kept open and silent.
    explicit LoopbackServer(std::string answer = "", bool closeAfterAnswer = false);
    ~LoopbackServer();  // closes every connection and the listener
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    int port() const { return m_port; }
    // "http://127.0.0.1:<port>/<path>".
    std::string url(const std::string& path) const;
    // Waits (up to `seconds`) until `count` connections have been accepted
    // and given their answer; false when the time ran out.
    bool waitForConnections(int count, int seconds = 120);
    // Resets every accepted connection: a client blocked on one (writing to
    // a server that never reads) gets an error at once.
    void resetConnections();

private:
    void serve();

    std::string m_answer;
    bool m_bClose = false;
    int m_listen = -1;
    int m_wake[2] = {-1, -1};
    int m_port = 0;
    std::vector<int> m_conns;
    std::mutex m_mutex;
    std::condition_variable m_cond;
    std::thread m_thread;
};

}  // namespace sorv_test
