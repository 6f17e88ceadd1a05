#include "agent_http_client.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <glog/logging.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "agent_callback_url.h"
#include "agent_refusal.h"
#include "agent_utils.h"
#include "RepeatedLog.h"

namespace quor {
namespace agent {

const std::string HTTP_PROTOCOL = "http";
const std::string HTTPS_PROTOCOL = "https";

namespace {

constexpr size_t kMaxResponseBytes = 16 * 1024 * 1024;

void globalInit() {
    static std::once_flag once;
    std::call_once(once, []() { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool sameName(const std::string& a, const char* b) {
    return ::strcasecmp(a.c_str(), b) == 0;
}

// Owns a curl header list.
class HeaderList {
public:
    ~HeaderList() { curl_slist_free_all(list_); }
    void add(const std::string& name, const std::string& value) {
        const std::string line = value.empty() ? name + ";" : name + ": " + value;
        curl_slist* next = curl_slist_append(list_, line.c_str());
        if (next) list_ = next;
    }
    // Keeps curl from sending a header of its own under `name`.
    void suppress(const std::string& name) {
        curl_slist* next = curl_slist_append(list_, (name + ":").c_str());
        if (next) list_ = next;
    }
    curl_slist* get() const { return list_; }

private:
    curl_slist* list_ = nullptr;
};

size_t discardBody(char*, size_t size, size_t count, void*) {
    return size * count;
}

// The bounds of the client's failure lines, by kind: where a post goes and
// what a download names is a client's choice, and so is how often they fail.
sorv::RepeatedLog& failedPosts() {
    static sorv::RepeatedLog log("lines of HTTP posts that failed");
    return log;
}

sorv::RepeatedLog& refusedPosts() {
    static sorv::RepeatedLog log("lines of HTTP posts answered with a status other than 200");
    return log;
}

sorv::RepeatedLog& failedDownloads() {
    static sorv::RepeatedLog log("lines of downloads that failed");
    return log;
}

}  // namespace

struct QUORHttpClient::Exchange {
    std::string url;
    bool post = false;
    const std::string* body = nullptr;
    HeaderList headers;
    std::string* response = nullptr;  // keeps the body when set
    int fd = -1;                      // or writes it to this file when set
    bool writeFailed = false;
    bool download = false;
    uint64_t maxBytes = 0;  // of a download's body
    uint64_t written = 0;
    bool tooLarge = false;
    bool cancelled = false;
    bool stalled = false;
    long stallMs = 0;          // a download's stall bound
    curl_off_t received = -1;  // body bytes at the latest progress call
    std::chrono::steady_clock::time_point lastByte = std::chrono::steady_clock::now();
    const std::atomic<bool>* abandoned = nullptr;  // the client's flag
    const std::atomic<bool>* cut = nullptr;        // the client's other flag
    bool last = false;     // a last post: it goes out after a cut
    bool sent = false;     // the request has gone out on a connection
    bool resendRefused = false;
    long boundMs = 0;      // the whole exchange's bound, when not 0
    long status = 0;
    std::string failure;  // why perform failed
    std::string shown;    // what a failure line names after its kind; empty: the URL
};

namespace {

thread_local DownloadCancelScope* innermostScope = nullptr;

}  // namespace

DownloadCancelScope::DownloadCancelScope(std::function<bool()> cancelled)
    : cancelled_(std::move(cancelled)), outer_(innermostScope) {
    innermostScope = this;
}

DownloadCancelScope::~DownloadCancelScope() { innermostScope = outer_; }

bool DownloadCancelScope::cancelled() {
    return innermostScope != nullptr && innermostScope->cancelled_ && innermostScope->cancelled_();
}

namespace {

size_t keepBody(char* data, size_t size, size_t count, void* user) {
    auto* ex = static_cast<QUORHttpClient::Exchange*>(user);
    const size_t n = size * count;
    if (ex->response->size() + n > kMaxResponseBytes) return 0;  // aborts the transfer
    ex->response->append(data, n);
    return n;
}

size_t writeBodyToFile(char* data, size_t size, size_t count, void* user) {
    auto* ex = static_cast<QUORHttpClient::Exchange*>(user);
    const size_t n = size * count;
    if (n > ex->maxBytes - ex->written) {
        ex->tooLarge = true;
        return 0;  // aborts the transfer
    }
    ex->written += n;
    size_t done = 0;
    while (done < n) {
        const ssize_t w = ::write(ex->fd, data + done, n - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            ex->writeFailed = true;
            return 0;
        }
        done += static_cast<size_t>(w);
    }
    return n;
}

// Called by curl about once a second, also while no byte arrives: a
// non-zero answer ends the transfer. A client abandoned by its owner ends
// every transfer; a download also ends when the call that asked for it has.
int checkTransfer(void* user, curl_off_t, curl_off_t now, curl_off_t, curl_off_t) {
    auto* ex = static_cast<QUORHttpClient::Exchange*>(user);
    if (ex->abandoned != nullptr && ex->abandoned->load()) return 1;
    if (!ex->last && ex->cut != nullptr && ex->cut->load()) return 1;
    if (ex->download) {
        const auto t = std::chrono::steady_clock::now();
        if (now != ex->received) {
            ex->received = now;
            ex->lastByte = t;
        } else if (t - ex->lastByte > std::chrono::milliseconds(ex->stallMs)) {
            ex->stalled = true;
            return 1;
        }
    }
    if (ex->download && DownloadCancelScope::cancelled()) {
        ex->cancelled = true;
        return 1;
    }
    return 0;
}

// libcurl tells this once a connection is ready, made or kept, right before
// the request goes out on it.
int noteSent(void* user, char*, char*, int, int) {
    static_cast<QUORHttpClient::Exchange*>(user)->sent = true;
    return CURL_PREREQFUNC_OK;
}

// libcurl, finding a kept connection closed after it sent a request and
// before any answer came, sends the request again on a new connection
// ("Connection died, retrying a fresh connect"): a receiver that read a
// post and closed without answering would get it twice. A new socket for
// an exchange whose request has gone out is that second sending: refused,
// so a post reaches its receiver once or fails. (libcurl has no option to
// leave it out; a new connection for every post would cost a connect each.)
int refuseResend(void* user, curl_socket_t, curlsocktype) {
    auto* ex = static_cast<QUORHttpClient::Exchange*>(user);
    if (!ex->sent) return CURL_SOCKOPT_OK;
    ex->resendRefused = true;
    return CURL_SOCKOPT_ERROR;
}

}  // namespace

QUORHttpClient::QUORHttpClient(long connectTimeoutMs, long postTimeoutMs, long downloadStallMs)
    : curl_(nullptr),
      multi_(nullptr),
      connect_timeout_ms_(connectTimeoutMs),
      post_timeout_ms_(postTimeoutMs),
      download_stall_ms_(downloadStallMs) {
    globalInit();
    curl_ = curl_easy_init();
    multi_ = curl_multi_init();
    if (!curl_ || !multi_) {
        LOG(ERROR) << "Failed to create the HTTP client (curl_easy_init, curl_multi_init)";
        if (curl_) curl_easy_cleanup(static_cast<CURL*>(curl_));
        if (multi_) curl_multi_cleanup(static_cast<CURLM*>(multi_));
        curl_ = nullptr;
        multi_ = nullptr;
    }
}

QUORHttpClient::~QUORHttpClient() {
    // The multi handle holds the connections kept open: it goes last.
    if (curl_) curl_easy_cleanup(static_cast<CURL*>(curl_));
    if (multi_) curl_multi_cleanup(static_cast<CURLM*>(multi_));
}

void QUORHttpClient::abandon() {
    abandoned_.store(true);
    wake();
}

void QUORHttpClient::cut() {
    cut_.store(true);
    wake();
}

void QUORHttpClient::wake() {
    // Documented to be callable from any thread while another waits in
    // curl_multi_poll on the same handle.
    if (multi_) curl_multi_wakeup(static_cast<CURLM*>(multi_));
}

bool QUORHttpClient::stopped(const Exchange& ex) const {
    return abandoned_.load() || (!ex.last && cut_.load());
}

int QUORHttpClient::transfer(Exchange& ex) {
    CURL* curl = static_cast<CURL*>(curl_);
    CURLM* multi = static_cast<CURLM*>(multi_);
    // The multi interface, so that abandon() and cut() end a transfer at
    // once (curl_multi_wakeup) rather than at the next progress call.
    if (curl_multi_add_handle(multi, curl) != CURLM_OK) return CURLE_FAILED_INIT;
    CURLcode rc = CURLE_OK;
    bool done = false;
    for (;;) {
        int running = 0;
        if (curl_multi_perform(multi, &running) != CURLM_OK) {
            rc = CURLE_FAILED_INIT;
            break;
        }
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
            if (msg->msg == CURLMSG_DONE && msg->easy_handle == curl) {
                rc = msg->data.result;
                done = true;
            }
        }
        if (done) break;
        if (stopped(ex)) {
            rc = CURLE_ABORTED_BY_CALLBACK;
            break;
        }
        // At most a second between two looks: a download's stall and its
        // call's end are checked from the progress callback.
        if (curl_multi_poll(multi, nullptr, 0, 1000, nullptr) != CURLM_OK) {
            rc = CURLE_FAILED_INIT;
            break;
        }
    }
    // A transfer removed before its end has its connection closed.
    curl_multi_remove_handle(multi, curl);
    return rc;
}

bool QUORHttpClient::perform(Exchange& ex, const char* what) {
    CURL* curl = static_cast<CURL*>(curl_);
    sorv::RepeatedLog& failures = ex.download ? failedDownloads() : failedPosts();
    // Built only for a line: a URL's password never reaches the log.
    auto tail = [&ex, what]() { return what + (ex.shown.empty() ? shownUrl(ex.url) : ex.shown); };
    if (!curl) {
        LOG_BOUNDED(ERROR, failures) << "Exception: no HTTP client" << tail();
        return false;
    }
    if (stopped(ex)) {
        LOG_BOUNDED(ERROR, failures) << "Exception: "
                                     << (abandoned_.load() ? "the HTTP client was abandoned" : "the post was cut off")
                                     << tail();
        return false;
    }
    curl_easy_reset(curl);  // keeps the open connection
    char error[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_URL, ex.url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, ex.download ? "http" : "http,https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                     ex.boundMs > 0 ? std::min(connect_timeout_ms_, ex.boundMs) : connect_timeout_ms_);
    ex.abandoned = &abandoned_;
    ex.cut = &cut_;
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, checkTransfer);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &ex);
    if (ex.download) {
        curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, kDownloadTimeoutMs);
        // A body announced as too large is refused before it is read.
        curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(ex.maxBytes));
    } else {
        curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, ex.boundMs > 0 ? ex.boundMs : post_timeout_ms_);
    }
    if (ex.post) {
        // Sent once: see refuseResend.
        curl_easy_setopt(curl, CURLOPT_PREREQFUNCTION, noteSent);
        curl_easy_setopt(curl, CURLOPT_PREREQDATA, &ex);
        curl_easy_setopt(curl, CURLOPT_SOCKOPTFUNCTION, refuseResend);
        curl_easy_setopt(curl, CURLOPT_SOCKOPTDATA, &ex);
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, ex.body->data());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(ex.body->size()));
        // No "Expect: 100-continue" round trip before larger bodies.
        ex.headers.suppress("Expect");
    } else {
        curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    }
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, ex.headers.get());
    if (ex.fd >= 0) {
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, writeBodyToFile);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &ex);
    } else if (ex.response) {
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, keepBody);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &ex);
    } else {
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discardBody);
    }
    const CURLcode rc = static_cast<CURLcode>(transfer(ex));
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
    if (rc != CURLE_OK) {
        std::string text = error[0] ? error : curl_easy_strerror(rc);
        if (stopped(ex)) text = abandoned_.load() ? "the HTTP client was abandoned" : "the post was cut off";
        if (ex.resendRefused) {
            text = "the receiver closed the connection without answering (the post is not sent again)";
        }
        if (ex.writeFailed) text = std::string("cannot write the local file: ") + std::strerror(errno);
        if (ex.tooLarge || rc == CURLE_FILESIZE_EXCEEDED)
            text = "the file is larger than the download limit of " + std::to_string(ex.maxBytes) + " bytes";
        if (ex.cancelled) text = "the call that asked for it has ended (cancelled or past its deadline)";
        if (ex.stalled) {
            text = "no byte arrived for " + (ex.stallMs % 1000 == 0 ? std::to_string(ex.stallMs / 1000) + " s"
                                                                   : std::to_string(ex.stallMs) + " ms");
        }
        // A failed download is its request's refusal, told once by its caller.
        if (!ex.download) LOG_BOUNDED(ERROR, failures) << "Exception: " << text << tail();
        ex.failure = text;
        return false;
    }
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &ex.status);
    return true;
}

namespace {

void addJsonHeaders(HeaderList& list, const std::map<std::string, std::string>& headers) {
    for (const auto& h : headers) {
        if (sameName(h.first, "Content-Length") || sameName(h.first, "Content-Type")) continue;
        list.add(h.first, h.second);
    }
    list.add("Content-Type", "application/json");
}

}  // namespace

bool QUORHttpClient::postJsonData(const std::string& base, const std::string& path,
                                  const std::map<std::string, std::string>& headers, const std::string& json) {
    return postJsonData(base + "/" + path, headers, json);
}

bool QUORHttpClient::postJsonData(const std::string& url, const std::map<std::string, std::string>& headers,
                                  const std::string& json) {
    Exchange ex;
    ex.url = url;
    ex.post = true;
    ex.body = &json;
    addJsonHeaders(ex.headers, headers);
    return postJson(ex, json);
}

bool QUORHttpClient::postLastJson(const std::string& url, const std::string& json, long boundMs) {
    Exchange ex;
    ex.url = url;
    ex.post = true;
    ex.body = &json;
    ex.last = true;
    ex.boundMs = boundMs;
    addJsonHeaders(ex.headers, {});
    return postJson(ex, json);
}

bool QUORHttpClient::postJson(Exchange& ex, const std::string& json) {
    if (!perform(ex, ", when post meta data to url: ")) return false;
    if (ex.status != 200) {
        // The body is the receiver's to know, not the log's: a result may be
        // large, and its every answer of 500 would write it again.
        LOG_BOUNDED(ERROR, refusedPosts())
            << "Failed to post data to url:" << shownUrl(ex.url) << ", with status: " << ex.status << " ("
            << json.size() << " bytes of JSON)";
        return false;
    }
    return true;
}

bool QUORHttpClient::postJsonData(const std::string& url, const std::map<std::string, std::string>& headers,
                                  const std::string& json, std::string& response) {
    Exchange ex;
    std::string body;
    ex.url = url;
    ex.post = true;
    ex.body = &json;
    ex.response = &body;
    addJsonHeaders(ex.headers, headers);
    if (!perform(ex, " when post data to url: ")) return false;
    if (ex.status != 200) {
        LOG_BOUNDED(ERROR, refusedPosts())
            << "Failed to post data to url:" << shownUrl(url) << ", with status: " << ex.status;
        return false;
    }
    response.swap(body);
    return true;
}

bool QUORHttpClient::postImageData(const std::string& base, const std::string& id,
                                   const std::map<std::string, std::string>& headers, const void* data, int len) {
    return postImage(base + "/" + id, headers, data, len, shownUrl(base) + ", pipelineid: " + quoted(id));
}

bool QUORHttpClient::postImageData(const std::string& url, const std::map<std::string, std::string>& headers,
                                   const void* data, int len) {
    return postImage(url, headers, data, len, "");
}

bool QUORHttpClient::postImage(const std::string& url, const std::map<std::string, std::string>& headers,
                               const void* data, int len, std::string shown) {
    Exchange ex;
    ex.shown = std::move(shown);
    std::string body;
    base64Encode(data, len, body);
    ex.url = url;
    ex.post = true;
    ex.body = &body;
    bool hasType = false;
    for (const auto& h : headers) {
        if (sameName(h.first, "Content-Length")) continue;
        if (sameName(h.first, "Content-Type")) hasType = true;
        ex.headers.add(h.first, h.second);
    }
    if (!hasType) ex.headers.add("Content-Type", "x-application/octet-stream");
    if (!perform(ex, ", when post image data to url: ")) return false;
    return ex.status == 200;
}

bool QUORHttpClient::download(const std::string& url, const std::string& path, bool textMode, uint64_t maxBytes) {
    // As the log and the client see it: without a password.
    const std::string shown = shownUrl(url);
    VLOG(2) << "Download the file: " << shown;
    // A file that cannot be had is its request's refusal, told once by its
    // caller.
    AgentUrl parsed(url);
    if (!parsed.doParse()) {
        refuseRequest("Cannot download " + shown + ": it is not a URL");
        return false;
    }
    if (parsed.protocol() != HTTP_PROTOCOL) {
        refuseRequest("Cannot download " + shown + ": files are downloaded from http:// URLs only");
        return false;
    }
    std::vector<char> tmp(path.begin(), path.end());
    const char suffix[] = ".part-XXXXXX";
    tmp.insert(tmp.end(), suffix, suffix + sizeof(suffix));  // with the NUL
    Exchange ex;
    ex.fd = ::mkstemp(tmp.data());
    if (ex.fd < 0) {
        LOG_BOUNDED(ERROR, failedDownloads()) << "Exception: cannot create a file beside " << path << ": "
                                              << std::strerror(errno) << ", when download url: " << shown;
        return false;
    }
    ex.url = url;
    ex.download = true;
    ex.stallMs = download_stall_ms_;
    ex.maxBytes = maxBytes;
    bool ok = perform(ex, ", when download url: ");
    // A file a request names that cannot be had is the request's to mend.
    if (!ok && !ex.failure.empty()) refuseRequest("Cannot download " + shown + ": " + ex.failure);
    if (ok && ex.status != 200) {
        refuseRequest("Cannot download " + shown + ": the server answered HTTP " + std::to_string(ex.status));
        ok = false;
    }
    // The agent's own faults: its request's refusal says so.
    if (ok && (::fchmod(ex.fd, 0644) != 0 || ::fsync(ex.fd) != 0)) {
        refuseRequest("The agent failed to write the downloaded file " + path + ": " + std::strerror(errno), false);
        ok = false;
    }
    if (::close(ex.fd) != 0 && ok) {
        refuseRequest("The agent failed to write the downloaded file " + path + ": " + std::strerror(errno), false);
        ok = false;
    }
    if (ok && ::rename(tmp.data(), path.c_str()) != 0) {
        refuseRequest("The agent failed to move the downloaded file to " + path + ": " + std::strerror(errno), false);
        ok = false;
    }
    if (!ok) ::unlink(tmp.data());
    (void)textMode;
    return ok;
}

}  // namespace agent
}  // namespace quor
