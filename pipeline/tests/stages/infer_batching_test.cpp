// The batching arithmetic of the inference stage, step by step.
#include <gtest/gtest.h>

#include "PInferExecuteParam.h"
#include "log_capture.h"
#include "stage_test_util.h"

using namespace sorv;
using namespace stage_test;

namespace {

using Pos = PInferExecuteParam::BatchPos;

std::map<std::string, std::string> noCallback() { return {{"Type", "None"}}; }

std::unique_ptr<PInferExecuteParam> makeStage(int batch, int group) {
    auto config = noCallback();
    return std::make_unique<PInferExecuteParam>(true, 2, batch, group, config, std::weak_ptr<Task>());
}

// Batch 4, group 3, item size u = 2; frames 10, 11 and 12 carry 3, 2 and 4
// items (their bytes are the item number within the frame times 16 plus the
// frame number minus 10).
TEST(InferBatching, WorkedExample) {
    const int u = 2, B = 4;
    auto stage = makeStage(B, 3);
    std::map<int, BufferMap> group;
    const int items[] = {3, 2, 4};
    for (int i = 0; i < 3; ++i) {
        std::vector<uint8_t> bytes;
        for (int j = 0; j < items[i]; ++j) bytes.insert(bytes.end(), u, static_cast<uint8_t>(j * 16 + i));
        group[10 + i]["1-data"] = makeOwnedCopy(bytes.data(), static_cast<int>(bytes.size()));
    }
    std::string name = "1-data";
    Pos positions;
    std::map<int, int> counts;
    stage->splitGroup2Batch(group, name, B * u, 10, 3, positions, counts);
    EXPECT_EQ(positions, (Pos{{0, 0}, {0, 3}, {1, 1}, {2, 1}}));
    EXPECT_EQ(counts, (std::map<int, int>{{10, 1}, {11, 2}, {12, 2}}));
    // Each of the three executions finishes one frame's reading.
    for (int b = 0; b < 3; ++b) EXPECT_EQ(PInferExecuteParam::framesEndingIn(positions, b, B), 1) << b;

    std::map<int, PInferExecuteParam::WeakBufferMap> inputs;
    for (auto& f : group) inputs[f.first][name] = f.second[name];
    // Expected destination of each read, item by item: (frame offset, item).
    const std::vector<std::vector<std::pair<int, int>>> reads = {
        {{0, 0}, {0, 1}, {0, 2}, {1, 0}},
        {{1, 1}, {2, 0}, {2, 1}, {2, 2}},
        {{2, 3}},
    };
    for (int r = 0; r < 3; ++r) {
        std::vector<uint8_t> dst(B * u, 0xee);
        int len = B * u;
        stage->fillInputBatch(r, 10, 1, name, len, dst.data(), inputs, positions);
        for (size_t s = 0; s < 4; ++s) {
            const uint8_t expected =
                s < reads[r].size() ? static_cast<uint8_t>(reads[r][s].second * 16 + reads[r][s].first) : 0xee;
            EXPECT_EQ(dst[s * u], expected) << "read " << r << " slot " << s;
            EXPECT_EQ(dst[s * u + 1], expected) << "read " << r << " slot " << s;
        }
        EXPECT_EQ(stage->checkReadEnd(positions, r + 1, 1), r == 2);
    }

    // Batch 1 finishes with 4 x p bytes (p = 3): frame 11 gets item 0 of the
    // batch at offset p of its 2 x p buffer, frame 12 items 1..3 at offset 0
    // of its 4 x p buffer; frame 10 is untouched.
    const int p = 3;
    std::vector<uint8_t> out(4 * p);
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(100 + i);
    BufferMap outputs{{"res", makeOwnedCopy(out.data(), 4 * p)}};
    std::map<int, BufferMap> frameOutputs;
    std::map<int, int> touched;
    stage->fillOutputBatch(10, 1, B, outputs, frameOutputs, positions, touched);
    EXPECT_EQ(touched, (std::map<int, int>{{10, 0}, {11, 1}, {12, 1}}));
    ASSERT_EQ(frameOutputs[11]["res"]->m_len, 2 * p);
    ASSERT_EQ(frameOutputs[12]["res"]->m_len, 4 * p);
    EXPECT_EQ(0, std::memcmp(static_cast<uint8_t*>(frameOutputs[11]["res"]->m_buf) + p, out.data(), p));
    EXPECT_EQ(0, std::memcmp(frameOutputs[12]["res"]->m_buf, out.data() + p, 3 * p));
    EXPECT_EQ(frameOutputs.count(10), 0u);
}

TEST(InferBatching, TableOfPartialItemsAndMissingNames) {
    struct Case {
        int batch;
        std::vector<int> sizes;  // bytes per frame; -1: the frame lacks the name
        Pos positions;
        std::vector<int> counts;
        std::vector<int> ends;  // per batch: the frames whose last item it holds (the execution's frames)
    };
    const int u = 4;
    for (const Case& c : {
             // a frame of 1.5 items counts as 1
             Case{2, {6, 4}, {{0, 0}, {0, 1}, {1, 0}}, {1, 1}, {2}},
             // no frame carries the name
             Case{4, {-1, -1}, {{0, 0}, {0, 0}, {0, 0}}, {0, 0}, {2}},
             // partial last batch: 5 frames of 1 item, batch 4
             Case{4, {4, 4, 4, 4, 4}, {{0, 0}, {0, 1}, {0, 2}, {0, 3}, {1, 0}, {1, 1}}, {1, 1, 1, 1, 1}, {4, 1}},
             // a frame spread over three batches
             Case{2, {4, 20}, {{0, 0}, {0, 1}, {3, 0}}, {1, 3}, {1, 0, 1}},
         }) {
        auto stage = makeStage(c.batch, static_cast<int>(c.sizes.size()));
        std::map<int, BufferMap> group;
        for (size_t i = 0; i < c.sizes.size(); ++i) {
            if (c.sizes[i] >= 0) group[static_cast<int>(i)]["d"] = pattern(c.sizes[i]);
        }
        std::string name = "d";
        Pos positions;
        std::map<int, int> counts;
        stage->splitGroup2Batch(group, name, c.batch * u, 0, static_cast<int>(c.sizes.size()), positions, counts);
        EXPECT_EQ(positions, c.positions);
        std::vector<int> got;
        for (auto& e : counts) got.push_back(e.second);
        EXPECT_EQ(got, c.counts);
        std::vector<int> ends;
        for (size_t b = 0; b < c.ends.size(); ++b)
            ends.push_back(PInferExecuteParam::framesEndingIn(positions, static_cast<int>(b), c.batch));
        EXPECT_EQ(ends, c.ends);
    }
}

// A batch of 0 or an item of 0 bytes is refused: no division by zero, no
// copy, and the stage reports it.
TEST(InferBatching, ZeroBatchOrZeroItemIsRefused) {
    sorv_test::LogCapture log;
    {
        auto stage = makeStage(0, 1);
        BufferMap frame{{"1-d", pattern(8)}};
        stage->push(0, frame);
        std::string name = "1-d";
        uint8_t dst[8] = {};
        int len = 8;
        EXPECT_EQ(stage->readInputBuffer(name, len, dst), nullptr);
        std::map<int, BufferMap> group{{0, frame}};
        Pos positions;
        std::map<int, int> counts;
        stage->splitGroup2Batch(group, name, 8, 0, 1, positions, counts);
        EXPECT_EQ(positions, (Pos{{0, 0}, {0, 0}}));
        BufferMap outputs{{"r", pattern(8)}};
        std::map<int, BufferMap> frameOutputs;
        std::map<int, int> touched;
        stage->fillOutputBatch(0, 0, 0, outputs, frameOutputs, positions, touched);
        EXPECT_TRUE(frameOutputs.empty());
    }
    EXPECT_TRUE(log.contains("cannot hold 0 items"));
    {
        auto stage = makeStage(4, 1);
        BufferMap frame{{"1-d", pattern(8)}};
        stage->push(0, frame);
        std::string name = "1-d";
        uint8_t dst[3] = {};
        int len = 3;  // fewer bytes than items
        EXPECT_EQ(stage->readInputBuffer(name, len, dst), nullptr);
        EXPECT_TRUE(log.contains("3 bytes cannot hold 4 items"));
        // The frame is still there for a proper read.
        uint8_t big[8] = {};
        len = 8;
        EXPECT_EQ(stage->readInputBuffer(name, len, big), big);
    }
}

TEST(InferBatching, HandleTravelsAsAnEightByteBuffer) {
    auto stage = makeStage(1, 1);
    int surface = 0;
    ExecuteBuffer::Ptr pic = pattern(4);
    pic->m_handle = &surface;
    BufferMap frame{{"1-pic", pic}};
    stage->push(0, frame);
    std::map<int, BufferMap> group;
    EXPECT_EQ(stage->loadGroup(group, 0, 1), 0);
    ExecuteBuffer::Ptr handle = group[0]["1-pic-handle"];
    ASSERT_TRUE(handle);
    ASSERT_EQ(handle->m_len, 8);
    void* value = nullptr;
    std::memcpy(&value, handle->m_buf, 8);
    EXPECT_EQ(value, &surface);
}

// Slices that would leave the destination or the frame's buffer are
// reported and not copied.
TEST(InferBatching, OutOfBoundsSlicesAreNotCopied) {
    sorv_test::LogCapture log;
    auto stage = makeStage(2, 1);
    std::string name = "d";
    // The table claims 2 items of 4 bytes, but the buffer holds 6 bytes.
    Pos positions{{0, 0}, {1, 0}};
    ExecuteBuffer::Ptr buf = pattern(6);
    std::map<int, PInferExecuteParam::WeakBufferMap> inputs;
    inputs[0][name] = buf;
    uint8_t dst[8];
    std::memset(dst, 0xee, sizeof(dst));
    int len = 8;
    stage->fillInputBatch(0, 0, 1, name, len, dst, inputs, positions);
    EXPECT_EQ(dst[0], 0xee);
    EXPECT_TRUE(log.contains("[sorv][error]Fill input batch error: start 0 0 end 1 0 size 4 write 8 request 8"));

    // An output shorter than the frame's result buffer made by an earlier
    // batch cannot be split into it past its end.
    Pos spread{{0, 1}, {1, 1}};
    BufferMap small{{"r", pattern(2)}};
    std::map<int, BufferMap> frameOutputs;
    frameOutputs[0]["r"] = pattern(1);
    std::map<int, int> touched;
    stage->fillOutputBatch(0, 1, 2, small, frameOutputs, spread, touched);
    EXPECT_TRUE(log.contains("[sorv][error]Fill output batch error: read offset 0 write offset 1 writeLen 1 bufferLen 1"));
}

}  // namespace
