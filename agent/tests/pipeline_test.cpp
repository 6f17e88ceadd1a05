// The pipeline manager and the pipeline object on the real executor running
// the sample pipeline (generated clip and model): the state table, results,
// events, image input, failures and the configuration-file helpers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <fstream>
#include <set>
#include <thread>

#include "DeviceManagerIF.h"
#include "DeviceSupport.h"
#include "agent_pipeline.h"
#include "agent_test_env.h"
#include "fixtures.h"
#include "log_capture.h"

using namespace quor::agent;
using quor_test::pipelineConfig;

namespace {

// Collects what a pipeline delivers to a session.
struct Session {
    std::mutex mutex;
    std::condition_variable cond;
    std::map<uint64_t, size_t> detections;  // frame -> detections
    int nullResults = 0;
    std::vector<EventType> events;

    InferCallback results() {
        return [this](std::unique_ptr<InferResult> r) {
            std::lock_guard<std::mutex> lock(mutex);
            if (r) {
                detections[r->frame_.frame_id_] = r->detections_.size();
            } else {
                ++nullResults;
            }
            cond.notify_all();
        };
    }
    EventCallback eventSink() {
        return [this](std::unique_ptr<Event> e) {
            std::lock_guard<std::mutex> lock(mutex);
            events.push_back(e->type());
            if (e->type() == INFER_RESULT) {
                auto result = static_cast<InferResultEvent*>(e.get())->data();
                detections[result->frame_.frame_id_] = result->detections_.size();
            }
            cond.notify_all();
        };
    }
    template <typename Pred>
    bool waitFor(Pred pred, int seconds = 60) {
        std::unique_lock<std::mutex> lock(mutex);
        return cond.wait_for(lock, std::chrono::seconds(seconds), [&]() { return pred(); });
    }
    size_t frames() {
        std::lock_guard<std::mutex> lock(mutex);
        return detections.size();
    }
};

PipelineIdentity create(const PipelineConfig& config, PipelineWorkStatus* out = nullptr) {
    PipelineWorkStatus status;
    EXPECT_TRUE(PipelineMgr::instance()->createPipeline(config, status));
    if (out) *out = status;
    return PipelineIdentity{status.id_};
}

PipelineState stateOf(const PipelineIdentity& id) {
    std::vector<PipelineWorkStatus> status;
    if (!PipelineMgr::instance()->getPipelineStatus(&id, status)) return PIPELINE_STATE_END;
    return status.back().pipeline_state_;
}

std::unique_ptr<InferData> streamRequest() {
    auto data = make_unique_quor<InferData>();
    data->stream_.url_ = "rtmp://127.0.0.1/live";
    return data;
}

// The manager insists on CPU, GenX and VPU resources. Here the GenX GPU and
// the VPUs are the stand-ins' simulated devices, loaded through the real
// plug-ins; without VPUs the first call fails and a later one tries again.
TEST(PipelineManager, ComesUpOnceCpuGenxAndVpuResourcesAreLoaded) {
    sorv::setSimulatedDevices(sorv::DEVICE_VPU_MOVI, false);
    {
        sorv_test::LogCapture log;
        try {
            PipelineMgr::instance();
            ADD_FAILURE() << "the pipeline manager came up without VPU devices";
        } catch (Exception* e) {
            EXPECT_EQ(e->type(), PIPELINE_MGR_RESOURCE);
            EXPECT_EQ(e->Message(), "Failed to init the pipeline mgr for load resource failure!");
            delete e;
        }
        EXPECT_TRUE(log.contains("Failed to init the pipeline mgr for load resource failure!"));
    }
    // The next call tries again and succeeds once all three types are there.
    sorv::setSimulatedDevices(sorv::DEVICE_VPU_MOVI, true);
    PipelineMgr::Ptr mgr = PipelineMgr::instance();
    ASSERT_NE(mgr, nullptr);
    EXPECT_EQ(mgr, PipelineMgr::instance());
}

TEST(PipelineManager, CreatesUniqueIdsAndRefusesOtherTemplates) {
    auto mgr = PipelineMgr::instance();
    ASSERT_EQ(mgr, PipelineMgr::instance());
    const PipelineConfig config = pipelineConfig("twins", SORV_STREAM, "/nonexistent.cfg");
    std::vector<std::string> ids;
    std::mutex idsMutex;
    std::vector<std::thread> creators;
    for (int t = 0; t < 4; ++t) {
        creators.emplace_back([&]() {
            for (int i = 0; i < 25; ++i) {
                PipelineWorkStatus status;
                ASSERT_TRUE(mgr->createPipeline(config, status));
                EXPECT_EQ(status.pipeline_state_, READY);
                EXPECT_EQ(status.name_, "twins");
                std::lock_guard<std::mutex> lock(idsMutex);
                ids.push_back(status.id_);
            }
        });
    }
    for (auto& t : creators) t.join();
    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), ids.size());
    for (const auto& id : ids) {
        PipelineIdentity identity{id};
        std::vector<PipelineWorkStatus> status;
        ASSERT_TRUE(mgr->unloadPipeline(&identity, status));
        EXPECT_EQ(status.back().pipeline_state_, DESTROY);
    }

    sorv_test::LogCapture log;
    PipelineWorkStatus status;
    EXPECT_FALSE(mgr->createPipeline(pipelineConfig("f", FFMPEG_STREAM, "/x.cfg"), status));
    EXPECT_TRUE(log.contains("Pipeline template: 2not supported"));
    EXPECT_FALSE(mgr->createPipeline(PipelineConfig(), status));
    std::vector<PipelineWorkStatus> list;
    PipelineIdentity gone{ids.front()};
    // A pipeline that is not there: the request naming it is refused by its
    // handler, which writes its one line.
    log.clear();
    EXPECT_FALSE(mgr->unloadPipeline(&gone, list));
    EXPECT_EQ(log.text(), "");
    EXPECT_FALSE(mgr->stopPipeline(nullptr, list));
    EXPECT_TRUE(log.contains("The input pipeline id is empty!"));
    log.clear();
    EXPECT_EQ(mgr->getBenchmark(&gone), nullptr);
    EXPECT_EQ(log.text(), "");
    EXPECT_TRUE(list.empty());
}

TEST(PipelineManager, StreamPipelineStateTable) {
    auto mgr = PipelineMgr::instance();
    const PipelineIdentity id = create(pipelineConfig("loop", SORV_STREAM, quor_test::writeStreamConfig({1000})));
    auto benchmark = mgr->getBenchmark(&id);
    ASSERT_NE(benchmark, nullptr);
    EXPECT_EQ(benchmark->ts_, 0);
    EXPECT_EQ(benchmark->frame_id_, -1);
    EXPECT_TRUE(benchmark->latency_datas_.empty());

    Session first;
    ASSERT_TRUE(mgr->doStreamInferAsync(&id, streamRequest(), first.results()));
    EXPECT_EQ(stateOf(id), WORK);
    ASSERT_TRUE(first.waitFor([&]() { return first.detections.size() >= 5; }));
    EXPECT_EQ(first.detections.begin()->second, 2u);  // the model's two boxes a frame
    EXPECT_FALSE(mgr->getBenchmark(&id)->latency_datas_.empty());

    sorv_test::LogCapture log;
    Session second;
    // A refusal is recorded, and logged once by whoever answers it.
    EXPECT_FALSE(mgr->doStreamInferAsync(&id, streamRequest(), second.results()));
    EXPECT_FALSE(log.contains("serves another stream session"));
    EXPECT_NE(takeRefusal().reason.find("serves another stream session"), std::string::npos);
    EXPECT_EQ(takeRefusal().reason, "");  // taken once
    EXPECT_FALSE(mgr->doImageInferAsync(&id, make_unique_quor<InferData>(), second.results()));
    EXPECT_NE(takeRefusal().reason.find("takes a stream, not images"), std::string::npos);
    EXPECT_FALSE(mgr->doStreamInferAsync(&id, nullptr, second.results()));
    EXPECT_TRUE(log.contains("The infer data is empty!"));

    std::vector<PipelineWorkStatus> status;
    ASSERT_TRUE(mgr->stopPipeline(&id, status));
    EXPECT_EQ(status.back().pipeline_state_, STOPPED);
    EXPECT_EQ(first.nullResults, 1);  // the stop's one empty result
    const size_t frozen = first.frames();
    EXPECT_FALSE(mgr->stopPipeline(&id, status));
    EXPECT_TRUE(log.contains("Can't stop pipeline: " + id.pipeline_id_ + " whose state: 7"));

    // The next request resumes the pipeline with a new executor.
    Session resumed;
    ASSERT_TRUE(mgr->doStreamInferAsync(&id, streamRequest(), resumed.results()));
    EXPECT_EQ(stateOf(id), WORK);
    ASSERT_TRUE(resumed.waitFor([&]() { return resumed.detections.size() >= 3; }));
    EXPECT_EQ(first.frames(), frozen);  // nothing more for the stopped session

    status.clear();
    ASSERT_TRUE(mgr->unloadPipeline(&id, status));
    EXPECT_EQ(status.back().pipeline_state_, DESTROY);
    EXPECT_EQ(status.back().id_, id.pipeline_id_);
    EXPECT_FALSE(mgr->unloadPipeline(&id, status));
}

TEST(PipelineManager, APipelineThatEndsByItselfReportsItsStopAfterEveryFrame) {
    auto mgr = PipelineMgr::instance();
    const PipelineIdentity id = create(pipelineConfig("once", SORV_STREAM, quor_test::writeStreamConfig()));
    Session session;
    ASSERT_TRUE(mgr->registerEvent(&id, PIPELINE_INTERNAL_STOPPED, session.eventSink(), &session));
    ASSERT_TRUE(mgr->registerEvent(&id, STREAM_EOS, session.eventSink(), &session));
    ASSERT_TRUE(mgr->doStreamInferAsync(&id, streamRequest(), session.eventSink()));
    ASSERT_TRUE(session.waitFor([&]() {
        return !session.events.empty() && session.events.back() == PIPELINE_INTERNAL_STOPPED;
    }));
    for (int f = 0; f < quor_test::kClipFrames; ++f) {
        ASSERT_EQ(session.detections.count(f), 1u) << "frame " << f;
        EXPECT_EQ(session.detections[f], 2u) << "frame " << f;
    }
    // Its stream has ended: STOPPED says that a new stream starts a new run.
    EXPECT_EQ(stateOf(id), STOPPED);
    Session again;
    ASSERT_TRUE(mgr->doStreamInferAsync(&id, streamRequest(), again.results()));
    ASSERT_TRUE(again.waitFor([&]() { return again.detections.size() >= 3; }));
    // clearEvent(INFER_RESULT) drops the result callback, not the registrations.
    ASSERT_TRUE(mgr->clearEvent(&id, INFER_RESULT, &session));
    std::vector<PipelineWorkStatus> status;
    ASSERT_TRUE(mgr->unloadPipeline(&id, status));
    // The stop made by unload has no session result callback any more: no heartbeat.
    EXPECT_EQ(std::count(session.events.begin(), session.events.end(), INFER_HEARBTEAT), 0);
}

std::shared_ptr<Image> rgbImage(uint64_t id, uint32_t w, uint32_t h, size_t bytes) {
    auto image = std::make_shared<Image>();
    image->id_ = id;
    image->format_ = RGB;
    image->width_ = w;
    image->height_ = h;
    uint8_t* p = image->resize(bytes);
    for (size_t i = 0; i < bytes; ++i) p[i] = static_cast<uint8_t>(i * 7);
    return image;
}

std::unique_ptr<InferData> imageRequest(std::vector<std::shared_ptr<Image>> images) {
    auto data = make_unique_quor<InferData>();
    data->infer_type_ = IMAGE;
    data->image_.images_ = std::move(images);
    return data;
}

TEST(PipelineManager, ImagePipelineFeedsImagesAndRefusesWhatItCannotServe) {
    auto mgr = PipelineMgr::instance();
    const PipelineIdentity id = create(pipelineConfig("images", SORV_IMAGE, quor_test::writeImageConfig()));
    Session session;
    takeRefusal();
    EXPECT_FALSE(mgr->doImageInferAsync(&id, imageRequest({rgbImage(2147483648ull, 8, 8, 192)}), session.results()));
    EXPECT_NE(takeRefusal().reason.find("image ids must be 0 to 2147483647"), std::string::npos);
    EXPECT_FALSE(mgr->doStreamInferAsync(&id, streamRequest(), session.results()));
    EXPECT_NE(takeRefusal().reason.find("takes images, not a stream"), std::string::npos);
    EXPECT_EQ(stateOf(id), READY);

    // Image ids are the client's: any order, gaps allowed; results carry them.
    ASSERT_TRUE(mgr->doImageInferAsync(&id, imageRequest({rgbImage(10, 40, 30, 3600), rgbImage(11, 16, 16, 768)}),
                                       session.results()));
    EXPECT_EQ(stateOf(id), WORK);
    ASSERT_TRUE(mgr->doImageInferAsync(&id, imageRequest({rgbImage(7, 20, 20, 1200)}), session.results()));
    ASSERT_TRUE(session.waitFor([&]() { return session.detections.size() >= 3; }));
    EXPECT_EQ(session.detections, (std::map<uint64_t, size_t>{{10, 2}, {11, 2}, {7, 2}}));
    // A request with an image that does not convert is refused whole, with
    // the reason naming the image; the pipeline goes on serving.
    takeRefusal();
    EXPECT_FALSE(mgr->doImageInferAsync(&id, imageRequest({rgbImage(6, 8, 8, 192), rgbImage(3, 40, 30, 3601)}),
                                        session.results()));
    const InferRefusal refusal = takeRefusal();
    EXPECT_TRUE(refusal.invalidRequest);
    EXPECT_EQ(refusal.reason, "Image 3 for pipeline " + id.pipeline_id_ +
                                  " cannot be read: its size and format take 3600 bytes, and it carries 3601");
    ASSERT_TRUE(mgr->doImageInferAsync(&id, imageRequest({rgbImage(5, 8, 8, 192)}), session.results()));
    ASSERT_TRUE(session.waitFor([&]() { return session.detections.count(5) == 1; }));
    EXPECT_EQ(session.detections.count(3), 0u);
    EXPECT_EQ(session.detections.count(6), 0u);

    std::vector<PipelineWorkStatus> status;
    ASSERT_TRUE(mgr->stopPipeline(&id, status));  // sends "eos", the run ends
    EXPECT_EQ(status.back().pipeline_state_, STOPPED);
    // A resumed image pipeline keeps its stopped executor: refused, not lost.
    EXPECT_FALSE(mgr->doImageInferAsync(&id, imageRequest({rgbImage(4, 8, 8, 192)}), session.results()));
    EXPECT_NE(takeRefusal().reason.find("has been stopped and takes no more images"), std::string::npos);
    EXPECT_EQ(session.detections.count(4), 0u);
    ASSERT_TRUE(mgr->unloadPipeline(&id, status));
}

TEST(PipelineManager, ARunThatCannotStartFailsWithItsReason) {
    auto mgr = PipelineMgr::instance();
    sorv_test::LogCapture log;
    for (PipelineType type : {SORV_STREAM, SORV_IMAGE}) {
        const PipelineIdentity id = create(pipelineConfig("broken", type, "/nonexistent/broken.cfg"));
        Session session;
        ASSERT_TRUE(mgr->registerEvent(&id, PIPELINE_INTERNAL_STOPPED, session.eventSink(), &session));
        auto request = [&]() {
            takeRefusal();
            return type == SORV_STREAM
                       ? mgr->doStreamInferAsync(&id, streamRequest(), session.results())
                       : mgr->doImageInferAsync(&id, imageRequest({rgbImage(1, 8, 8, 192)}), session.results());
        };
        // A stream's start is under way once asked for (its stages are made
        // on the run's thread); an image request waits for them and is
        // refused with the reason they could not be made.
        EXPECT_EQ(request(), type == SORV_STREAM);
        if (type == SORV_IMAGE) {
            const std::string reason = takeRefusal().reason;
            EXPECT_NE(reason.find("failed in its run: Failed to open config file!"), std::string::npos) << reason;
        }
        // The session is told the run ended, the pipeline is unusable until
        // it is unloaded, and a later request says why.
        ASSERT_TRUE(session.waitFor([&]() { return !session.events.empty(); }));
        EXPECT_EQ(session.events, std::vector<EventType>{PIPELINE_INTERNAL_STOPPED});
        EXPECT_TRUE(log.contains("Failed to init the executor for pipeline: " + id.pipeline_id_));
        EXPECT_EQ(stateOf(id), UNAVAIABLE);
        EXPECT_FALSE(request());
        const std::string reason = takeRefusal().reason;
        EXPECT_NE(reason.find("failed in its run: Failed to open config file!"), std::string::npos) << reason;
        std::vector<PipelineWorkStatus> status;
        const auto start = std::chrono::steady_clock::now();
        ASSERT_TRUE(mgr->unloadPipeline(&id, status));  // nothing runs: nothing to wait for
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(took).count(), 5000)
            << "ms to unload a pipeline that runs nothing";
    }
}

TEST(PipelineManager, UnloadWaitsABoundedTimeForAStopInProgress) {
    // The "held" hook keeps a frame in work while the hold file exists, so
    // the stop of this pipeline lasts until the test lets it go.
    struct HoldFiles {  // removed however the test ends, which also lets a held frame go
        const std::string path = "/tmp/sorv_hold_" + std::to_string(::getpid());
        ~HoldFiles() {
            std::remove(path.c_str());
            std::remove((path + ".entered").c_str());
        }
    } holdFiles;
    const std::string& hold = holdFiles.path;
    std::ofstream(hold).close();
    std::remove((hold + ".entered").c_str());
    auto mgr = PipelineMgr::instance();
    quor_test::StreamOptions held;
    held.loops = 100;
    held.outputHook = "held";
    const PipelineIdentity id = create(pipelineConfig("held", SORV_STREAM, quor_test::writeStreamConfig(held)));
    Session session;
    ASSERT_TRUE(mgr->doStreamInferAsync(&id, streamRequest(), session.results()));
    ASSERT_TRUE(session.waitFor([&]() { return !session.detections.empty(); }));
    while (!std::ifstream(hold + ".entered")) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::thread stopper([&]() {
        std::vector<PipelineWorkStatus> status;
        EXPECT_TRUE(mgr->stopPipeline(&id, status));
    });
    while (stateOf(id) != STOPPING) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    sorv_test::LogCapture log;
    const int before = PipelineMgrImpl::stopWaitMs();
    PipelineMgrImpl::setStopWaitMs(50);
    std::vector<PipelineWorkStatus> status;
    EXPECT_FALSE(mgr->unloadPipeline(&id, status));
    EXPECT_TRUE(log.contains("it is still stopping after 50 ms"));
    PipelineMgrImpl::setStopWaitMs(before);
    std::remove(hold.c_str());
    stopper.join();
    ASSERT_TRUE(mgr->unloadPipeline(&id, status));
}

using sorv_test::readFile;

TEST(PipelineManager, ConfigurationFileHelpers) {
    auto mgr = PipelineMgr::instance();
    const std::string dir = sorv_test::makeTempDir("agentcfg");
    std::ofstream(dir + "/1.cfg") << "[Decode]\nurl=a\n";
    std::string out, name = "42";
    ASSERT_TRUE(mgr->copyConfig("-f " + dir + "/1.cfg", out, name));
    EXPECT_EQ(name, dir + "/1_42.cfg");
    EXPECT_EQ(out, "-f " + dir + "/1_42.cfg");
    EXPECT_EQ(readFile(name), "[Decode]\nurl=a\n");
    sorv_test::LogCapture log;
    name = "42";
    EXPECT_FALSE(mgr->copyConfig("-f ab", out, name));
    EXPECT_TRUE(log.contains("is too short to name a copy"));
    EXPECT_EQ(name, "");
    name = "1";
    EXPECT_FALSE(mgr->copyConfig("nothing", out, name));
    EXPECT_TRUE(log.contains("no configfile found, please check cmd for configfile!"));

    std::ofstream(dir + "/u.cfg") << "[Inference]\nmodel=a\n#model=c\nmodel=b\r\n[Vpp]\nmodel=x\n";
    std::vector<std::string> values;
    ASSERT_TRUE(mgr->updateConfig(dir + "/u.cfg", "[Inference]", "model", "m", values));
    EXPECT_EQ(values, (std::vector<std::string>{"m_1", "m_2"}));
    EXPECT_EQ(readFile(dir + "/u.cfg"), "[Inference]\nmodel=m_1\n#model=c\nmodel=m_2\n[Vpp]\nmodel=x\n");
    EXPECT_FALSE(mgr->updateConfig(dir + "/missing.cfg", "[Inference]", "model", "m", values));
}

}  // namespace
