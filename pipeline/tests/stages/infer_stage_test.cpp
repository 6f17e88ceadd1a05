// The inference stage's read and finish protocol, driven the way the task
// manager and an inference routine drive it.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "InferenceRoutines.h"
#include "PInferExecuteParam.h"
#include "Picture.h"
#include "ProgramParam.h"
#include "fixtures.h"
#include "infer_test_driver.h"
#include "log_capture.h"

using namespace sorv;
using namespace stage_test;
using namespace infer_test;

namespace {

// Frames with random item counts (some without the input, some with half an
// item more), random batch and group sizes, batches finished in random
// order: every frame comes out exactly once, with the results of exactly
// its own whole items in order.
TEST(InferStage, RandomisedReassembly) {
    std::mt19937 rng(20261212);
    for (int round = 0; round < 300; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const int batch = 1 + static_cast<int>(rng() % 5);
        const int group = 1 + static_cast<int>(rng() % 6);
        const int frames = 1 + static_cast<int>(rng() % 20);
        auto task = std::make_shared<Task>();
        task->setRepeatCount(frames);
        auto stage = makeStage(batch, group, task);
        stage->updateInputCount(1);
        Recorder rec(*stage);
        std::vector<int> items = pushRandomFrames(*stage, frames, rng);

        Driver driver{*stage, batch, 1};
        while (driver.execute()) {
            // Finish what has been computed now and then, in random order.
            if (rng() % 3 == 0) driver.finishAll(&rng);
        }
        driver.finishAll(&rng);
        expectReassembled(rec.frames(), items);
    }
}

// The repeat count follows the number of batches: rc + batches - frames per
// group, and a short group (the stream ends inside it) sets it to the reads
// made so far plus its own batches - 1.
TEST(InferStage, RepeatCountFollowsBatches) {
    struct Case {
        int batch, group, frames;
        std::vector<int> counts;  // repeat count after each execution
    };
    for (const Case& c : {
             Case{4, 4, 8, {97, 94}},  // 4 frames in 1 batch: -3 per group
             Case{1, 1, 3, {100, 100, 100}},
             Case{4, 2, 4, {99, 98}},  // group below the batch: 1 batch per 2 frames
             Case{4, 5, 5, {97, 97}},  // 5 frames in 2 batches, read by 2 executions
             Case{4, 4, 6, {97, 2}},   // short second group
         }) {
        auto task = std::make_shared<Task>();
        task->setRepeatCount(100);
        auto stage = makeStage(c.batch, c.group, task);
        stage->updateInputCount(1);
        for (int f = 0; f < c.frames; ++f) {
            BufferMap in{{"1-data", frameInput(f, 1, 0)}};
            stage->push(f, in);
        }
        BufferMap eos{{"1-eos", nullptr}};
        stage->push(c.frames, eos);
        Driver driver{*stage, c.batch, 1};
        std::vector<int> counts;
        while (driver.execute()) counts.push_back(task->getRepeatCount());
        driver.finishAll(nullptr);
        EXPECT_EQ(counts, c.counts) << c.batch << "/" << c.group << "/" << c.frames;
    }
}

TEST(InferStage, TwoInputsReadEachBatchTwice) {
    auto stage = makeStage(2, 3, std::shared_ptr<Task>());
    stage->updateInputCount(2);
    for (int f = 0; f < 3; ++f) {
        BufferMap in{{"1-data", frameInput(f, 1, 0)}};
        stage->push(f, in);
    }
    Driver driver{*stage, 2, 2};
    // 3 items in 2 batches, 2 reads each: the group is read by the second
    // execution, which leaves m_iFrame on the group's last frame.
    driver.execute();
    EXPECT_EQ(stage->m_iFrame, -1);
    driver.execute();
    EXPECT_EQ(stage->m_iFrame, 2);
    EXPECT_EQ(driver.finishes.size(), 2u);
    EXPECT_EQ(driver.finishes[1].batch, 1);
}

// A frame whose buffer carries no data has still left the connector: it
// counts as loaded (without items), so the stage moves on instead of
// waiting for it again.
TEST(InferStage, FrameWithoutDataDoesNotStallTheGroup) {
    auto stage = makeStage(1, 1, std::shared_ptr<Task>());
    stage->updateInputCount(1);
    Recorder rec(*stage);
    BufferMap f0{{"1-data", makeInPlaceBuffer(nullptr, 4)}};
    BufferMap f1{{"1-data", frameInput(1, 1, 0)}};
    BufferMap f2{{"1-eos", nullptr}};
    stage->push(0, f0);
    stage->push(1, f1);
    stage->push(2, f2);
    Driver driver{*stage, 1, 1};
    while (driver.execute()) {
    }
    driver.finishAll(nullptr);
    auto sent = rec.frames();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].frame, 0);
    EXPECT_TRUE(sent[0].buffers.empty());
    EXPECT_EQ(sent[1].frame, 1);
    EXPECT_EQ(sent[1].buffers.count("2-res"), 1u);
}

// A frame that failed in a stage before gives the group no items: it is sent
// on as failed, in its place, and the frames around it get their own results.
TEST(InferStage, FailedFrameInAGroupGoesOnAsFailed) {
    auto stage = makeStage(2, 3, std::shared_ptr<Task>());
    stage->updateInputCount(1);
    Recorder rec(*stage);
    std::vector<BufferMap> frames{{{"1-data", frameInput(0, 1, 0)}},
                                  failedFrame("the scaler refused frame 1"),
                                  {{"1-data", frameInput(2, 2, 0)}},
                                  {{"1-eos", nullptr}}};
    for (size_t f = 0; f < frames.size(); ++f) stage->push(static_cast<int>(f), frames[f]);
    Driver driver{*stage, 2, 1};
    while (driver.execute()) {
    }
    driver.finishAll(nullptr);
    auto sent = rec.frames();
    std::sort(sent.begin(), sent.end(), [](const auto& a, const auto& b) { return a.frame < b.frame; });
    ASSERT_EQ(sent.size(), 3u);
    std::string reason;
    EXPECT_TRUE(frameFailure(sent[1].buffers, reason));
    EXPECT_EQ(reason, "the scaler refused frame 1");
    EXPECT_EQ(sent[1].buffers.size(), 1u);
    for (int f : {0, 2}) EXPECT_FALSE(frameFailure(sent[static_cast<size_t>(f)].buffers, reason)) << f;
    sent[1].buffers.clear();  // checked above; a frame of no items below
    expectReassembled(sent, {1, 0, 2});
}

TEST(InferStage, EosOutputIsForwarded) {
    auto stage = makeStage(4, 4, std::shared_ptr<Task>());
    Recorder rec(*stage);
    std::string eos = "eos";
    stage->writeOutputBuffer(eos, nullptr, 0, 8, 0);
    stage->onFinish(8, 0);
    auto sent = rec.frames();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].frame, 8);
    ASSERT_EQ(sent[0].buffers.size(), 1u);
    EXPECT_EQ(sent[0].buffers["2-eos"], nullptr);
}

TEST(InferStage, OutsideGraphModeOnlyLogsTheFinish) {
    sorv_test::LogCapture log;
    auto stage = makeStage(1, 1, std::shared_ptr<Task>());
    Recorder rec(*stage);
    stage->setConnected(false);
    std::string name = "1-data";
    uint8_t dst[4] = {9, 9, 9, 9};
    int len = 4;
    EXPECT_EQ(stage->readInputBuffer(name, len, dst), dst);
    EXPECT_EQ(dst[0], 9);
    uint8_t out[4];
    std::string key = "res";
    stage->writeOutputBuffer(key, out, 4, 0, 0);
    EXPECT_TRUE(stage->m_mapPendingOutputs.begin()->second.empty());
    stage->onFinish(0, 0);
    EXPECT_TRUE(rec.frames().empty());
    EXPECT_TRUE(log.contains("[sorv][info][REC1] afn:0 abn:0"));
    EXPECT_FALSE(log.contains("[REC] frameNo"));
}

// The stage tells the routine what it cut each read from, so the routine
// refuses pictures that do not fit its network (another size or channel
// count) with one error naming both shapes, instead of computing results
// from misplaced bytes; pictures that fit run.
TEST(InferStage, TheRoutineRefusesPicturesThatDoNotFitTheNetwork) {
    auto undescribed = [](int bytes) { return makeOwnedCopy(std::vector<uint8_t>(bytes, 7).data(), bytes); };
    auto picture = [](int format, int w, int h) {
        ExecuteBuffer::Ptr pic = makeOwnedCopy(std::vector<uint8_t>(pictureBytes(format, w, h), 7).data(),
                                               static_cast<int>(pictureBytes(format, w, h)));
        describePicture(*pic, format, w, h);
        return pic;
    };
    struct Case {
        const char* model;
        ExecuteBuffer::Ptr input;
        std::vector<std::string> said;  // empty: the input fits
    };
    const Case cases[] = {
        {"tiny_detect.onnx", undescribed(3 * 32 * 32), {}},
        {"tiny_detect.onnx", picture(RGBP, 32, 32), {}},
        {"tiny_detect_64.onnx", undescribed(3 * 32 * 32),
         {"tiny_detect_64.onnx takes input data as 3x64x64 items", "gives 3072 bytes per frame"}},
        {"tiny_detect.onnx", picture(RGB4, 32, 32), {"as 3x32x32 items", "a 32x32 RGB4 picture (4096 bytes"}},
        {"tiny_detect.onnx", picture(BGRP, 64, 64), {"as 3x32x32 items", "a 64x64 BGRP picture"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.model) + " " + std::to_string(c.input->m_len) + " bytes");
        sorv_test::LogCapture log;
        auto stage = makeStage(1, 1, std::shared_ptr<Task>());
        Recorder rec(*stage);
        for (int f = 0; f < 2; ++f) {
            BufferMap frame{{"3-output0", c.input}};
            stage->push(f, frame);
        }
        BufferMap end{{"eos", nullptr}};
        stage->push(2, end);
        DeviceParam dp;
        CpuInferenceRoutine routine(dp);
        routine.setConfig({{"INPUT_NAME", "3-output0"}});
        auto program = std::make_shared<InferProgramParam>(sorv_test::fixture(c.model), "", F32, I8, F32, bfyx, 1, 1,
                                                           1, false, -1);
        int status = ROUTINE_STATUS_OK;
        for (int i = 0; i < 10 && status == ROUTINE_STATUS_OK; ++i) {
            status = routine.executeProgram(program, stage.get());
            if (status == ROUTINE_STATUS_OK) ++stage->m_iFrame;
        }
        if (c.said.empty()) {
            EXPECT_EQ(status, ROUTINE_STATUS_EOS);
            ASSERT_EQ(rec.frames().size(), 3u);
            EXPECT_EQ(rec.frames()[0].buffers.count("2-detection_out"), 1u);
            continue;
        }
        EXPECT_EQ(status, ROUTINE_STATUS_ERROR);
        EXPECT_TRUE(rec.frames().empty());
        for (const std::string& text : c.said) EXPECT_TRUE(log.contains(text)) << text << "\n" << log.text();
    }
}

}  // namespace
