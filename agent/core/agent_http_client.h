// The agent's HTTP/1.1 client (libcurl): JSON and frame posts to callback
// URLs and auth or registry services, and file downloads into local storage.
//
// Each operation blocks its caller until the answer, a failure or a time-out
// (connect and total time-outs are set on every request), reduces the answer
// to a bool, logs failures at error level and never throws. A client decides
// where posts go and how downloads fail, so these lines are bounded by kind
// as the agent's other refusals are (RepeatedLog, counted against the source
// the calling thread works for), and a post's body is never logged, nor a
// URL's password (it shows as "***"). One object is used by one thread at a
// time; it keeps its connection open between requests to the same server. A
// POST is sent once: a receiver that reads one and closes the connection
// without answering fails it, it is not sent again on a new connection (as
// libcurl would on a kept one). Header names are compared without regard to
// case. Redirects are not followed.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

namespace quor {
namespace agent {

extern const std::string HTTP_PROTOCOL;  // "http": the only scheme download accepts
extern const std::string HTTPS_PROTOCOL;  // "https": posts only, with the certificate verified

// Ties the downloads of the calling thread to the call it serves: while a
// scope lives, a download made on its thread stops, fails and leaves nothing
// behind as soon as `cancelled` returns true (the client cancelled, went
// away or its deadline passed). `cancelled` is asked from the downloading
// thread about once a second (and by a wait for a model check,
// model_check/agent_model_check.h). Scopes nest; the innermost counts.
class DownloadCancelScope {
public:
    explicit DownloadCancelScope(std::function<bool()> cancelled);
    ~DownloadCancelScope();
    DownloadCancelScope(const DownloadCancelScope&) = delete;
    DownloadCancelScope& operator=(const DownloadCancelScope&) = delete;

    // True when the innermost scope of this thread says its call has ended;
    // false outside any scope.
    static bool cancelled();

private:
    std::function<bool()> cancelled_;
    DownloadCancelScope* outer_;
};

class QUORHttpClient {
public:
    // Time-outs in milliseconds: for making the connection, and for the whole
    // exchange of a post. Downloads have their own total time-out
    // (kDownloadTimeoutMs) and stop when no byte of the body has arrived for
    // `downloadStallMs` (from the request on).
    static constexpr long kConnectTimeoutMs = 5000;
    static constexpr long kPostTimeoutMs = 30000;
    static constexpr long kDownloadTimeoutMs = 3600 * 1000;
    static constexpr long kDownloadStallMs = 30000;

    explicit QUORHttpClient(long connectTimeoutMs = kConnectTimeoutMs, long postTimeoutMs = kPostTimeoutMs,
                            long downloadStallMs = kDownloadStallMs);
    ~QUORHttpClient();
    QUORHttpClient(const QUORHttpClient&) = delete;
    QUORHttpClient& operator=(const QUORHttpClient&) = delete;

    // POST `json` to base + "/" + path (no other joining rule). The caller's
    // headers are sent except Content-Length and Content-Type, which become
    // the body's length and "application/json". True on status 200; any
    // other status is logged with the URL and the status.
    bool postJsonData(const std::string& base, const std::string& path,
                      const std::map<std::string, std::string>& headers, const std::string& json);
    bool postJsonData(const std::string& url, const std::map<std::string, std::string>& headers,
                      const std::string& json);
    // The same; on status 200 the response body goes to `response` (else it
    // is left unchanged). Neither body is ever logged: these exchanges carry
    // credentials.
    bool postJsonData(const std::string& url, const std::map<std::string, std::string>& headers,
                      const std::string& json, std::string& response);

    // POST the `len` bytes at `data` as base64 text without '=' padding to
    // base + "/" + id. The caller's headers are sent except Content-Length;
    // without a caller Content-Type the body goes as
    // "x-application/octet-stream". True on status 200 (other statuses are
    // not logged).
    bool postImageData(const std::string& base, const std::string& id,
                       const std::map<std::string, std::string>& headers, const void* data, int len);
    // The same to `url` itself.
    bool postImageData(const std::string& url, const std::map<std::string, std::string>& headers,
                       const void* data, int len);

    // GET an http URL into `path`. The body goes to a temporary file beside
    // `path`, which is renamed into place only after status 200 and a
    // complete write; on any failure nothing is left at `path` or beside it
    // (a file already at `path` is left as it was). A body larger than
    // `maxBytes` (announced or as it arrives) is refused, and so is a
    // download whose call ends meanwhile (DownloadCancelScope). `textMode`
    // is accepted for the callers' sake: on Linux both modes write the same
    // bytes. A failure is recorded as the refusal of the request this
    // thread serves (agent_refusal.h), with its reason.
    bool download(const std::string& url, const std::string& path, bool textMode, uint64_t maxBytes);

    struct Exchange;  // one request in flight (defined in the source file)

    // POST `json` to `url` as postJsonData does (no headers of the
    // caller's), also after cut(): a session's last post, whose exchange,
    // its connection included, takes at most `boundMs`.
    bool postLastJson(const std::string& url, const std::string& json, long boundMs);

    // From any thread: the request in progress ends at once and every later
    // one fails at once (each logged as an exception).
    void abandon();
    // From any thread: as abandon(), but for postLastJson, which still
    // goes out: a receiver that does not answer holds up no further post.
    void cut();

private:
    // Runs one request; false after logging "Exception: <curl's text><what>
    // <url>" (the URL without its password) when it cannot be completed.
    bool perform(Exchange& exchange, const char* what);
    // Runs a JSON post made ready in `exchange`: true on status 200.
    bool postJson(Exchange& exchange, const std::string& json);
    // The frame posts; a failure line names `shown` (empty: the URL).
    bool postImage(const std::string& url, const std::map<std::string, std::string>& headers, const void* data,
                   int len, std::string shown);
    // Runs the transfer set up on the easy handle: curl's result code.
    int transfer(Exchange& exchange);
    // Whether abandon() or cut() ends `exchange`.
    bool stopped(const Exchange& exchange) const;
    // Ends the wait of a transfer in progress, so that it looks at the flags.
    void wake();

    void* curl_;   // the CURL easy handle, kept for connection reuse
    void* multi_;  // the CURLM handle it runs in (and its connection cache)
    long connect_timeout_ms_;
    long post_timeout_ms_;
    long download_stall_ms_;
    std::atomic<bool> abandoned_{false};
    std::atomic<bool> cut_{false};
};

}  // namespace agent
}  // namespace quor
