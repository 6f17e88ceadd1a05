// RESTful sessions: results of pipelines on the real executor posted to a
// real HTTP server on loopback.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "agent_infer_restful.h"
#include "agent_test_env.h"
#include "agent_utils.h"
#include "http_test_server.h"
#include "log_capture.h"

using namespace quor::agent;
using quor_test::HttpRequest;

namespace {

// Each test builds its own pipeline through the shared PipelineMgr and QUORRestfulInferManager
// singletons and unloads it before it ends, so the singletons carry no pipeline or session into
// the next test; server_ records every post it receives, in order of arrival.
class Restful : public ::testing::Test {
protected:
    void SetUp() override {
        mgr_ = PipelineMgr::instance();
        restful_ = QUORRestfulInferManager::instance();
    }
    // The config is named "restful"; if creation fails, the EXPECT marks the test failed, but the
    // identity is still built from whatever id the status holds.
    PipelineIdentity create(PipelineType type, const std::string& config) {
        PipelineWorkStatus status;
        EXPECT_TRUE(mgr_->createPipeline(quor_test::pipelineConfig("restful", type, config), status));
        return PipelineIdentity{status.id_};
    }
    // Only the callback url is set; infer_type_ and the image list stay at their defaults, and
    // callers that need more set them after this returns.
    std::unique_ptr<InferData> request(const std::string& url) {
        auto data = make_unique_quor<InferData>();
        data->restful_cb_.url_ = url;
        return data;
    }
    // Keeps only posts whose target matches exactly, in arrival order, so index i of the result
    // lines up with the i-th post to that path.
    static std::vector<HttpRequest> to(const std::vector<HttpRequest>& all, const std::string& target) {
        std::vector<HttpRequest> out;
        for (const auto& r : all) {
            if (r.target == target) out.push_back(r);
        }
        return out;
    }

    PipelineMgr::Ptr mgr_;
    QUORRestfulInferManager::Ptr restful_;
    quor_test::HttpTestServer server_;
};

// Every frame gives one metadata post and one image post, and the session ends with one more
// metadata post for the state; with 10 clip frames, for example, the server waits for 21 posts: 11
// metadata and 10 image.
TEST_F(Restful, StreamSessionPostsMetadataFramesAndTheFinalState) {
    quor_test::StreamOptions options;
    options.outputHook = "with_frame";
    options.frameBytes = 300;
    const PipelineIdentity id = create(SORV_STREAM, quor_test::writeStreamConfig(options));
    const std::string cb = server_.url() + "/cb";
    ASSERT_TRUE(restful_->doStreamInfer(id, request(cb)));
    const size_t frames = quor_test::kClipFrames;
    // On time-out, the count of posts that did arrive is printed.
    ASSERT_TRUE(server_.waitFor(2 * frames + 1, 120000)) << server_.count();

    const auto all = server_.requests();
    const auto metadata = to(all, "/cb/metadata/" + id.pipeline_id_);
    const auto images = to(all, "/cb/image/" + id.pipeline_id_);
    ASSERT_EQ(metadata.size(), frames + 1);
    ASSERT_EQ(images.size(), frames);
    for (size_t i = 0; i < frames; ++i) {
        // Only the start of the body is pinned, including the key spelled "pipline_id" and ids
        // counted from 0 in frame order; the detections that follow are not compared.
        const std::string prefix = "{\"pipline_id\": \"" + id.pipeline_id_ + "\",\"id\": " + std::to_string(i) +
                                   ",\"detections\": [{\"label_id\": \"";
        EXPECT_EQ(metadata[i].body.find(prefix), 0u) << metadata[i].body;
        EXPECT_EQ(metadata[i].headers.at("content-type"), "application/json");
        std::string expected;
        // With frameBytes 300 and the "with_frame" hook, frame i is expected to be 300 bytes that
        // all equal i mod 256, and its image post to be that buffer in base64.
        const std::string frame(300, static_cast<char>(i % 256));
        base64Encode(frame.data(), 300, expected);
        EXPECT_EQ(images[i].body, expected) << "frame " << i;
        EXPECT_EQ(images[i].headers.at("content-type"), "x-application/octet-stream");
    }
    // The stream ended by itself.
    EXPECT_EQ(metadata.back().body, "{\"pipline_id\": \"" + id.pipeline_id_ + "\",\"state\": \"stream_eos\"}");
    // All posts of a session go one at a time over one connection.
    EXPECT_EQ(all.front().connection, all.back().connection);

    // The session has ended with the stream: a new one starts a new run.
    ASSERT_TRUE(restful_->doStreamInfer(id, request(cb)));
    // The server keeps the posts of both runs, so the wait doubles the count of one run.
    ASSERT_TRUE(server_.waitFor(2 * (2 * frames + 1), 120000)) << server_.count();
    std::vector<PipelineWorkStatus> status;
    // Unloading ends the session and releases the RESTful controller kept for this pipeline.
    ASSERT_TRUE(mgr_->unloadPipeline(&id, status));
    // Unloading released the controller: the next request makes a new one,
    // which finds no pipeline.
    takeRefusal();
    EXPECT_FALSE(restful_->doStreamInfer(id, request(cb)));
    EXPECT_NE(takeRefusal().reason.find("There is no pipeline"), std::string::npos);
}

// Every bad url is refused before anything is posted: the empty one, an ftp or a file scheme, and
// port 99999, which is above 65535; the refusal names the url in quotes.
TEST_F(Restful, RequestsWithoutAUsableCallbackOrPipelineAreRefused) {
    const PipelineIdentity id = create(SORV_STREAM, quor_test::writeStreamConfig());
    for (const std::string url : {"", "ftp://127.0.0.1/x", "http://127.0.0.1:99999", "file:///tmp/x"}) {
        takeRefusal();
        EXPECT_FALSE(restful_->doStreamInfer(id, request(url))) << url;
        EXPECT_NE(takeRefusal().reason.find("Invalid callback url \"" + url + "\""), std::string::npos) << url;
    }
    // A null request is refused without reading any url.
    EXPECT_FALSE(restful_->doStreamInfer(id, nullptr));
    PipelineIdentity missing{"12345"};
    for (int i = 0; i < 2; ++i) {
        // Not kept after its init failed: each request tries afresh.
        EXPECT_FALSE(restful_->doImageInfer(missing, request(server_.url())));
        EXPECT_NE(takeRefusal().reason.find("There is no pipeline"), std::string::npos);
    }
    // None of the refused requests reached the server.
    EXPECT_EQ(server_.count(), 0u);
    std::vector<PipelineWorkStatus> status;
    ASSERT_TRUE(mgr_->unloadPipeline(&id, status));
}

// The test expects the config {3} to yield three times kClipFrames frames, so the first session is
// still working when the second request comes.
TEST_F(Restful, AWorkingSessionCannotBeTakenOverByASecondRequest) {
    const PipelineIdentity id = create(SORV_STREAM, quor_test::writeStreamConfig({3}));
    quor_test::HttpTestServer other;
    ASSERT_TRUE(restful_->doStreamInfer(id, request(server_.url() + "/a")));
    // Waiting for a first post makes sure the session is running before the competing request is
    // made.
    ASSERT_TRUE(server_.waitFor(1, 60000));
    takeRefusal();
    EXPECT_FALSE(restful_->doStreamInfer(id, request(other.url() + "/b")));
    EXPECT_NE(takeRefusal().reason.find("A RESTful session already runs on pipeline "), std::string::npos);
    // The first receiver gets every result and the end; the second nothing.
    const size_t posts = 3 * quor_test::kClipFrames + 1;
    ASSERT_TRUE(server_.waitFor(posts, 120000)) << server_.count();
    const auto metadata = to(server_.requests(), "/a/metadata/" + id.pipeline_id_);
    ASSERT_EQ(metadata.size(), posts);
    EXPECT_EQ(metadata.back().body, "{\"pipline_id\": \"" + id.pipeline_id_ + "\",\"state\": \"stream_eos\"}");
    EXPECT_EQ(other.count(), 0u);
    std::vector<PipelineWorkStatus> status;
    ASSERT_TRUE(mgr_->unloadPipeline(&id, status));
}

// Accepts connections on a loopback port and never answers.
class SilentReceiver {
public:
    // The address is left with port 0, so the kernel picks a free loopback port; getsockname reads
    // it back. A failure marks the test failed, but construction goes on.
    SilentReceiver() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(addr);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 16) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            ADD_FAILURE() << "cannot listen on loopback";
        }
        port_ = ntohs(addr.sin_port);
    }
    // Accepted connections are held open until now, so a peer sees no reply and no close before
    // the receiver is destroyed.
    ~SilentReceiver() {
        for (int fd : accepted_) ::close(fd);
        ::close(fd_);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // Waits (at most `ms`) for a connection and keeps it open.
    bool accept(int ms) {
        // poll returns 1 when a connection waits, 0 on time-out and -1 on error; only 1 goes on to
        // accept.
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, ms) != 1) return false;
        // The accepted descriptor is kept whatever its value; a negative result is then reported
        // as false.
        accepted_.push_back(::accept(fd_, nullptr, nullptr));
        return accepted_.back() >= 0;
    }

private:
    // This is the listening socket; accepted_ holds the connections taken from it.
    int fd_ = -1;
    int port_ = 0;
    std::vector<int> accepted_;
};

// The receiver takes the connection but never answers, so the session's first post blocks inside
// the HTTP client.
TEST_F(Restful, UnloadAbandonsThePostsOfAReceiverThatNeverAnswers) {
    const PipelineIdentity id = create(SORV_STREAM, quor_test::writeStreamConfig({3}));
    SilentReceiver receiver;
    ASSERT_TRUE(restful_->doStreamInfer(id, request(receiver.url())));
    ASSERT_TRUE(receiver.accept(60000));  // the first post hangs
    const auto start = std::chrono::steady_clock::now();
    std::vector<PipelineWorkStatus> status;
    // The time measured is the unload alone, started after the post is known to hang.
    ASSERT_TRUE(mgr_->unloadPipeline(&id, status));
    // Well below the post time-out, which it used to wait for.
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count(),
              QUORHttpClient::kPostTimeoutMs * 2 / 3)
        << "ms to unload a pipeline whose receiver holds a post";
}

// The request is only checked to be accepted; the test neither waits for nor checks any post to
// this port.
TEST_F(Restful, AnHttpsCallbackIsAccepted) {
    const PipelineIdentity id = create(SORV_STREAM, quor_test::writeStreamConfig());
    EXPECT_TRUE(restful_->doStreamInfer(id, request("https://127.0.0.1:1/cb")));
    std::vector<PipelineWorkStatus> status;
    ASSERT_TRUE(mgr_->unloadPipeline(&id, status));
}

// The pipeline's own refusal is passed back to the caller and marked as an invalid request, not
// just as a failure.
TEST_F(Restful, ARequestThePipelineRefusesIsRefusedToTheCallerAndStartsNoSession) {
    const PipelineIdentity id = create(SORV_IMAGE, quor_test::writeImageConfig());
    takeRefusal();
    EXPECT_FALSE(restful_->doStreamInfer(id, request(server_.url())));  // a stream request on an image pipeline
    const Refusal refusal = takeRefusal();
    EXPECT_EQ(refusal.reason, "Pipeline " + id.pipeline_id_ + " takes images, not a stream");
    EXPECT_TRUE(refusal.invalidRequest);
    // Nothing was posted, and the pipeline's RESTful session is still to be
    // had: images are served.
    auto data = request(server_.url());
    data->infer_type_ = IMAGE;
    // 8 × 8 pixels × 4 bytes for BGRA gives the 256 bytes sized here.
    auto image = std::make_shared<Image>();
    image->format_ = BGRA;
    image->width_ = 8;
    image->height_ = 8;
    image->resize(256);
    data->image_.images_.push_back(image);
    ASSERT_TRUE(restful_->doImageInfer(id, std::move(data)));
    ASSERT_TRUE(server_.waitFor(1, 60000));
    // The image gets id 0 because image->id_ is never set.
    EXPECT_EQ(server_.requests()[0].body.find("{\"pipline_id\": \"" + id.pipeline_id_ + "\",\"id\": 0,"), 0u);
    std::vector<PipelineWorkStatus> status;
    ASSERT_TRUE(mgr_->unloadPipeline(&id, status));
}

TEST_F(Restful, ImageSessionPostsEachResultAndEndsWithTheUnload) {
    const PipelineIdentity id = create(SORV_IMAGE, quor_test::writeImageConfig());
    // Image ids 0 and 1 are expected back as the "id" of the two result posts, in that order.
    for (uint64_t i = 0; i < 2; ++i) {
        auto data = request(server_.url() + "/img");
        data->infer_type_ = IMAGE;
        auto image = std::make_shared<Image>();
        image->id_ = i;
        image->format_ = BGRA;
        image->width_ = 8;
        image->height_ = 8;
        image->resize(256);
        data->image_.images_.push_back(image);
        ASSERT_TRUE(restful_->doImageInfer(id, std::move(data)));
    }
    ASSERT_TRUE(server_.waitFor(2, 60000));
    // Images for another callback would take the session's posts away.
    auto elsewhere = request(server_.url() + "/other");
    elsewhere->infer_type_ = IMAGE;
    EXPECT_FALSE(restful_->doImageInfer(id, std::move(elsewhere)));
    std::vector<PipelineWorkStatus> status;
    ASSERT_TRUE(mgr_->unloadPipeline(&id, status));  // waits for the session to post its end
    const auto metadata = to(server_.requests(), "/img/metadata/" + id.pipeline_id_);
    // Two results and one final state; the state is "stopped", not "stream_eos", because the
    // unload ended the session.
    ASSERT_EQ(metadata.size(), 3u);
    EXPECT_EQ(metadata[0].body.find("{\"pipline_id\": \"" + id.pipeline_id_ + "\",\"id\": 0,"), 0u);
    EXPECT_EQ(metadata[1].body.find("{\"pipline_id\": \"" + id.pipeline_id_ + "\",\"id\": 1,"), 0u);
    EXPECT_EQ(metadata[2].body, "{\"pipline_id\": \"" + id.pipeline_id_ + "\",\"state\": \"stopped\"}");
}

// A producer's end of the input stream ends a RESTful stream session: the
// pipeline is stopped and the state posted is "stream_eos".
TEST_F(Restful, TheEndOfTheInputStreamStopsThePipelineAndPostsStreamEos) {
    // With {1000}, the stream would run far longer than the test, so only the event below can end
    // it.
    const PipelineIdentity id = create(SORV_STREAM, quor_test::writeStreamConfig({1000}));
    const std::string cb = server_.url() + "/eos";
    // The controller is made directly, not through the manager, so init() has to be called before
    // start().
    auto session = std::make_shared<QUORRestfulStreamInferController>(id, cb);
    ASSERT_TRUE(session->init());
    ASSERT_TRUE(session->start(request(cb)));
    ASSERT_TRUE(server_.waitFor(3, 60000));
    // The event is sent as a producer would send it, while frames are still being posted.
    session->sendEvent(make_unique_quor<Event>("test producer", STREAM_EOS));
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The session ends on a thread of its own, so finished() is polled every 5 ms for up to 60 s.
    while (!session->finished() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(session->finished());
    const auto metadata = to(server_.requests(), "/eos/metadata/" + id.pipeline_id_);
    ASSERT_FALSE(metadata.empty());
    EXPECT_EQ(metadata.back().body, "{\"pipline_id\": \"" + id.pipeline_id_ + "\",\"state\": \"stream_eos\"}");
    // Fewer posts than the full 1000 runs would give show that the event cut the stream short.
    EXPECT_LT(metadata.size(), 1000u * quor_test::kClipFrames);
    std::vector<PipelineWorkStatus> status;
    ASSERT_TRUE(mgr_->getPipelineStatus(&id, status));
    EXPECT_EQ(status.back().pipeline_state_, STOPPED);
    // The test's reference to the controller is dropped before the unload.
    session.reset();
    ASSERT_TRUE(mgr_->unloadPipeline(&id, status));
}

}  // namespace
