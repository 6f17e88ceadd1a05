/*
 * Tests the demux stage, PDemuxExecuteParam, built as stage 4 on "clip.mp4". The routine writes a
 * packet handle and an 8-byte time stamp array, and onFinish turns them into "4-output" and
 * "4-pts" for the Recorder, numbering frames from 0 in m_iFrameCount. Handles counts every
 * retrieve and release, so tests can check when each handle is given back.
 */
#include <gtest/gtest.h>

#include <functional>

#include "PDemuxExecuteParam.h"
#include "stage_test_util.h"

using namespace sorv;
using namespace stage_test;

namespace {

// The time stamp as the demux routine hands it over: 8 bytes from new[].
void* newPts(int64_t value) {
    // Allocated with new[] so it can be freed with delete[], as the missing-retrieve test does by
    // hand.
    auto* bytes = new uint8_t[8];
    std::memcpy(bytes, &value, 8);
    return bytes;
}

struct DemuxStage : ::testing::Test {
    std::map<std::string, std::string> config{{"Type", "None"}};
    Handles handles;

    std::unique_ptr<PDemuxExecuteParam> make(bool outputUrl = false) {
        auto stage = std::make_unique<PDemuxExecuteParam>(true, 4, "clip.mp4", config, nullptr, true, outputUrl);
        stage->m_fnRetrieve = handles.retrieve();
        stage->m_fnRelease = handles.release();
        return stage;
    }
    // Written with length 0; the stage takes the real length from the handle, as the 100-byte
    // packet below shows.
    void writeFrame(PDemuxExecuteParam& stage, void* packet, int64_t pts) {
        std::string p = "packet", t = "pts";
        stage.writeOutputBuffer(p, packet, 0);
        stage.writeOutputBuffer(t, newPts(pts), 8);
        stage.onFinish();
    }
};

TEST_F(DemuxStage, SendsPacketWithoutCopyAndReleasesItOnceWithLastHolder) {
    auto stage = make();
    Recorder rec(*stage);
    void* h = handles.add(100, 1);
    writeFrame(*stage, h, 3600);
    writeFrame(*stage, handles.add(10, 2), 7200);

    auto sent = rec.frames();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].frame, 0);
    EXPECT_EQ(sent[1].frame, 1);
    EXPECT_EQ(stage->m_iFrameCount, 2);

    ExecuteBuffer::Ptr out = sent[0].buffers["4-output"];
    ExecuteBuffer::Ptr pts = sent[0].buffers["4-pts"];
    // Clearing the recorder's copies leaves out as the packet's last holder, so its release waits
    // for out.reset().
    rec.sent.clear();
    sent.clear();
    ASSERT_TRUE(out && pts);
    // The sent buffer points into the vector behind the handle: no copy.
    EXPECT_EQ(out->m_buf, static_cast<std::vector<uint8_t>*>(h)->data());
    EXPECT_EQ(out->m_len, 100);
    EXPECT_EQ(std::vector<int>(out->m_arrStride, out->m_arrStride + 3), (std::vector<int>{1, 100, 1}));
    EXPECT_EQ(readInt64(pts), 3600);
    EXPECT_EQ(pts->m_len, 8);
    EXPECT_EQ(std::vector<int>(pts->m_arrStride, pts->m_arrStride + 3), (std::vector<int>{1, 1, 1}));

    EXPECT_EQ(handles.released.count(h), 0u);
    out.reset();
    EXPECT_EQ(handles.released[h], 1);
}

// The first handle is retrieved and released once. The second, whatever its name, goes out as
// "4-output" with its 6 bytes.
TEST_F(DemuxStage, SecondPacketOfAFrameReplacesAndReleasesTheFirst) {
    auto stage = make();
    Recorder rec(*stage);
    void* h1 = handles.add(5, 0);
    void* h2 = handles.add(6, 0);
    std::string a = "a", b = "b";
    stage->writeOutputBuffer(a, h1, 0);
    stage->writeOutputBuffer(b, h2, 0);
    stage->onFinish();
    EXPECT_EQ(handles.retrieved[h1], 1);
    EXPECT_EQ(handles.released[h1], 1);
    EXPECT_EQ(rec.frames()[0].buffers["4-output"]->m_len, 6);
    EXPECT_EQ(handles.released.count(h2), 0u);
}

TEST_F(DemuxStage, UrlOnlyOnFirstFrameAndEosTakesNextNumber) {
    auto stage = make(true);
    Recorder rec(*stage);
    for (int i = 0; i < 25; ++i) writeFrame(*stage, handles.add(4, i), i * 40);
    std::string eos = "eos";
    stage->writeOutputBuffer(eos, nullptr, 0);
    stage->onFinish();

    auto sent = rec.frames();
    ASSERT_EQ(sent.size(), 26u);
    EXPECT_EQ(text(sent[0].buffers["4-url"]), "clip.mp4");
    for (size_t i = 1; i < sent.size(); ++i) EXPECT_EQ(sent[i].buffers.count("4-url"), 0u) << i;
    // The end of the stream takes the next number, 25, while m_iFrameCount stays 25, so it is not
    // counted as a frame.
    EXPECT_EQ(sent[25].frame, 25);
    ASSERT_EQ(sent[25].buffers.size(), 1u);
    EXPECT_EQ(sent[25].buffers.count("4-eos"), 1u);
    EXPECT_EQ(stage->m_iFrameCount, 25);
}

// Outside graph mode and next to an end of stream, what the routine wrote
// goes straight back to it (the time stamp's array is freed; the leak
// checker watches that).
TEST_F(DemuxStage, UnsentOutputsAreHandedBack) {
    struct Case {
        bool connected;
        bool eos;
    };
    // In both cases the packet handle is released once without being retrieved and m_mapOutputs is
    // emptied; only the end-of-stream frame is ever sent.
    for (Case c : {Case{false, false}, Case{true, true}}) {
        auto stage = make();
        Recorder rec(*stage);
        stage->setConnected(c.connected);
        void* h = handles.add(4, 0);
        std::string p = "packet", t = "pts", e = "eos";
        stage->writeOutputBuffer(p, h, 0);
        stage->writeOutputBuffer(t, newPts(1), 8);
        if (c.eos) stage->writeOutputBuffer(e, nullptr, 0);
        stage->onFinish();
        EXPECT_EQ(handles.released[h], 1);
        EXPECT_EQ(handles.retrieved.count(h), 0u);
        EXPECT_TRUE(stage->m_mapOutputs.empty());
        EXPECT_EQ(rec.frames().size(), c.eos ? 1u : 0u);
    }
}

TEST_F(DemuxStage, MissingRetrieveRaisesAndKeepsOutputs) {
    auto stage = make();
    stage->m_fnRetrieve = nullptr;
    std::string p = "packet", t = "pts";
    stage->writeOutputBuffer(p, handles.add(4, 0), 0);
    stage->writeOutputBuffer(t, newPts(5), 8);
    // Calling the empty std::function throws out of onFinish, and both outputs stay in
    // m_mapOutputs.
    EXPECT_THROW(stage->onFinish(), std::bad_function_call);
    EXPECT_EQ(stage->m_mapOutputs.size(), 2u);
    // The stage kept the time stamp array, so the test frees it.
    delete[] static_cast<uint8_t*>(stage->m_mapOutputs["pts"]->m_buf);
}

}  // namespace
