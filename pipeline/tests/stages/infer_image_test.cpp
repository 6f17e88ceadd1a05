// The inference stage fed by image inputs only: every image is worked on
// for itself, whatever group and batch it lands in.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "infer_test_driver.h"
#include "log_capture.h"
#include "sorv_log.h"
#include "wexl.h"

using namespace sorv;
using namespace stage_test;
using namespace infer_test;

namespace {

const uint8_t kBadByte = 0xEE;  // an item that holds it fails the "network"

// A stage behind an image input, driven as PTask and the inference routine
// drive it: every execution under a FrameFailure scope; the routine refuses
// a batch holding a bad item, or an input that is not whole items, with an
// error, and the task then tells the stage (failFrames).
struct ImageStage {
    Connector input{1, EP_TYPE_IMAGE_INPUT};
    std::shared_ptr<Task> task = std::make_shared<Task>();
    std::unique_ptr<PInferExecuteParam> stage;
    int batch;
    int first = 0, reads = 0;
    bool inGroup = false;
    int executions = 0;

    ImageStage(int batchSize, int group) : batch(batchSize) {
        task->setRepeatCount(1000);
        stage = makeStage(batchSize, group, task);
        stage->updateInputCount(1);
        input.addOutput(stage.get());
        stage->addInput(&input);
    }

    void frame(int f, BufferMap map) { stage->push(f, map); }
    void end(int f) {
        BufferMap eos{{"1-eos", nullptr}};
        stage->push(f, eos);
    }

    // One execution; false at the end of the stream.
    bool execute() {
        if (executions++ > 0) ++stage->m_iFrame;
        FrameFailure failure;
        bool more = true;
        {
            FrameFailure::Scope scope(&failure);
            more = run();
        }
        if (more && failure.failed()) stage->failFrames(stage->m_iFrame, failure.reason());
        return more;
    }

    // execute(), bounded: an execution whose read waits for frames nobody
    // sends (a group waiting to fill up) fails the test with `what` instead
    // of hanging it; the stage is then stopped so that the read returns.
    bool executeWithin(const std::string& what, int seconds = 30) {
        std::future<bool> done = std::async(std::launch::async, [this]() { return execute(); });
        if (done.wait_for(std::chrono::seconds(seconds)) != std::future_status::ready) {
            ADD_FAILURE() << what << ": the execution still waits for frames after " << seconds << " s";
            stage->stop();
        }
        return done.get();
    }

    bool run() {
        std::vector<uint8_t> dst(static_cast<size_t>(batch * kItem), 0);
        std::string name = "1-data";
        int len = static_cast<int>(dst.size());
        const int at = stage->m_iFrame;
        void* r = stage->readInputBuffer(name, len, dst.data());
        if (!r && len == -1) return false;
        if (inGroup && at <= first) {
            ++reads;
        } else {
            first = at;
            reads = 0;
        }
        inGroup = stage->m_iFrame < first;
        ExecuteBuffer::Ptr shape = stage->m_mapInputs["1-data"];
        if (!r) {
            SORV_LOG_ERROR("no input\n");
            return true;
        }
        if (shape && shape->m_len % kItem != 0) {
            SORV_LOG_ERROR("input of %d bytes is not whole items\n", shape->m_len);
            return true;
        }
        if (std::count(dst.begin(), dst.end(), kBadByte) > 0) {
            SORV_LOG_ERROR("the network fails on a bad item\n");
            stage->onFinish(first, reads);  // a finish after the error sends nothing
            return true;
        }
        std::vector<uint8_t> out;
        for (int s = 0; s < batch; ++s) {
            auto res = itemResult(&dst[static_cast<size_t>(s * kItem)]);
            out.insert(out.end(), res.begin(), res.end());
        }
        std::string key = "res";
        stage->writeOutputBuffer(key, makeOwnedCopy(out.data(), static_cast<int>(out.size())), first, reads);
        stage->onFinish(first, reads);
        return true;
    }
};

BufferMap goodFrame(int f) { return BufferMap{{"1-data", frameInput(f, 1, 0)}}; }

BufferMap badFrame() {
    std::vector<uint8_t> bytes(kItem, kBadByte);
    return BufferMap{{"1-data", makeOwnedCopy(bytes.data(), kItem)}};
}

// What the stage sent, by frame: "ok" with the frame's own result, or the
// failure's reason.
std::map<int, std::string> outcomes(const std::vector<Recorder::Sent>& sent) {
    std::map<int, std::string> out;
    for (const auto& s : sent) {
        EXPECT_EQ(out.count(s.frame), 0u) << "frame " << s.frame << " sent twice";
        std::string reason;
        if (frameFailure(s.buffers, reason)) {
            out[s.frame] = reason;
            continue;
        }
        auto res = s.buffers.find("2-res");
        uint8_t item[kItem];
        for (int k = 0; k < kItem; ++k) item[k] = itemByte(s.frame, 0, k);
        const std::vector<uint8_t> want = itemResult(item);
        const bool own = res != s.buffers.end() && res->second->m_len >= kPer &&
                         std::equal(want.begin(), want.end(), static_cast<const uint8_t*>(res->second->m_buf));
        out[s.frame] = own ? "ok" : "wrong result";
    }
    return out;
}

// A group whose execution fails is run again frame by frame: the bad frame
// fails alone, wherever it stands in the group and its batch, and every
// other frame gets its own result.
TEST(InferImageStage, AFailedGroupIsRunAgainFrameByFrame) {
    struct Case {
        int batch, group, bad;
    };
    for (const Case& c : {Case{4, 4, 0}, Case{4, 4, 1}, Case{4, 4, 3}, Case{1, 4, 2}, Case{2, 2, 1}, Case{2, 4, 3}}) {
        SCOPED_TRACE("batch " + std::to_string(c.batch) + " group " + std::to_string(c.group) + " bad " +
                     std::to_string(c.bad));
        sorv_test::LogCapture log;
        ImageStage s(c.batch, c.group);
        Recorder rec(*s.stage);
        for (int f = 0; f < 8; ++f) s.frame(f, f == c.bad ? badFrame() : goodFrame(f));
        s.end(8);
        while (s.execute()) {
        }
        std::map<int, std::string> got = outcomes(rec.frames());
        ASSERT_EQ(got.size(), 8u);
        for (int f = 0; f < 8; ++f) {
            EXPECT_EQ(got[f], f == c.bad ? "the network fails on a bad item" : "ok") << "frame " << f;
        }
    }
}

// A frame whose input is described otherwise than its group's first frame's
// (here not a whole item) does not share its batch: it runs alone and fails
// alone, never answered with an empty result.
TEST(InferImageStage, AFrameOfAnotherShapeRunsAlone) {
    for (int odd : {0, 1, 2}) {
        SCOPED_TRACE("odd frame " + std::to_string(odd));
        sorv_test::LogCapture log;
        ImageStage s(4, 4);
        Recorder rec(*s.stage);
        for (int f = 0; f < 4; ++f) {
            s.frame(f, f == odd ? BufferMap{{"1-data", frameInput(f, 2, 2)}} : goodFrame(f));
        }
        s.end(4);
        while (s.execute()) {
        }
        std::map<int, std::string> got = outcomes(rec.frames());
        ASSERT_EQ(got.size(), 4u);
        for (int f = 0; f < 4; ++f) {
            EXPECT_EQ(got[f], f == odd ? "input of 10 bytes is not whole items" : "ok") << "frame " << f;
        }
    }
}

// A group holds what waits when it starts: a lone image is answered at once,
// not held for images that may come later.
TEST(InferImageStage, AGroupTakesOnlyTheFramesThatWait) {
    ImageStage s(4, 4);
    Recorder rec(*s.stage);
    s.frame(0, goodFrame(0));
    ASSERT_TRUE(s.executeWithin("a lone frame 0 in a group of 4"));
    EXPECT_EQ(outcomes(rec.frames()), (std::map<int, std::string>{{0, "ok"}}));
    s.frame(1, goodFrame(1));
    s.frame(2, goodFrame(2));
    ASSERT_TRUE(s.executeWithin("frames 1 and 2 in a group of 4"));
    EXPECT_EQ(outcomes(rec.frames()).size(), 3u);
    EXPECT_EQ(s.executions, 2) << "frames 1 and 2 shared a batch";
    s.end(3);
    EXPECT_FALSE(s.executeWithin("the end of the stream"));
}

// A frame that came in failed keeps its own reason and its place; it is
// never worked on.
TEST(InferImageStage, AFrameThatCameFailedGoesOnWithItsReason) {
    ImageStage s(4, 4);
    Recorder rec(*s.stage);
    s.frame(0, failedFrame("the scaler refused it"));
    s.frame(1, goodFrame(1));
    s.frame(2, failedFrame("a hook refused it"));
    s.frame(3, badFrame());
    s.frame(4, goodFrame(4));
    s.end(5);
    {
        sorv_test::LogCapture log;
        while (s.execute()) {
        }
    }
    EXPECT_EQ(outcomes(rec.frames()), (std::map<int, std::string>{{0, "the scaler refused it"},
                                                                  {1, "ok"},
                                                                  {2, "a hook refused it"},
                                                                  {3, "the network fails on a bad item"},
                                                                  {4, "ok"}}));
}

}  // namespace
