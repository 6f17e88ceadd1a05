// The generic stage with what it takes from outside: Python hooks on both
// sides of the routine, and the description of the networks that the real
// CPU inference routine has loaded.
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <vector>

#include "InferenceRoutines.h"
#include "PGenericExecuteParam.h"
#include "ProgramParam.h"
#include "fixtures.h"

namespace sorv {
namespace {

// Makes an owned copy of the string's bytes; the size is narrowed to int because that is the
// length type the copy takes.
ExecuteBuffer::Ptr bytes(const std::string& s) { return makeOwnedCopy(s.data(), static_cast<int>(s.size())); }

// Gives "<null>" for a null buffer so that a missing buffer and an empty one compare differently.
std::string text(const ExecuteBuffer::Ptr& b) {
    return b ? std::string(static_cast<const char*>(b->m_buf), static_cast<size_t>(b->m_len)) : "<null>";
}

// Uses the SORV_PYHOOKS directory, or the current directory when it is unset; for example, unset
// gives "./sorvpy/hooks.py".
std::string hookFile() {
    const char* dir = std::getenv("SORV_PYHOOKS");
    return std::string(dir != nullptr ? dir : ".") + "/sorvpy/hooks.py";
}

// source (tag 1) -> generic stage (tag 5) -> recorded sends.
struct Wired {
    // The stage is built in pipeline mode with tag 5 on the CPU device. params is declared above
    // stage, so it is already constructed when the stage receives it.
    Wired(Callback::ParamMap hooks, bool networkInfo)
        : params(std::move(hooks)), stage(true, 5, params, networkInfo, DEVICE_CPU) {
        source.addOutput(&stage);
        stage.addInput(&source);
        // Sends are recorded under the mutex because the output callback may run on any thread.
        stage.registerOutputCB([this](int, int frame, BufferMap map) {
            std::lock_guard<std::mutex> lock(mutex);
            sent.emplace_back(frame, std::move(map));
        });
    }
    Callback::ParamMap params;
    Connector source{1, EP_TYPE_IMAGE_INPUT};
    PGenericExecuteParam stage;
    std::mutex mutex;
    std::vector<std::pair<int, BufferMap>> sent;
};

// The stage adds its tag as a "5-" prefix when it sends. So after both hooks ran, the filed names
// were "r:r" and "r:r:1-a". The input "a" came in as "1-a".
TEST(GenericHooks, PreAndPostProcessingWrapTheRoutine) {
    Callback::ParamMap hooks{{"Type", "Python"},          {"GetObjectFile", hookFile()},
                             {"GetObjectFunc", "get_object"}, {"PreProcFile", hookFile()},
                             {"PreProcFunc", "rename"},      {"PostProcFile", hookFile()},
                             {"PostProcFunc", "rename"}};
    Wired rec(hooks, false);
    Connector& source = rec.source;
    PGenericExecuteParam& stage = rec.stage;

    ExecuteBuffer::Ptr a = bytes("a"), r = bytes("r");
    BufferMap frame{{"a", a}};
    source.send(7, frame);
    ASSERT_EQ(0, stage.processBuffer(7));
    std::string key = "r";
    stage.writeOutputBuffer(key, r, 7, 0);
    stage.finishFrame(7);

    ASSERT_EQ(1u, rec.sent.size());
    EXPECT_EQ(7, rec.sent[0].first);
    // Pre-processing renamed the input; post-processing renamed everything
    // filed; the buffers themselves travel unchanged.
    EXPECT_EQ((BufferMap{{"5-r:r", r}, {"5-r:r:1-a", a}}), rec.sent[0].second);

    // A filed "eos" skips post-processing.
    source.send(8, frame);
    // The routine files an "eos" with a null buffer. The stage sends that entry alone, under
    // "5-eos".
    ASSERT_EQ(0, stage.processBuffer(8));
    key = "eos";
    stage.writeOutputBuffer(key, nullptr, 8, 0);
    stage.finishFrame(8);
    ASSERT_EQ(2u, rec.sent.size());
    EXPECT_EQ((BufferMap{{"5-eos", nullptr}}), rec.sent[1].second);
}

// The CPU routine loads the tiny model with batch size 1. The stage is then built with networkInfo
// true, so its first send should also describe that model.
TEST(GenericHooks, FirstFrameDescribesTheLoadedNetworks) {
    const std::string model = sorv_test::fixture("tiny_detect.onnx");
    DeviceParam device;
    CpuInferenceRoutine routine(device);
    auto program = std::make_shared<InferProgramParam>();
    program->m_strModel = model;
    program->m_iBatchSize = 1;
    ASSERT_TRUE(routine.loadProgram(program));

    // Only the hook kind is given and no step files, so no hook changes any names.
    Callback::ParamMap none{{"Type", "Python"}};
    Wired rec(none, true);
    Connector& source = rec.source;
    PGenericExecuteParam& stage = rec.stage;

    for (int f = 0; f < 2; ++f) {
        BufferMap in{{"v", bytes("v")}};
        source.send(f, in);
        ASSERT_EQ(0, stage.processBuffer(f));
        stage.finishFrame(f);
    }
    ASSERT_EQ(2u, rec.sent.size());
    std::map<std::string, std::string> described;
    // Dropping "5-1-v", the frame's own input, leaves only the description entries.
    for (auto& [name, buf] : rec.sent[0].second)
        if (name != "5-1-v") described[name] = text(buf);
    const std::map<std::string, std::string> expect{
        {"5-model:0:path", model},
        {"5-model:0:layer:0", "class_prob"},
        {"5-model:0:precision:0", "FP32"},
        {"5-model:0:layout:0", "NC"},
        {"5-model:0:layer:1", "detection_out"},
        {"5-model:0:precision:1", "FP32"},
        {"5-model:0:layout:1", "CHW"},
        {"5-model:0:name", "tiny_detect"},
    };
    EXPECT_EQ(expect, described);
    // Frame 1 carries only its "5-1-v" input.
    EXPECT_EQ(1u, rec.sent[1].second.size()) << "only the first frame carries the description";
}

// Known layout codes map to names and any other code to its decimal text, for example 95 gives
// "95" and -1 gives "-1".
TEST(GenericHooks, LayoutTexts) {
    const std::map<int, std::string> cases{{0, "ANY"},   {1, "NCHW"},     {2, "NHWC"},  {64, "OIHW"},
                                           {95, "95"},   {193, "NC"},     {194, "CN"},  {200, "BLOCKED"},
                                           {7, "7"},     {-1, "-1"}};
    for (auto& [layout, expect] : cases) EXPECT_EQ(expect, PGenericExecuteParam::layoutText(layout)) << layout;
}

}  // namespace
}  // namespace sorv
