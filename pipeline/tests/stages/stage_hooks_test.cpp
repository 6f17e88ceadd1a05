// The stages' processing hooks, with the Python bridge and the generated
// hook module: what a stage hands its post-processing step, under which
// frame number, and that the step's result is what goes out.
#include <gtest/gtest.h>

#include "PDecExecuteParam.h"
#include "PDemuxExecuteParam.h"
#include "PEncExecuteParam.h"
#include "PVppExecuteParam.h"
#include "fixtures.h"
#include "stage_test_util.h"

using namespace sorv;
using namespace stage_test;

namespace {

// Both the object getter and the processing function come from the same fixture file, and the
// function is selected by side, for example "PostProcFunc" for "Post".
std::map<std::string, std::string> hook(const std::string& side) {
    const std::string file = sorv_test::fixture("pyhooks/sorv_hooks.py");
    return {{"Type", "Python"},
            {"GetObjectFile", file},
            {"GetObjectFunc", "get_object"},
            {side + "ProcFile", file},
            {side + "ProcFunc", "passthrough"}};
}

// The hook passes every buffer on and adds "hook_frame", the frame number
// it was called with.
int hookFrame(const BufferMap& sent, const std::string& tag) {
    // Output keys carry the stage's tag, so for tag "4" this looks up "4-hook_frame".
    auto it = sent.find(tag + "-hook_frame");
    // A missing, null or wrongly sized buffer gives -1, so a test fails on the value instead of
    // reading past the buffer.
    if (it == sent.end() || !it->second || it->second->m_len != 4) return -1;
    int32_t v = -1;
    std::memcpy(&v, it->second->m_buf, 4);
    return v;
}

// The pts is written as the 8 raw bytes of the int64 and handed to writeOutputBuffer with length
// 8.
void* newPts(int64_t value) {
    auto* bytes = new uint8_t[8];
    std::memcpy(bytes, &value, 8);
    return bytes;
}

// Two demux frames, each with a 10-byte packet handle and pts 100 + i, must reach the hook under
// frame numbers 0 and 1.
TEST(StageHooks, DemuxPostProcessingSeesPacketPtsAndUrl) {
    auto config = hook("Post");
    Handles handles;
    PDemuxExecuteParam stage(true, 4, "clip.mp4", config, nullptr, true, true);
    stage.m_fnRetrieve = handles.retrieve();
    stage.m_fnRelease = handles.release();
    Recorder rec(stage);
    for (int i = 0; i < 2; ++i) {
        std::string p = "packet", t = "pts";
        stage.writeOutputBuffer(p, handles.add(10, i), 0);
        stage.writeOutputBuffer(t, newPts(100 + i), 8);
        stage.onFinish();
    }
    auto sent = rec.frames();
    ASSERT_EQ(sent.size(), 2u);
    for (int i = 0; i < 2; ++i) {
        const BufferMap& m = sent[static_cast<size_t>(i)].buffers;
        EXPECT_EQ(hookFrame(m, "4"), i);
        ASSERT_TRUE(m.count("4-output") && m.count("4-pts"));
        EXPECT_EQ(m.at("4-output")->m_len, 10);
        EXPECT_EQ(readInt64(m.at("4-pts")), 100 + i);
        // Only the first frame sent carries "4-url"; the second has none.
        EXPECT_EQ(m.count("4-url"), i == 0 ? 1u : 0u);
    }
}

// The three stages use different frame numbers (11, 12 and 13), so each hook_frame value shows
// that the hook ran under the number given to onFinish.
TEST(StageHooks, PostProcessingRunsUnderTheFinishedFrame) {
    Handles handles;
    std::map<std::string, std::string> dec = hook("Post"), enc = hook("Post"), vpp = hook("Post");
    PDecExecuteParam decode(true, 2, "packet", dec, nullptr, false, false);
    PEncExecuteParam encode(true, 6, "", enc, nullptr);
    encode.m_fnRetrieve = handles.retrieve();
    encode.m_fnRelease = handles.release();
    std::vector<VppOutput> outs;
    std::vector<std::shared_ptr<Routine>> routines;
    PVppExecuteParam scale(true, 3, outs, vpp, routines);
    Recorder decRec(decode), encRec(encode), vppRec(scale);

    uint8_t picture[16] = {};
    std::string pic = "dec_output_4x4", out = "output";
    decode.writeOutputBuffer(pic, picture, 16, 11, 0);
    decode.onFinish(11, 0);
    encode.writeOutputBuffer(out, handles.add(4, 0), 0, 12, 0);
    encode.onFinish(12, 0);
    scale.writeOutputBuffer(pic, pattern(4), 13, 0);
    scale.onFinish(13, 0);

    ASSERT_EQ(decRec.frames().size(), 1u);
    ASSERT_EQ(encRec.frames().size(), 1u);
    ASSERT_EQ(vppRec.frames().size(), 1u);
    EXPECT_EQ(hookFrame(decRec.frames()[0].buffers, "2"), 11);
    EXPECT_EQ(decRec.frames()[0].buffers.count("2-dec_output_4x4"), 1u);
    EXPECT_EQ(hookFrame(encRec.frames()[0].buffers, "6"), 12);
    EXPECT_EQ(encRec.frames()[0].buffers.count("6-output"), 1u);
    EXPECT_EQ(hookFrame(vppRec.frames()[0].buffers, "3"), 13);
}

// The pre-processing hook runs when the stage loads a frame, and its output is what
// readInputBuffer returns.
TEST(StageHooks, PreProcessingSeesTheLoadedFrame) {
    auto config = hook("Pre");
    std::vector<VppOutput> outs;
    std::vector<std::shared_ptr<Routine>> routines;
    PVppExecuteParam scale(true, 3, outs, config, routines);
    BufferMap f0{{"1-input", pattern(6, 1)}}, f1{{"1-input", pattern(6, 2)}};
    scale.push(0, f0);
    scale.push(1, f1);
    // The hook's result is what the routine reads: the input passed through
    // and the hook's own buffer, made for the frame being loaded.
    std::string input = "1-input", added = "hook_frame";
    for (int f = 0; f < 2; ++f) {
        // Setting m_iFrame selects which pushed frame the next read loads.
        scale.m_iFrame = f;
        bool eos = false;
        // The input passes through the hook unchanged, so the read returns the very buffer that
        // was pushed for that frame.
        EXPECT_EQ(scale.readInputBuffer(input, eos), f == 0 ? f0["1-input"] : f1["1-input"]);
        ExecuteBuffer::Ptr frame = scale.readInputBuffer(added, eos);
        ASSERT_TRUE(frame && frame->m_len == 4);
        int32_t v = -1;
        std::memcpy(&v, frame->m_buf, 4);
        // The buffer the hook added carries the number of the frame being loaded.
        EXPECT_EQ(v, f);
    }
}

}  // namespace
