// A small HTTP/1.1 server on a loopback port chosen by the system, for tests
// and benchmarks of the agent's HTTP client and RESTful sessions. It serves
// keep-alive connections, one thread each, records every request and answers
// through a handler (status 200 with an empty body by default).
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quor_test {

struct HttpRequest {
    std::string method;
    std::string target;                          // path and query as sent
    std::map<std::string, std::string> headers;  // names lower-cased
    std::string body;
    int connection = 0;                          // which accepted connection carried it
};

struct HttpResponse {
    int status = 200;
    std::string body;
    bool close = false;  // close the connection after answering
    bool hang = false;   // never answer (until the server stops)
    bool drop = false;   // close the connection without answering
};

class HttpTestServer {
public:
    using Handler = std::function<HttpResponse(const HttpRequest&)>;

    // Starts listening on 127.0.0.1 at once. `record` false keeps no
    // requests (for benchmarks); the count still grows.
    explicit HttpTestServer(Handler handler = nullptr, bool record = true);
    ~HttpTestServer();  // stops accepting, closes every connection, joins

    int port() const { return port_; }
    std::string url() const;  // "http://127.0.0.1:<port>"

    std::vector<HttpRequest> requests() const;
    size_t count() const { return count_.load(); }
    // Waits up to `timeoutMs` until at least `n` requests arrived.
    bool waitFor(size_t n, int timeoutMs) const;

private:
    void acceptLoop();
    void serve(int fd, int connection);

    Handler handler_;
    bool record_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<size_t> count_{0};
    mutable std::mutex mutex_;
    mutable std::condition_variable cond_;
    std::vector<HttpRequest> requests_;
    std::vector<int> fds_;
    std::vector<std::thread> threads_;
    std::thread acceptor_;
};

}  // namespace quor_test
