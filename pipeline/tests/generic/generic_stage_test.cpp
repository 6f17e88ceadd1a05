// The generic stage between a real upstream connector and a recording
// output callback: what it files per frame, what it sends, end of stream,
// graph mode, and several routine threads at once.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "PGenericExecuteParam.h"
#include "log_capture.h"

namespace sorv {
namespace {

// Sent names carry these tags as prefixes: inputs from the source get "1-", and everything the
// stage sends gets "5-".
constexpr int kSourceTag = 1;
constexpr int kStageTag = 5;

ExecuteBuffer::Ptr bytes(const std::string& s) { return makeOwnedCopy(s.data(), static_cast<int>(s.size())); }

// source (tag 1) -> generic stage (tag 5) -> recorded sends.
struct Rig {
    // hookParams is declared before stage, so it is constructed before the stage receives it.
    explicit Rig(bool pipeline = true, Callback::ParamMap hooks = {}, bool networkInfo = false)
        : hookParams(std::move(hooks)), stage(pipeline, kStageTag, hookParams, networkInfo, DEVICE_CPU) {
        source.addOutput(&stage);
        stage.addInput(&source);
        stage.registerOutputCB([this](int tag, int frame, BufferMap map) {
            std::lock_guard<std::mutex> lock(mutex);
            // Every send must carry the stage's own tag.
            EXPECT_EQ(kStageTag, tag);
            sent.emplace_back(frame, std::move(map));
        });
    }

    void feed(int frame, BufferMap map) { source.send(frame, map); }

    // Reads what is pending for the frame, with sub-index 0, under the stage's buffer mutex. It
    // gives an empty map when the frame has no entry.
    BufferMap filed(int frame) {
        std::lock_guard<std::recursive_mutex> lock(stage.m_mtxBuffers);
        auto it = stage.m_mapPendingOutputs.find(ExecuteParam::pendingKey(frame, 0));
        return it == stage.m_mapPendingOutputs.end() ? BufferMap{} : it->second;
    }

    void file(const std::string& name, ExecuteBuffer::Ptr buf, int frame) {
        std::string key = name;
        stage.writeOutputBuffer(key, buf, frame, 0);
    }

    Callback::ParamMap hookParams;
    Connector source{kSourceTag, EP_TYPE_IMAGE_INPUT};
    PGenericExecuteParam stage;
    std::mutex mutex;
    std::vector<std::pair<int, BufferMap>> sent;
};

// Frame 0's inputs are filed as "1-a" and "1-b". finishFrame sends them with the routine's "r",
// all prefixed "5-", and then clears the pending entry.
TEST(GenericStage, FilesTheFrameInputsAndSendsThemWithTheRoutineResults) {
    Rig rig;
    ExecuteBuffer::Ptr a = bytes("a"), b = bytes("b"), r = bytes("r");
    rig.feed(0, {{"a", a}, {"b", b}});
    ASSERT_EQ(0, rig.stage.processBuffer(0));
    EXPECT_EQ((BufferMap{{"1-a", a}, {"1-b", b}}), rig.filed(0));

    rig.file("r", r, 0);
    rig.stage.finishFrame(0);
    ASSERT_EQ(1u, rig.sent.size());
    EXPECT_EQ(0, rig.sent[0].first);
    EXPECT_EQ((BufferMap{{"5-1-a", a}, {"5-1-b", b}, {"5-r", r}}), rig.sent[0].second);
    EXPECT_TRUE(rig.stage.m_mapPendingOutputs.empty());
}

// The routine files "1-x" before the input "x" arrives as "1-x". The routine's buffer is the one
// that is sent.
TEST(GenericStage, RoutineBufferFiledFirstKeepsItsName) {
    Rig rig;
    ExecuteBuffer::Ptr mine = bytes("routine"), theirs = bytes("input");
    rig.file("1-x", mine, 5);
    rig.feed(5, {{"x", theirs}});
    ASSERT_EQ(0, rig.stage.processBuffer(5));
    rig.stage.finishFrame(5);
    ASSERT_EQ(1u, rig.sent.size());
    EXPECT_EQ((BufferMap{{"5-1-x", mine}}), rig.sent[0].second);
}

// Once "eos" is filed, the frame's inputs and the later "other" are not sent; only "5-eos" with
// its null buffer goes out.
TEST(GenericStage, FiledEosEndsTheStreamAlone) {
    Rig rig;
    rig.feed(2, {{"a", bytes("a")}});
    ASSERT_EQ(0, rig.stage.processBuffer(2));
    rig.file("eos", nullptr, 2);
    rig.file("other", bytes("o"), 2);
    rig.stage.finishFrame(2);
    ASSERT_EQ(1u, rig.sent.size());
    EXPECT_EQ(2, rig.sent[0].first);
    EXPECT_EQ((BufferMap{{"5-eos", nullptr}}), rig.sent[0].second);
}

// finishFrame without a prior processBuffer still sends frame 9, with an empty map.
TEST(GenericStage, FrameWithNothingFiledSendsAnEmptyMap) {
    Rig rig;
    rig.stage.finishFrame(9);
    ASSERT_EQ(1u, rig.sent.size());
    EXPECT_EQ(9, rig.sent[0].first);
    EXPECT_TRUE(rig.sent[0].second.empty());
}

// Covers both a stage built outside pipeline mode and a pipeline stage marked unconnected. The
// filed "r" must stay pending and nothing may be sent.
TEST(GenericStage, OutsideGraphModeBothStepsDoNothing) {
    for (bool pipeline : {false, true}) {
        Rig rig(pipeline);
        if (pipeline) rig.stage.setConnected(false);
        rig.file("r", bytes("r"), 0);
        // No frame was fed: a pop would wait forever.
        EXPECT_EQ(0, rig.stage.processBuffer(0));
        rig.stage.finishFrame(0);
        EXPECT_TRUE(rig.sent.empty());
        EXPECT_EQ(1u, rig.filed(0).size());
    }
}

// An incoming "eos" makes processBuffer return -1 and file nothing.
TEST(GenericStage, EndOfStreamOrStopEndsProcessing) {
    Rig rig;
    rig.feed(3, {{"eos", nullptr}});
    {
        sorv_test::LogCapture log;
        EXPECT_EQ(-1, rig.stage.processBuffer(3));
        EXPECT_TRUE(log.contains("[sorv][info]Generic receive eos")) << log.text();
    }
    EXPECT_TRUE(rig.filed(3).empty());

    // A reader already waiting for a frame is released by stop.
    std::atomic<int> result{1};
    // Frame 4 is never fed, so the reader can only finish through stop. Whether stop runs before
    // or after the reader starts waiting, -1 is expected.
    std::thread reader([&] { result = rig.stage.processBuffer(4); });
    rig.stage.stop();
    reader.join();
    EXPECT_EQ(-1, result.load());
    EXPECT_TRUE(rig.filed(4).empty());
}

// Thread t handles frames t, t+4, t+8 and so on; for example, thread 1 takes 1, 5, 9. The feeder
// sends frames in order while the threads run. Each processBuffer(f) must still get frame f's own
// input, as the check of "5-1-v" against values[frame] shows.
TEST(GenericStage, RoutineThreadsWorkOnFramesAtOnce) {
    Rig rig;
    constexpr int kFrames = 200;
    constexpr int kThreads = 4;
    std::vector<ExecuteBuffer::Ptr> values;
    for (int f = 0; f < kFrames; ++f) values.push_back(bytes("v" + std::to_string(f)));

    std::vector<std::thread> routines;
    for (int t = 0; t < kThreads; ++t) {
        routines.emplace_back([&, t] {
            for (int f = t; f < kFrames; f += kThreads) {
                // A failing ASSERT here only returns from this thread's lambda; the missing sends
                // then fail the size check below.
                ASSERT_EQ(0, rig.stage.processBuffer(f));
                rig.file("r", values[f], f);
                rig.stage.finishFrame(f);
            }
        });
    }
    std::thread feeder([&] {
        for (int f = 0; f < kFrames; ++f) rig.feed(f, {{"v", values[f]}});
    });
    feeder.join();
    for (auto& th : routines) th.join();

    ASSERT_EQ(static_cast<size_t>(kFrames), rig.sent.size());
    std::vector<int> seen(kFrames, 0);
    for (auto& [frame, map] : rig.sent) {
        ASSERT_TRUE(frame >= 0 && frame < kFrames);
        ++seen[frame];
        EXPECT_EQ((BufferMap{{"5-1-v", values[frame]}, {"5-r", values[frame]}}), map) << frame;
    }
    // Each frame is sent exactly once, and no pending entry is left behind.
    EXPECT_EQ(std::vector<int>(kFrames, 1), seen);
    EXPECT_TRUE(rig.stage.m_mapPendingOutputs.empty());
}

}  // namespace
}  // namespace sorv
