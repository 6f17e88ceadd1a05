/*
 * Tests the encode stage, PEncExecuteParam, built as stage 6 with retrieve and release counted by
 * Handles. The encoder reads each pushed frame under the key "frame". With a destination, the
 * picture's rows are packed by stride into a compact width-by-rows copy. With a null destination,
 * the picture's m_handle is returned and the frame's buffers are held until onFinish for that
 * frame. onFinish sends the last written output handle as "6-output", releases the earlier one,
 * and lets go of held inputs and unsent outputs when not connected or at the end of the stream.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "PEncExecuteParam.h"
#include "log_capture.h"
#include "stage_test_util.h"

using namespace sorv;
using namespace stage_test;

namespace {

struct EncodeStage : ::testing::Test {
    std::map<std::string, std::string> config{{"Type", "None"}};
    Handles handles;
    // Only this key reads a picture; "packet" gets nullptr with len left alone.
    std::string frameKey = "frame";

    std::unique_ptr<PEncExecuteParam> make() {
        auto stage = std::make_unique<PEncExecuteParam>(true, 6, "", config, nullptr);
        stage->m_fnRetrieve = handles.retrieve();
        stage->m_fnRelease = handles.release();
        return stage;
    }
};

// A picture of `rows` rows of `width` bytes, `stride` bytes apart; byte
// (r, c) = r * 7 + c.
ExecuteBuffer::Ptr picture(int width, int rows, int stride, int len) {
    std::vector<uint8_t> bytes(static_cast<size_t>(len), 0xaa);
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < width && r * stride + c < len; ++c)
            bytes[static_cast<size_t>(r * stride + c)] = static_cast<uint8_t>(r * 7 + c);
    ExecuteBuffer::Ptr buf = makeOwnedCopy(bytes.data(), len);
    // Sizes are width, rows and 1; the second stride is the row pitch in bytes.
    buf->m_arrSize[0] = width;
    buf->m_arrSize[1] = rows;
    buf->m_arrSize[2] = 1;
    buf->m_arrStride[0] = 1;
    buf->m_arrStride[1] = stride;
    buf->m_arrStride[2] = 1;
    return buf;
}

TEST_F(EncodeStage, CopyModePacksEveryRowOfTheFirstInput) {
    auto stage = make();
    // Rows of 640 bytes lie 1024 apart, so the compact copy is 640 * 720 bytes, with the padding
    // and the "3-zz" input left out.
    BufferMap frame0{{"3-nv12", picture(640, 720, 1024, 1024 * 720)}, {"3-zz", pattern(4)}};
    stage->push(0, frame0);
    std::vector<uint8_t> dst(640 * 720);
    int len = static_cast<int>(dst.size());
    EXPECT_EQ(stage->readInputBuffer(frameKey, len, dst.data()), dst.data());
    EXPECT_EQ(len, 640 * 720);
    for (int r : {0, 1, 479, 480, 719}) {
        // r * 7 + c is cut to a byte both when filled and when checked, so later rows wrap alike.
        for (int c : {0, 639}) EXPECT_EQ(dst[static_cast<size_t>(r * 640 + c)], static_cast<uint8_t>(r * 7 + c));
    }
}

// A frame that failed in a stage before is no picture: the encoder is
// handed the next picture (in both reading modes), and a branch end learns
// of both frames it took, the failed one with its reason.
TEST_F(EncodeStage, AFailedFrameIsNeverHandedToTheEncoder) {
    for (bool handleMode : {false, true}) {
        SCOPED_TRACE(handleMode ? "handle mode" : "copy mode");
        auto stage = make();
        std::vector<std::pair<int, std::string>> taken;
        // The notice gets each frame taken, with the failed frame's reason and an empty string for
        // a good one.
        stage->setTakenNotice([&](int frame, const std::string& failure) { taken.emplace_back(frame, failure); });
        BufferMap failed = failedFrame("the scaler refused it");
        ExecuteBuffer::Ptr pic = picture(16, 4, 16, 64);
        // Since the handle is the buffer itself, handle mode must return pic->m_buf while copy
        // mode returns dst.
        pic->m_handle = pic->m_buf;
        BufferMap good{{"input", pic}};
        stage->push(0, failed);
        stage->push(1, good);
        std::vector<uint8_t> dst(64);
        int len = static_cast<int>(dst.size());
        void* got = stage->readInputBuffer(frameKey, len, handleMode ? nullptr : dst.data());
        EXPECT_EQ(got, handleMode ? pic->m_buf : static_cast<void*>(dst.data()));
        // Offset 17 is row 1, column 1 of the good picture.
        if (!handleMode) EXPECT_EQ(dst[17], static_cast<uint8_t>(7 + 1));
        EXPECT_EQ(taken, (std::vector<std::pair<int, std::string>>{{0, "the scaler refused it"}, {1, ""}}));
    }
}

// A decoder's own picture, whose chroma planes lie below rows the picture
// does not show, is copied as the same compact picture.
TEST_F(EncodeStage, CopyModeGivesTheCompactPictureOfAYuvPictureWithItsChromaApart) {
    auto stage = make();
    std::vector<uint8_t> compact;
    // The helper fills compact with the bytes the packed copy must give.
    BufferMap frame0{{"2-dec_output_32x16", yuvWithChromaApart(32, 16, 6, compact)}};
    BufferMap frame1{{"2-dec_output_32x16", yuvWithChromaApart(32, 16, 6, compact)}};
    stage->push(0, frame0);
    stage->push(1, frame1);
    std::vector<uint8_t> dst(compact.size() + 8, 0);
    int len = static_cast<int>(dst.size());
    EXPECT_EQ(stage->readInputBuffer(frameKey, len, dst.data()), dst.data());
    ASSERT_EQ(len, static_cast<int>(compact.size()));
    EXPECT_TRUE(std::equal(compact.begin(), compact.end(), dst.begin()));
    // One byte short of the compact size, so frame 1 is refused.
    len = static_cast<int>(compact.size()) - 1;
    EXPECT_EQ(stage->readInputBuffer(frameKey, len, dst.data()), nullptr);
}

// `len` is the capacity of the destination, and every row must lie inside
// the picture's own buffer: anything else is refused without a copy.
TEST_F(EncodeStage, CopyModeRefusesPicturesThatDoNotFit) {
    struct Case {
        int width, rows, stride, bufLen, capacity;
    };
    // 16 x 4 needs 64 bytes but 63 are offered. With stride 32, row 3 spans 96 to 112, past the
    // 100-byte buffer. A stride of 8 is shorter than the 16-byte rows.
    for (Case c : {Case{16, 4, 16, 64, 63}, Case{16, 4, 32, 100, 64}, Case{16, 4, 8, 64, 64}}) {
        sorv_test::LogCapture log;
        auto stage = make();
        BufferMap frame0{{"3-pic", picture(c.width, c.rows, c.stride, c.bufLen)}};
        BufferMap frame1{{"3-pic", picture(2, 1, 2, 2)}};
        stage->push(0, frame0);
        stage->push(1, frame1);
        std::vector<uint8_t> dst(static_cast<size_t>(c.capacity));
        int len = c.capacity;
        EXPECT_EQ(stage->readInputBuffer(frameKey, len, dst.data()), nullptr);
        EXPECT_TRUE(log.contains("does not fit")) << c.stride;
        // The refused frame is consumed: the next read gets frame 1.
        len = c.capacity;
        EXPECT_EQ(stage->readInputBuffer(frameKey, len, dst.data()), dst.data());
        // Frame 1 is a single row of 2 bytes.
        EXPECT_EQ(len, 2);
    }
}

TEST_F(EncodeStage, CopyModeKeyWithoutFrameAndEndOfStream) {
    auto stage = make();
    BufferMap frame0{{"3-eos", nullptr}};
    stage->push(0, frame0);
    std::string packet = "packet";
    uint8_t dst[4];
    int len = 4;
    // The wrong key returns at once, leaving len and the end-of-stream frame in place; the "frame"
    // read then reports -1.
    EXPECT_EQ(stage->readInputBuffer(packet, len, dst), nullptr);
    EXPECT_EQ(len, 4);
    EXPECT_EQ(stage->readInputBuffer(frameKey, len, dst), nullptr);
    EXPECT_EQ(len, -1);
}

TEST_F(EncodeStage, HandleModeHoldsInputsUntilTheFrameIsFinished) {
    auto stage = make();
    Recorder rec(*stage);
    int surface = 0;
    bool inputDied = false, metaDied = false;
    ExecuteBuffer::Ptr input = watched(inputDied);
    input->m_handle = &surface;
    ExecuteBuffer::Ptr meta = watched(metaDied);
    {
        BufferMap frame{{"input", input}, {"2-meta", meta}};
        stage->push(0, frame);
    }
    // With the map gone at the brace and these pointers reset, the stage is the only holder of
    // both buffers.
    input.reset();
    meta.reset();

    // Ties the read to frame 4, the number later given to onFinish.
    stage->m_iFrame = 4;
    int len = 0;
    // len 0 with a null destination is a handle-mode read: the input's m_handle comes back and
    // nothing is copied.
    EXPECT_EQ(stage->readInputBuffer(frameKey, len, nullptr), &surface);
    EXPECT_FALSE(inputDied || metaDied);

    void* encoded = handles.add(12, 0);
    std::string out = "bitstream";
    stage->writeOutputBuffer(out, encoded, 0, 4, 0);
    // Finishing frame 4 frees the held input and metadata and sends the encoded handle with its 12
    // bytes, though 0 was written.
    stage->onFinish(4, 0);
    EXPECT_TRUE(inputDied && metaDied);
    auto sent = rec.frames();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].frame, 4);
    EXPECT_EQ(sent[0].buffers["6-output"]->m_len, 12);
}

// An input without m_handle gives nullptr, yet the stage still holds the frame until the stage is
// destroyed.
TEST_F(EncodeStage, HandleModeWithoutInputStillHolds) {
    auto stage = make();
    bool died = false;
    {
        BufferMap frame{{"2-input", watched(died)}};
        stage->push(0, frame);
    }
    int len = 0;
    EXPECT_EQ(stage->readInputBuffer(frameKey, len, nullptr), nullptr);
    EXPECT_FALSE(died);
    stage.reset();
    EXPECT_TRUE(died);
}

// The first output's handle is released at once; the second goes out and is released only when its
// last holder lets go.
TEST_F(EncodeStage, LastOutputWinsAndEarlierHandleIsReleased) {
    auto stage = make();
    Recorder rec(*stage);
    void* a = handles.add(3, 0);
    void* b = handles.add(5, 0);
    std::string na = "a", nb = "b";
    stage->writeOutputBuffer(na, a, 0);
    stage->writeOutputBuffer(nb, b, 0);
    stage->onFinish();
    EXPECT_EQ(handles.released[a], 1);
    EXPECT_EQ(handles.released.count(b), 0u);
    ExecuteBuffer::Ptr out = rec.frames()[0].buffers["6-output"];
    EXPECT_EQ(out->m_len, 5);
    rec.sent.clear();
    out.reset();
    EXPECT_EQ(handles.released[b], 1);
}

TEST_F(EncodeStage, WithoutReleaseTheOutputPassesThrough) {
    auto stage = make();
    // Without a release function, the written pointer is sent as it stands, as one row of the
    // given 1200 bytes.
    stage->m_fnRelease = nullptr;
    Recorder rec(*stage);
    std::vector<uint8_t> bytes(1200);
    std::string name = "out";
    stage->writeOutputBuffer(name, bytes.data(), 1200);
    stage->onFinish();
    ExecuteBuffer::Ptr out = rec.frames()[0].buffers["6-output"];
    EXPECT_EQ(out->m_buf, bytes.data());
    EXPECT_EQ(out->m_len, 1200);
    EXPECT_EQ(std::vector<int>(out->m_arrStride, out->m_arrStride + 3), (std::vector<int>{1, 1200, 1}));
    EXPECT_TRUE(handles.retrieved.empty());
}

// Outside graph mode, and at the end of the stream, the stage lets go of
// the held inputs and hands unsent outputs back to the routine.
TEST_F(EncodeStage, UnsentOutputsAndHeldInputsAreReleased) {
    struct Case {
        bool connected;
        bool eos;
    };
    // In both cases the held input dies and the output handle is released once; only the "6-eos"
    // frame is ever sent.
    for (Case c : {Case{false, false}, Case{true, true}}) {
        auto stage = make();
        Recorder rec(*stage);
        bool died = false;
        {
            BufferMap frame{{"input", watched(died)}};
            stage->push(0, frame);
        }
        // A handle-mode read for frame 0 makes the stage hold the input until onFinish(0, 0).
        stage->m_iFrame = 0;
        int len = 0;
        stage->readInputBuffer(frameKey, len, nullptr);
        stage->setConnected(c.connected);
        void* h = handles.add(4, 0);
        std::string out = "out", eos = "eos";
        stage->writeOutputBuffer(out, h, 0, 0, 0);
        if (c.eos) stage->writeOutputBuffer(eos, nullptr, 0, 0, 0);
        stage->onFinish(0, 0);
        EXPECT_TRUE(died);
        EXPECT_EQ(handles.released[h], 1);
        auto sent = rec.frames();
        ASSERT_EQ(sent.size(), c.eos ? 1u : 0u);
        if (c.eos) EXPECT_EQ(sent[0].buffers.count("6-eos"), 1u);
    }
}

}  // namespace
