// Sessions end to end: pipelines made through the manager from generated
// configurations run on the real executor, and a real gRPC client on a
// loopback port receives their results through the session controllers.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <set>
#include <thread>

#include "agent_infer_grpc.h"
#include "agent_pipeline.h"
#include "agent_test_env.h"
#include "test_services.h"

using namespace quor::agent;
namespace qg = quor::grpcService;

namespace {

// The context of one call, with a deadline `seconds` away (generous: the
// machine may be loaded).
struct CallContext : grpc::ClientContext {
    explicit CallContext(int seconds = 120) {
        set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(seconds));
    }
};

class Sessions : public ::testing::Test {
protected:
    void SetUp() override {
        mgr_ = PipelineMgr::instance();
        infer_ = qg::InferService::NewStub(server_.channel());
    }
    PipelineIdentity create(PipelineType type, const std::string& config) {
        PipelineWorkStatus status;
        EXPECT_TRUE(mgr_->createPipeline(quor_test::pipelineConfig("session", type, config), status));
        return PipelineIdentity{status.id_};
    }
    PipelineState state(const PipelineIdentity& id) {
        std::vector<PipelineWorkStatus> status;
        return mgr_->getPipelineStatus(&id, status) ? status.back().pipeline_state_ : PIPELINE_STATE_END;
    }
    void unload(const PipelineIdentity& id) {
        std::vector<PipelineWorkStatus> status;
        EXPECT_TRUE(mgr_->unloadPipeline(&id, status));
    }
    static qg::InferenceReq streamRequest(const PipelineIdentity& id) {
        qg::InferenceReq req;
        req.set_id("agent-" + id.pipeline_id_);
        req.mutable_infer_data()->mutable_stream()->set_url("rtmp://127.0.0.1/live/1");
        return req;
    }
    // A stream session on pipeline `id`.
    std::unique_ptr<grpc::ClientReader<qg::InferenceRes>> streamInfer(grpc::ClientContext& ctx,
                                                                      const PipelineIdentity& id) {
        return infer_->StreamInfer(&ctx, streamRequest(id));
    }

    PipelineMgr::Ptr mgr_;
    quor_test::TestGrpcServer server_;
    std::unique_ptr<qg::InferService::Stub> infer_;  // its channel outlives every call of a test
};

TEST_F(Sessions, StreamInferDeliversEveryFrameThenTheEndOfStream) {
    quor_test::StreamOptions options;
    options.outputHook = "with_frame";
    options.frameBytes = 2000;
    const PipelineIdentity id = create(SORV_STREAM, quor_test::writeStreamConfig(options));
    CallContext ctx;
    auto reader = streamInfer(ctx, id);
    qg::InferenceRes res;
    std::set<uint64_t> frames;
    int eos = 0, other = 0;
    while (reader->Read(&res)) {
        ASSERT_EQ(res.status().code(), qg::ResStatus_Code_OK);
        if (res.infer_state() == qg::STREAM_EOS) {
            ++eos;
            EXPECT_TRUE(res.id().empty());
            EXPECT_EQ(res.infer_results_size(), 0);
            continue;
        }
        if (res.infer_state() != qg::SUCCESS) {
            ++other;
            continue;
        }
        EXPECT_EQ(eos, 0) << "a result after the end of stream";
        ASSERT_EQ(res.infer_results_size(), 1);
        const qg::InferResult& r = res.infer_results(0);
        EXPECT_TRUE(res.id().empty());
        ASSERT_EQ(r.data_case(), qg::InferResult::kImage);
        const uint64_t frame = r.image().id();
        frames.insert(frame);
        EXPECT_EQ(r.image().size(), 2000u);
        EXPECT_EQ(r.image().buf().bbuf().value(), std::string(2000, static_cast<char>(frame % 256)));
        EXPECT_EQ(r.image().format(), qg::JPG);
        EXPECT_EQ(r.image().resolution().width(), 176u);
        EXPECT_FALSE(r.ts().empty());
        EXPECT_EQ(r.meta_data().find("{\"id\": " + std::to_string(frame) + ",\"detections\": [{\"label_id\": \""), 0u)
            << r.meta_data();
    }
    EXPECT_TRUE(reader->Finish().ok());
    EXPECT_EQ(eos, 1);
    EXPECT_EQ(other, 0);
    ASSERT_EQ(frames.size(), static_cast<size_t>(quor_test::kClipFrames));
    EXPECT_EQ(*frames.rbegin(), static_cast<uint64_t>(quor_test::kClipFrames - 1));
    EXPECT_EQ(state(id), STOPPED);  // finished by itself: a new stream starts a new run
    unload(id);
}

TEST_F(Sessions, AClientCancelStopsThePipeline) {
    const PipelineIdentity id = create(SORV_STREAM, quor_test::writeStreamConfig({1000}));
    CallContext ctx;
    auto reader = streamInfer(ctx, id);
    qg::InferenceRes res;
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(reader->Read(&res));
    EXPECT_EQ(res.infer_results(0).data_case(), qg::InferResult::kFrameId);
    ctx.TryCancel();
    while (reader->Read(&res)) {
    }
    EXPECT_EQ(reader->Finish().error_code(), grpc::StatusCode::CANCELLED);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (state(id) != STOPPED && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(state(id), STOPPED);
    unload(id);
}

TEST_F(Sessions, PipelineInferSessionsCarryTheIdAndHeartbeats) {
    server_.pipelineInfer.heartbeatPolls = 20;
    const PipelineIdentity id = create(SORV_STREAM, quor_test::writeStreamConfig({2}));
    auto stub = qg::PipelineInferService::NewStub(server_.channel());
    CallContext ctx;
    qg::PipelineInferenceReq req;
    (*req.mutable_attributes())["id"] = id.pipeline_id_;
    auto reader = stub->StreamInfer(&ctx, req);
    qg::InferenceRes res;
    int results = 0, heartbeats = 0, eos = 0;
    while (reader->Read(&res)) {
        EXPECT_EQ(res.id(), id.pipeline_id_);
        if (res.infer_state() == qg::HEARTBEAT) {
            ++heartbeats;
            EXPECT_EQ(res.infer_results_size(), 0);
        } else if (res.infer_state() == qg::STREAM_EOS) {
            ++eos;
        } else {
            ++results;
        }
    }
    EXPECT_TRUE(reader->Finish().ok());
    EXPECT_EQ(results, 2 * quor_test::kClipFrames);
    EXPECT_EQ(eos, 1);
    EXPECT_GT(heartbeats, 0);
    unload(id);
}

TEST_F(Sessions, BenchmarkTicksStreamLatencies) {
    server_.benchmark.tickPolls = 30;
    const PipelineIdentity id = create(SORV_STREAM, quor_test::writeStreamConfig({1000}));
    auto stub = qg::MicroBenchmark::NewStub(server_.channel());
    CallContext ctx;
    qg::BenchmarkReq req;
    (*req.mutable_attributes())["id"] = id.pipeline_id_;
    auto reader = stub->DoBenchmark(&ctx, req);
    qg::BenchmarkRes res;
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(reader->Read(&res));
        EXPECT_EQ(res.status().code(), qg::ResStatus_Code_OK);
        ASSERT_EQ(res.latency_size(), 1);
        EXPECT_GT(res.latency(0).ts(), 0);
        ASSERT_GT(res.latency(0).latency_size(), 0);
        EXPECT_EQ(res.latency(0).latency(0).name().find("Decode_"), 0u) << res.latency(0).latency(0).name();
    }
    ctx.TryCancel();
    while (reader->Read(&res)) {
    }
    EXPECT_EQ(reader->Finish().error_code(), grpc::StatusCode::CANCELLED);
    unload(id);
}

// A benchmark session ends with its pipeline's run: quietly when the run
// ends by itself, with the reason when it fails; a request the pipeline
// refuses ends it with the refusal.
TEST_F(Sessions, BenchmarkSessionsEndWithTheRun) {
    const std::string missing = "/nonexistent/benchmark_input.mp4";
    quor_test::StreamOptions failing;
    failing.url = missing;
    const struct {
        const char* name;
        PipelineType type;
        std::string config;
        qg::ResStatus_Code lastCode;
        std::string lastMessage;  // part of the last response's message; empty: no failure response
    } cases[] = {
        {"the run ends", SORV_STREAM, quor_test::writeStreamConfig({1}), qg::ResStatus_Code_OK, ""},
        {"the run fails", SORV_STREAM, quor_test::writeStreamConfig(failing), qg::ResStatus_Code_INTERNAL_ERROR,
         "failed: "},
        {"the request is refused", SORV_IMAGE, quor_test::writeImageConfig(), qg::ResStatus_Code_INVALID_REQ,
         "takes images, not a stream"},
    };
    server_.benchmark.tickPolls = 30;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const PipelineIdentity id = create(c.type, c.config);
        auto stub = qg::MicroBenchmark::NewStub(server_.channel());
        CallContext ctx;
        qg::BenchmarkReq req;
        (*req.mutable_attributes())["id"] = id.pipeline_id_;
        req.mutable_infer_data()->mutable_stream()->set_url("rtmp://127.0.0.1/live/1");
        auto reader = stub->DoBenchmark(&ctx, req);
        qg::BenchmarkRes res;
        std::vector<qg::BenchmarkRes> got;
        while (reader->Read(&res)) got.push_back(res);
        EXPECT_TRUE(reader->Finish().ok());
        if (c.lastMessage.empty()) {
            for (const auto& r : got) EXPECT_EQ(r.status().code(), qg::ResStatus_Code_OK) << r.status().message();
        } else {
            ASSERT_FALSE(got.empty());
            EXPECT_EQ(got.back().status().code(), c.lastCode);
            EXPECT_NE(got.back().status().message().find(c.lastMessage), std::string::npos)
                << got.back().status().message();
        }
        // A run ends with its last record (one shorter than the sampling
        // period too), a failed one with its reason beside it; a refused
        // request has none.
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got.back().latency_size(), c.type == SORV_IMAGE ? 0 : 1);
        unload(id);
    }
}

// A producer's end of the input stream ends a stream session: the pipeline
// is stopped (not left working as after its own end) and the client gets the
// end of stream.
TEST_F(Sessions, TheEndOfTheInputStreamStopsThePipelineAndEndsTheSession) {
    server_.infer.streamEosPolls = 300;
    const PipelineIdentity id = create(SORV_STREAM, quor_test::writeStreamConfig({1000}));
    CallContext ctx;
    auto reader = streamInfer(ctx, id);
    qg::InferenceRes res;
    int results = 0, eos = 0;
    while (reader->Read(&res)) {
        EXPECT_EQ(res.status().code(), qg::ResStatus_Code_OK) << res.status().message();
        if (res.infer_state() == qg::STREAM_EOS) {
            ++eos;
            EXPECT_EQ(res.infer_results_size(), 0);
        } else if (res.infer_state() == qg::SUCCESS) {
            EXPECT_EQ(eos, 0) << "a result after the end of stream";
            ++results;
        }
    }
    EXPECT_TRUE(reader->Finish().ok());
    EXPECT_EQ(eos, 1);
    EXPECT_LT(results, 1000 * quor_test::kClipFrames);  // ended long before the input
    EXPECT_EQ(state(id), STOPPED);
    unload(id);
}

TEST_F(Sessions, ASecondStreamIsRefusedWithItsReasonAndTheFirstRunsToItsEnd) {
    const PipelineIdentity id = create(SORV_STREAM, quor_test::writeStreamConfig({3}));
    CallContext firstCtx;
    auto first = streamInfer(firstCtx, id);
    qg::InferenceRes res;
    ASSERT_TRUE(first->Read(&res));  // the first session is streaming
    ASSERT_EQ(res.infer_state(), qg::SUCCESS);
    int results = 1, eos = 0;

    CallContext secondCtx(60);
    auto second = streamInfer(secondCtx, id);
    qg::InferenceRes refused;
    ASSERT_TRUE(second->Read(&refused));
    EXPECT_EQ(refused.status().code(), qg::ResStatus_Code_INTERNAL_ERROR);
    EXPECT_NE(refused.status().message().find("serves another stream session"), std::string::npos)
        << refused.status().message();
    EXPECT_EQ(refused.infer_state(), qg::STREAM_EOS);  // the refusal ends that stream
    EXPECT_FALSE(second->Read(&refused));
    EXPECT_TRUE(second->Finish().ok());

    // The refusal left the first session its results and its end of stream.
    while (first->Read(&res)) {
        if (res.infer_state() == qg::STREAM_EOS) {
            ++eos;
        } else if (res.infer_state() == qg::SUCCESS) {
            ++results;
        }
    }
    EXPECT_TRUE(first->Finish().ok());
    EXPECT_EQ(results, 3 * quor_test::kClipFrames);
    EXPECT_EQ(eos, 1);
    unload(id);
}

qg::InferenceReq imageRequest(const PipelineIdentity& id, uint64_t imageId) {
    qg::InferenceReq req;
    req.set_id("agent-" + id.pipeline_id_);
    qg::Image* image = req.mutable_infer_data()->mutable_images()->add_images();
    image->set_id(imageId);
    image->set_format(qg::BGR);
    image->mutable_resolution()->set_width(24);
    image->mutable_resolution()->set_height(16);
    image->mutable_buf()->mutable_bbuf()->set_value(std::string(24 * 16 * 3, static_cast<char>(imageId * 40)));
    return req;
}

TEST_F(Sessions, ImageSessionsAnswerEachImageAndEndWithThePipeline) {
    const PipelineIdentity id = create(SORV_IMAGE, quor_test::writeImageConfig());
    CallContext ctx;
    auto stream = infer_->ImageInfer(&ctx);
    for (uint64_t i = 0; i < 3; ++i) ASSERT_TRUE(stream->Write(imageRequest(id, i)));
    ASSERT_TRUE(stream->WritesDone());
    qg::InferenceRes res;
    std::set<uint64_t> frames;
    while (frames.size() < 3 && stream->Read(&res)) {
        ASSERT_EQ(res.infer_state(), qg::SUCCESS);
        frames.insert(res.infer_results(0).frame_id());
    }
    EXPECT_EQ(frames, (std::set<uint64_t>{0, 1, 2}));
    // The call stays open after the client's last request, until the
    // pipeline ends: unloading it ends the session with the end of stream.
    std::thread unloader([&]() { unload(id); });
    int eos = 0;
    while (stream->Read(&res)) {
        if (res.infer_state() == qg::STREAM_EOS) ++eos;
    }
    unloader.join();
    EXPECT_TRUE(stream->Finish().ok());
    EXPECT_EQ(eos, 1);
}

TEST_F(Sessions, TwoImageSessionsGetTheirOwnResultsAndBothEndWithThePipeline) {
    const PipelineIdentity id = create(SORV_IMAGE, quor_test::writeImageConfig());
    CallContext ctxA, ctxB;
    auto a = infer_->ImageInfer(&ctxA);
    auto b = infer_->ImageInfer(&ctxB);
    // Interleaved: each session's requests hand the pipeline its callback.
    for (uint64_t i : {0, 1, 2}) ASSERT_TRUE(a->Write(imageRequest(id, i)));
    for (uint64_t i : {10, 11, 12}) ASSERT_TRUE(b->Write(imageRequest(id, i)));
    for (uint64_t i : {3, 4, 5}) ASSERT_TRUE(a->Write(imageRequest(id, i)));
    ASSERT_TRUE(a->WritesDone());
    ASSERT_TRUE(b->WritesDone());
    auto collect = [](grpc::ClientReaderWriter<qg::InferenceReq, qg::InferenceRes>& stream, size_t count) {
        std::set<uint64_t> ids;
        qg::InferenceRes res;
        while (ids.size() < count && stream.Read(&res)) {
            EXPECT_EQ(res.infer_state(), qg::SUCCESS);
            if (res.infer_results_size() == 1) ids.insert(res.infer_results(0).frame_id());
        }
        return ids;
    };
    EXPECT_EQ(collect(*a, 6), (std::set<uint64_t>{0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(collect(*b, 3), (std::set<uint64_t>{10, 11, 12}));
    // Unloading the pipeline ends both sessions with the end of stream, and
    // neither got a result of the other in the meantime.
    std::thread unloader([&]() { unload(id); });
    for (auto* stream : {a.get(), b.get()}) {
        qg::InferenceRes res;
        int eos = 0, results = 0;
        while (stream->Read(&res)) {
            if (res.infer_state() == qg::STREAM_EOS) ++eos;
            if (res.infer_results_size() > 0) ++results;
        }
        EXPECT_TRUE(stream->Finish().ok());
        EXPECT_EQ(eos, 1);
        EXPECT_EQ(results, 0);
    }
    unloader.join();
}

// The run fails (its hook file does not import) while the session's event
// loop is held, so that its stop waits in the queue; the client then sends
// one more image, refused for the run's failure, and half-closes, whose
// event goes to the front of the queue. The session's end waits for the
// stop behind it: the call's last message says that the run failed.
TEST_F(Sessions, AnImageSessionsEndWaitsForTheRunsStopQueuedBehindTheHalfClose) {
    const PipelineIdentity id =
        create(SORV_IMAGE, quor_test::writeImageConfig("\nraise RuntimeError('this hook file is broken')\n"));
    auto gate = std::make_shared<quor_test::LoopGate>();
    server_.infer.gateNextImageCall(gate);
    CallContext ctx;
    auto stream = infer_->ImageInfer(&ctx);
    auto waitFor = [](const std::function<bool()>& done) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (!done() && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return done();
    };
    ASSERT_TRUE(stream->Write(imageRequest(id, 0)));
    ASSERT_TRUE(waitFor([&]() {
        QUORImageInferController* session = gate->session.load();
        return session != nullptr && session->queuedStops() == 1;
    })) << "the run's stop did not reach the held session";
    ASSERT_TRUE(stream->Write(imageRequest(id, 1)));
    ASSERT_TRUE(stream->WritesDone());
    ASSERT_TRUE(waitFor([&]() { return gate->drained.load(); })) << "the handler did not read the half-close";
    gate->open();
    std::vector<qg::InferenceRes> replies;
    qg::InferenceRes res;
    while (stream->Read(&res)) {
        if (res.infer_state() != qg::HEARTBEAT) replies.push_back(res);
    }
    EXPECT_TRUE(stream->Finish().ok());
    ASSERT_EQ(replies.size(), 3u);
    for (size_t n = 0; n < 2; ++n) {
        EXPECT_EQ(replies[n].status().code(), qg::ResStatus_Code_INTERNAL_ERROR) << replies[n].DebugString();
        EXPECT_NE(replies[n].status().message().find("this hook file is broken"), std::string::npos)
            << replies[n].DebugString();
    }
    const qg::InferenceRes& last = replies.back();
    EXPECT_EQ(last.infer_state(), qg::STREAM_EOS) << last.DebugString();
    EXPECT_EQ(last.status().code(), qg::ResStatus_Code_INTERNAL_ERROR)
        << "the half-close overtook the run's stop and ended the call as if the run were well: "
        << last.DebugString();
    EXPECT_NE(last.status().message().find("The run of pipeline"), std::string::npos) << last.DebugString();
    unload(id);
}

TEST_F(Sessions, ARefusedRequestEndsTheSessionWithAStatus) {
    const PipelineIdentity id = create(SORV_IMAGE, quor_test::writeImageConfig());
    CallContext ctx(60);
    auto reader = streamInfer(ctx, id);  // a stream request on an image pipeline
    qg::InferenceRes res;
    ASSERT_TRUE(reader->Read(&res));
    EXPECT_EQ(res.status().code(), qg::ResStatus_Code_INVALID_REQ);
    EXPECT_EQ(res.status().message(), "Invalid request! Pipeline " + id.pipeline_id_ + " takes images, not a stream");
    EXPECT_EQ(res.infer_results_size(), 0);
    EXPECT_FALSE(reader->Read(&res));
    EXPECT_TRUE(reader->Finish().ok());
    EXPECT_EQ(state(id), READY);  // untouched
    unload(id);
}

}  // namespace
