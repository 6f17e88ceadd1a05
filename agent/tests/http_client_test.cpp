// The HTTP client against a real server on loopback: JSON and frame posts,
// headers, statuses, time-outs and downloads.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "RepeatedLog.h"
#include "agent_http_client.h"
#include "agent_refusal.h"
#include "fixtures.h"
#include "http_test_server.h"
#include "log_capture.h"

using namespace quor::agent;
using quor_test::HttpRequest;
using quor_test::HttpResponse;
using quor_test::HttpTestServer;

namespace {

// The client's failure lines are bounded by kind and source (five in full
// every 10 s): a test that reads them logs as a source of its own.
#define OWN_LOG_SHARE()                                         \
    const sorv::RepeatedLog::Source logShare([]() {             \
        return std::string(::testing::UnitTest::GetInstance()   \
                               ->current_test_info()            \
                               ->name());                       \
    })

// Milliseconds since `start`: durations are compared, and printed, as numbers.
int64_t msSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

HttpResponse statusFromPath(const HttpRequest& req) {
    HttpResponse res;
    if (req.target.find("/s201") != std::string::npos) res.status = 201;
    if (req.target.find("/s204") != std::string::npos) res.status = 204;
    if (req.target.find("/s404") != std::string::npos) res.status = 404;
    if (req.target.find("/hang") != std::string::npos) res.hang = true;
    if (req.target.find("/token") != std::string::npos) res.body = "{\"token\": \"secret-reply\"}";
    if (req.target.find("/file") != std::string::npos) res.body = std::string("line1\nline2\0bin", 15);
    return res;
}

TEST(HttpClient, JsonPostsReplaceContentHeadersWhateverTheirCase) {
    HttpTestServer server(statusFromPath);
    QUORHttpClient client;
    const std::map<std::string, std::string> headers{
        {"Content-Type", "text/plain"}, {"content-length", "999"}, {"X-Extra", "1"}};
    EXPECT_TRUE(client.postJsonData(server.url() + "/metadata", "42", headers, "{\"a\": 1}"));
    EXPECT_TRUE(client.postJsonData(server.url() + "/plain", {}, "{}"));
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].target, "/metadata/42");
    EXPECT_EQ(reqs[0].headers["content-type"], "application/json");
    EXPECT_EQ(reqs[0].headers["content-length"], "8");
    EXPECT_EQ(reqs[0].headers["x-extra"], "1");
    EXPECT_EQ(reqs[0].body, "{\"a\": 1}");
    EXPECT_EQ(reqs[0].headers.count("expect"), 0u);
    EXPECT_EQ(reqs[1].connection, reqs[0].connection);  // the connection is kept
}

TEST(HttpClient, StatusesOtherThan200FailAndAreLogged) {
    OWN_LOG_SHARE();
    HttpTestServer server(statusFromPath);
    QUORHttpClient client;
    sorv_test::LogCapture log;
    EXPECT_FALSE(client.postJsonData(server.url() + "/s201", {}, "{\"k\": 2}"));
    EXPECT_TRUE(
        log.contains("Failed to post data to url:\"" + server.url() + "/s201\", with status: 201 (8 bytes of JSON)"))
        << log.text();
    EXPECT_FALSE(log.contains("\"k\"")) << "a post's body reached the log";
    EXPECT_FALSE(client.postJsonData(server.url(), "s204", {}, "{}"));
    EXPECT_TRUE(log.contains("with status: 204"));
    log.clear();
    EXPECT_FALSE(client.postImageData(server.url() + "/s404", "1", {}, "ab", 2));
    EXPECT_EQ(log.text(), "");  // frame posts do not log statuses
}

TEST(HttpClient, ResponseTextFormKeepsTheBodyAndNeverLogsIt) {
    OWN_LOG_SHARE();
    HttpTestServer server(statusFromPath);
    QUORHttpClient client;
    sorv_test::LogCapture log;
    std::string response = "unchanged";
    EXPECT_TRUE(client.postJsonData(server.url() + "/token", {}, "{\"password\": \"hunter2\"}", response));
    EXPECT_EQ(response, "{\"token\": \"secret-reply\"}");
    response = "unchanged";
    EXPECT_FALSE(client.postJsonData(server.url() + "/s404/token", {}, "{\"password\": \"hunter2\"}", response));
    EXPECT_EQ(response, "unchanged");
    EXPECT_TRUE(log.contains("with status: 404"));
    EXPECT_FALSE(log.contains("hunter2"));
    EXPECT_FALSE(log.contains("secret-reply"));
}

TEST(HttpClient, FramePostsAreBase64WithTheCallersContentType) {
    HttpTestServer server(statusFromPath);
    QUORHttpClient client;
    EXPECT_TRUE(client.postImageData(server.url() + "/image", "7", {}, "foob", 4));
    EXPECT_TRUE(client.postImageData(server.url() + "/image", "7", {{"content-type", "image/x"}}, "", 0));
    EXPECT_TRUE(client.postImageData(server.url() + "/image", "7", {{"Content-Length", "1"}}, "f", 1));
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[0].target, "/image/7");
    EXPECT_EQ(reqs[0].body, "Zm9vYg");
    EXPECT_EQ(reqs[0].headers["content-type"], "x-application/octet-stream");
    EXPECT_EQ(reqs[0].headers["content-length"], "6");
    EXPECT_EQ(reqs[1].body, "");
    EXPECT_EQ(reqs[1].headers["content-type"], "image/x");
    EXPECT_EQ(reqs[1].headers["content-length"], "0");
    EXPECT_EQ(reqs[2].headers["content-length"], "2");
}

TEST(HttpClient, UnreachableAndSilentServersFailWithinTheTimeOut) {
    OWN_LOG_SHARE();
    QUORHttpClient quick(1000, 1000);
    sorv_test::LogCapture log;
    int freePort;
    {
        HttpTestServer gone;
        freePort = gone.port();
    }
    EXPECT_FALSE(quick.postJsonData("http://127.0.0.1:" + std::to_string(freePort), "1", {}, "{}"));
    EXPECT_TRUE(log.contains("Exception: ")) << log.text();
    EXPECT_TRUE(log.contains(", when post meta data to url: \"http://127.0.0.1:" + std::to_string(freePort) + "/1\""));
    HttpTestServer server(statusFromPath);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(quick.postImageData(server.url() + "/hang", "3", {}, "x", 1));
    EXPECT_LT(msSince(start), 10000) << "ms for a post bounded to 1000 ms";
    EXPECT_TRUE(log.contains(" when post image data to url: \"" + server.url() + "/hang\", pipelineid: \"3\""))
        << log.text();
    EXPECT_FALSE(quick.postJsonData("ftp://127.0.0.1/x", {}, "{}"));
}

TEST(HttpClient, FailedPostsAreLoggedFiveTimesASourceAndCounted) {
    OWN_LOG_SHARE();
    int freePort;
    {
        HttpTestServer gone;
        freePort = gone.port();
    }
    HttpTestServer server(statusFromPath);
    QUORHttpClient client;
    sorv_test::LogCapture log;
    for (int i = 0; i < 30; ++i) {
        EXPECT_FALSE(client.postJsonData("http://127.0.0.1:" + std::to_string(freePort), "1", {}, "{}"));
        EXPECT_FALSE(client.postJsonData(server.url() + "/s404", "1", {}, "{}"));
    }
    size_t refused = 0, answered = 0;
    for (const std::string& line : log.lines()) {
        refused += line.find(", when post meta data to url: \"http://127.0.0.1:" + std::to_string(freePort)) !=
                   std::string::npos;
        answered += line.find("with status: 404") != std::string::npos;
    }
    EXPECT_EQ(refused, 5u) << log.text();
    EXPECT_EQ(answered, 5u) << log.text();
}

// A receiver that never answers: a cut ends the post in flight at once, not
// at the client's next look at its flags when a libcurl timer wakes it (its
// connection's, about 200 ms after it connected; its progress call's, once a
// second). Each of five posts is cut as soon as the receiver has it, early
// in that first wait: most must return well before its end. Every later
// post but a session's last one, which has its own bound, fails at once.
TEST(HttpClient, ACutEndsThePostInFlightAtOnceAndTheLastPostStillGoesOut) {
    HttpTestServer server(statusFromPath);
    std::vector<int64_t> cutToReturn;
    for (size_t n = 1; n <= 5; ++n) {
        QUORHttpClient client;
        std::atomic<int64_t> returnedMs{-1};
        const auto posted = std::chrono::steady_clock::now();
        std::thread poster([&]() {
            EXPECT_FALSE(client.postJsonData(server.url() + "/hang", "1", {}, "{\"n\": 1}"));
            returnedMs = msSince(posted);
        });
        ASSERT_TRUE(server.waitFor(n, 60000));
        const int64_t cutMs = msSince(posted);
        client.cut();
        poster.join();
        cutToReturn.push_back(returnedMs.load() - cutMs);
    }
    std::string shown;
    for (int64_t ms : cutToReturn) shown += " " + std::to_string(ms);
    std::sort(cutToReturn.begin(), cutToReturn.end());
    EXPECT_LT(cutToReturn[2], 100) << "ms from each cut to its poster's return:" << shown
                                   << " (the cut does not wake the transfer: it waits for libcurl's next timer)";
    EXPECT_LT(cutToReturn.back(), 1000) << "ms from each cut to its poster's return:" << shown;
    QUORHttpClient client;
    client.cut();
    EXPECT_FALSE(client.postJsonData(server.url(), "2", {}, "{\"n\": 2}"));
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(client.postLastJson(server.url() + "/hang/3", "{\"n\": 3}", 500));
    const int64_t took = msSince(start);
    EXPECT_GE(took, 400) << "ms of a last post bounded to 500 ms";
    EXPECT_LT(took, 5000) << "ms of a last post bounded to 500 ms";
    EXPECT_TRUE(client.postLastJson(server.url() + "/4", "{\"n\": 4}", 5000));
    const auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 7u);  // the post made after the cut never went out
    EXPECT_EQ(reqs[5].body, "{\"n\": 3}");
    EXPECT_EQ(reqs[6].target, "/4");
    EXPECT_EQ(reqs[6].headers.at("content-type"), "application/json");
    // Abandoned, the client posts nothing more, not even a last post.
    client.abandon();
    EXPECT_FALSE(client.postLastJson(server.url() + "/5", "{}", 5000));
    EXPECT_EQ(server.requests().size(), 7u);
}

// A receiver that reads a post and closes the connection without answering:
// the post fails, and it is not sent again (libcurl would, on a new
// connection, since the closed one was kept from the post before).
TEST(HttpClient, APostIsSentOnceWhenItsReceiverClosesWithoutAnswering) {
    OWN_LOG_SHARE();
    std::atomic<int> dropped{0};
    HttpTestServer server([&](const HttpRequest& req) {
        HttpResponse res;
        if (req.body == "{\"n\": 2}" && dropped++ == 0) res.drop = true;
        return res;
    });
    QUORHttpClient client;
    EXPECT_TRUE(client.postJsonData(server.url() + "/metadata", "1", {}, "{\"n\": 1}"));
    EXPECT_FALSE(client.postJsonData(server.url() + "/metadata", "1", {}, "{\"n\": 2}"));
    EXPECT_TRUE(client.postImageData(server.url() + "/image/1", {}, "abc", 3));
    const auto reqs = server.requests();
    std::vector<std::string> bodies;
    for (const auto& r : reqs) bodies.push_back(r.body);
    EXPECT_EQ(bodies, (std::vector<std::string>{"{\"n\": 1}", "{\"n\": 2}", "YWJj"}))
        << "a post the receiver dropped was sent again";
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[1].connection, reqs[0].connection) << "the second post did not go on the kept connection";
}

// A URL's password never reaches the log, whatever fails.
TEST(HttpClient, APasswordInAUrlIsNeverLogged) {
    OWN_LOG_SHARE();
    int freePort;
    {
        HttpTestServer gone;
        freePort = gone.port();
    }
    HttpTestServer server(statusFromPath);
    const std::string authority = "alice:S3cretPW@127.0.0.1:";
    QUORHttpClient client;
    sorv_test::LogCapture log;
    EXPECT_FALSE(client.postJsonData("http://" + authority + std::to_string(freePort) + "/cb/metadata/1", {}, "{}"));
    EXPECT_FALSE(client.postJsonData("http://" + authority + std::to_string(server.port()) + "/s404", {}, "{}"));
    EXPECT_FALSE(client.postImageData("http://" + authority + std::to_string(freePort) + "/image", "1", {}, "x", 1));
    EXPECT_FALSE(client.download("http://" + authority + std::to_string(server.port()) + "/s404/m.onnx",
                                 sorv_test::makeTempDir("agentpw") + "/m.onnx", false, uint64_t(1) << 20));
    EXPECT_FALSE(client.download("http://alice:S3cretPW@127.0.0.1:99999/m.onnx",
                                 sorv_test::makeTempDir("agentpw") + "/m.onnx", false, uint64_t(1) << 20));
    const Refusal refusal = takeRefusal();
    EXPECT_EQ(refusal.reason.find("S3cretPW"), std::string::npos) << refusal.reason;
    EXPECT_FALSE(log.contains("S3cretPW")) << log.text();
    EXPECT_TRUE(log.contains("alice:***@127.0.0.1:" + std::to_string(freePort) + "/cb/metadata/1")) << log.text();
    EXPECT_TRUE(log.contains("alice:***@127.0.0.1:" + std::to_string(server.port()) + "/s404\", with status: 404"))
        << log.text();
}

using sorv_test::readFile;

constexpr uint64_t kCap = 1 << 20;  // download limit of these tests

size_t entries(const std::string& dir) {
    size_t n = 0;
    for (auto it = std::filesystem::directory_iterator(dir); it != std::filesystem::directory_iterator(); ++it) ++n;
    return n;
}

TEST(HttpClient, DownloadsWriteTheBodyByteForByte) {
    HttpTestServer server(statusFromPath);
    const std::string dir = sorv_test::makeTempDir("agentdl");
    QUORHttpClient client;
    EXPECT_TRUE(client.download(server.url() + "/file", dir + "/text.py", true, kCap));
    EXPECT_TRUE(client.download(server.url() + "/file", dir + "/bin.onnx", false, kCap));
    EXPECT_EQ(readFile(dir + "/text.py"), std::string("line1\nline2\0bin", 15));
    EXPECT_EQ(readFile(dir + "/bin.onnx"), std::string("line1\nline2\0bin", 15));
    EXPECT_EQ(entries(dir), 2u);
    EXPECT_EQ(server.requests()[0].method, "GET");
    struct stat st {};
    ASSERT_EQ(::stat((dir + "/text.py").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST(HttpClient, FailedDownloadsLeaveNothingBehind) {
    OWN_LOG_SHARE();
    HttpTestServer server(statusFromPath);
    const std::string dir = sorv_test::makeTempDir("agentdl");
    // A stall bound of 1 s in place of the agent's 30 s: the stall is seen
    // the same way whatever its length.
    QUORHttpClient client(1000, 1000, 1000);
    sorv_test::LogCapture log;
    // A file that cannot be had is its request's refusal (logged once, as
    // the request is answered), with the reason.
    const auto refused = [&](const std::string& url, const std::string& reason) {
        takeRefusal();
        EXPECT_FALSE(client.download(url, dir + "/model.onnx", false, kCap)) << url;
        const std::string recorded = takeRefusal().reason;
        EXPECT_NE(recorded.find(reason), std::string::npos) << url << ": " << recorded;
    };
    refused(server.url() + "/s404/file", "the server answered HTTP 404");
    {
        // A stall that is not seen fails here 20 s on, when this scope ends
        // the download, not after the download's own hour.
        const auto began = std::chrono::steady_clock::now();
        DownloadCancelScope giveUp(
            [&]() { return std::chrono::steady_clock::now() - began > std::chrono::seconds(20); });
        refused(server.url() + "/hang", "no byte arrived for 1 s");
    }
    EXPECT_EQ(entries(dir), 0u);
    refused("https://127.0.0.1/x", "files are downloaded from http:// URLs only");
    refused("ftp://127.0.0.1/x", "files are downloaded from http:// URLs only");
    refused("http:/", "\"http:/\": it is not a URL");
    EXPECT_EQ(log.text(), "");
    EXPECT_FALSE(client.download(server.url() + "/file", dir + "/missing/dir/a", false, kCap));
    EXPECT_TRUE(log.contains("cannot create a file beside " + dir + "/missing/dir/a"));
    EXPECT_EQ(entries(dir), 0u);
    // A file already in place stays as it was when a new download fails.
    std::ofstream(dir + "/kept") << "old";
    EXPECT_FALSE(client.download(server.url() + "/s404", dir + "/kept", false, kCap));
    EXPECT_EQ(readFile(dir + "/kept"), "old");
    EXPECT_EQ(entries(dir), 1u);
}

TEST(HttpClient, DownloadsStopAtTheSizeLimitAndWhenTheirCallEnds) {
    OWN_LOG_SHARE();
    HttpTestServer server([](const HttpRequest& req) {
        HttpResponse res = statusFromPath(req);
        if (req.target == "/big") res.body.assign(kCap + 1, 'x');
        if (req.target == "/fits") res.body.assign(kCap, 'x');
        return res;
    });
    const std::string dir = sorv_test::makeTempDir("agentdl");
    QUORHttpClient client;
    takeRefusal();
    EXPECT_FALSE(client.download(server.url() + "/big", dir + "/big.onnx", false, kCap));
    EXPECT_EQ(takeRefusal().reason, "Cannot download \"" + server.url() +
                                        "/big\": the file is larger than the download limit of 1048576 bytes");
    EXPECT_EQ(entries(dir), 0u);
    EXPECT_TRUE(client.download(server.url() + "/fits", dir + "/fits.onnx", false, kCap));
    EXPECT_EQ(readFile(dir + "/fits.onnx").size(), kCap);

    // A server that never answers: the download ends with the call that
    // asked for it, long before the client's own stall time-out (30 s).
    std::atomic<bool> callEnded{false};
    std::thread ender([&]() {
        server.waitFor(3, 60000);
        callEnded = true;
    });
    const auto start = std::chrono::steady_clock::now();
    takeRefusal();
    {
        DownloadCancelScope scope([&]() { return callEnded.load(); });
        EXPECT_FALSE(client.download(server.url() + "/hang", dir + "/hang.onnx", false, kCap));
    }
    ender.join();
    EXPECT_LT(msSince(start), 20000) << "ms for a download whose call ended";
    const std::string reason = takeRefusal().reason;
    EXPECT_NE(reason.find("the call that asked for it has ended"), std::string::npos) << reason;
    EXPECT_EQ(entries(dir), 1u);
    EXPECT_FALSE(DownloadCancelScope::cancelled());  // outside any scope
}

}  // namespace
