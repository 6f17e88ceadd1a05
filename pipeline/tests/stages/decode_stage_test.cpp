/*
 * Exercises the decode stage, PDecExecuteParam, from both ends. Frames are pushed in as buffer
 * maps named with the prefix "5-". The decoder side pulls them with readInputBuffer under the key
 * "packet". It either copies into a caller's array, with len as capacity in, bytes copied out and
 * -1 at the end of the stream, or shares the buffer itself with an end-of-stream flag. Each
 * frame's "5-pts" feeds a queue drained by retrievePts. On the output side, onFinish sends what
 * writeOutputBuffer collected, named "7-…", to the Recorder.
 */
#include <gtest/gtest.h>

#include <thread>

#include "PDecExecuteParam.h"
#include "log_capture.h"
#include "stage_test_util.h"

using namespace sorv;
using namespace stage_test;

namespace {

struct DecodeStage : ::testing::Test {
    std::map<std::string, std::string> config{{"Type", "None"}};

    // Builds stage 7; outputPts decides whether a "7-pts" buffer goes out, and outputUrl decides
    // whether the url goes out with the first frame.
    std::unique_ptr<PDecExecuteParam> make(bool outputPts, bool outputUrl = false, const std::string& url = "rtsp") {
        return std::make_unique<PDecExecuteParam>(true, 7, url, config, nullptr, outputPts, outputUrl);
    }
    std::string packetKey = "packet";
};

TEST_F(DecodeStage, CopyingReadTakesPacketUpToCapacityAndFeedsPts) {
    struct Case {
        int capacity;
        int expected;
    };
    // A capacity of 600 truncates the 1000-byte packet to 600 bytes. A capacity of 2000 is cut
    // back to 1000, so len reports what was copied, not what was offered.
    for (Case c : {Case{600, 600}, Case{2000, 1000}}) {
        auto stage = make(true);
        BufferMap frame0{{"5-output", pattern(1000, 3)}, {"5-pts", int64Buffer(40)}};
        BufferMap frame1{{"5-output", pattern(10, 9)}};
        stage->push(0, frame0);
        stage->push(1, frame1);

        // Filled with 0xee so that the byte just past the copied range shows whether the copy
        // overran len.
        std::vector<uint8_t> dst(2000, 0xee);
        int len = c.capacity;
        // The copying read returns the packet's own buffer, not dst.
        void* src = stage->readInputBuffer(packetKey, len, dst.data());
        EXPECT_EQ(src, frame0["5-output"]->m_buf);
        EXPECT_EQ(len, c.expected);
        EXPECT_EQ(0, std::memcmp(dst.data(), frame0["5-output"]->m_buf, static_cast<size_t>(c.expected)));
        EXPECT_EQ(dst[static_cast<size_t>(c.expected)], 0xee) << "nothing past the copied bytes";
        EXPECT_EQ(stage->retrievePts(), 40);

        // The counter moved on: the next read takes frame 1.
        len = 100;
        // Frame 1 has no time stamp and only 10 bytes, so a capacity of 100 comes back as 10.
        stage->readInputBuffer(packetKey, len, dst.data());
        EXPECT_EQ(len, 10);
        EXPECT_EQ(dst[0], 9);
    }
}

TEST_F(DecodeStage, SharingReadReturnsPacketAndEndOfStream) {
    auto stage = make(false);
    BufferMap frame0{{"5-output", pattern(16)}};
    // A "5-eos" entry with no buffer behind it marks the end of the stream.
    BufferMap frame1{{"5-eos", nullptr}};
    stage->push(0, frame0);
    stage->push(1, frame1);
    bool eos = false;
    // The sharing read hands back the very ExecuteBuffer that was pushed.
    EXPECT_EQ(stage->readInputBuffer(packetKey, eos), frame0["5-output"]);
    EXPECT_FALSE(eos);
    EXPECT_EQ(stage->readInputBuffer(packetKey, eos), nullptr);
    EXPECT_TRUE(eos);
    // The end of the stream stays the end: a further read does not wait.
    int len = 16;
    uint8_t dst[16];
    EXPECT_EQ(stage->readInputBuffer(packetKey, len, dst), nullptr);
    EXPECT_EQ(len, -1);
}

// Only the key "packet" reads input. Any other key returns nullptr at once, leaves len and eos as
// they were and consumes no frame.
TEST_F(DecodeStage, KeyWithoutPacketDoesNotTouchConnector) {
    auto stage = make(false);
    BufferMap frame0{{"5-output", pattern(4, 1)}};
    stage->push(0, frame0);
    std::string key = "frame";
    uint8_t dst[4] = {};
    int len = 4;
    bool eos = false;
    EXPECT_EQ(stage->readInputBuffer(key, len, dst), nullptr);
    EXPECT_EQ(stage->readInputBuffer(key, eos), nullptr);
    EXPECT_EQ(len, 4);
    EXPECT_FALSE(eos);
    // Frame 0 is still there for a packet read.
    EXPECT_EQ(stage->readInputBuffer(packetKey, eos), frame0["5-output"]);
}

TEST_F(DecodeStage, ShortPtsAndMissingPacketNeitherOverreadNorStall) {
    sorv_test::LogCapture log;
    auto stage = make(true);
    // A 4-byte time stamp is not read as 8 bytes; a frame with only a time
    // stamp is skipped, so the read after it gets frame 2.
    BufferMap frame0{{"5-output", pattern(8)}, {"5-pts", pattern(4)}};
    BufferMap frame1{{"5-pts", int64Buffer(80)}};
    BufferMap frame2{{"5-output", pattern(8, 50)}};
    stage->push(0, frame0);
    stage->push(1, frame1);
    stage->push(2, frame2);

    uint8_t dst[8];
    int len = 8;
    EXPECT_NE(stage->readInputBuffer(packetKey, len, dst), nullptr);
    // The packet of frame 0 is still delivered, but its 4-byte time stamp is dropped, so the empty
    // queue answers -1.
    EXPECT_EQ(stage->retrievePts(), -1);
    EXPECT_TRUE(log.contains("[sorv][error]Time stamp 5-pts of frame 0 holds fewer than 8 bytes"));

    len = 8;
    // This read consumes frame 1: nothing is copied and len keeps 8, yet its time stamp 80 still
    // reaches the queue.
    EXPECT_EQ(stage->readInputBuffer(packetKey, len, dst), nullptr);
    EXPECT_EQ(len, 8);
    EXPECT_EQ(stage->retrievePts(), 80);

    // len is still 8 from the read before, and frame 2's bytes start with 50.
    EXPECT_NE(stage->readInputBuffer(packetKey, len, dst), nullptr);
    EXPECT_EQ(dst[0], 50);
}

// A frame that failed in a stage before (an image a scaler refused) holds
// no packet: the decoder is never handed it, whichever way it reads, and
// the next read takes the frame after it.
TEST_F(DecodeStage, AFrameThatCameFailedIsNeverDecoded) {
    for (bool copying : {true, false}) {
        SCOPED_TRACE(copying ? "copying read" : "sharing read");
        auto stage = make(false);
        BufferMap frame0{{"5-output", pattern(16, 1)}};
        BufferMap failed = failedFrame("the scaler refused it");
        BufferMap frame2{{"5-output", pattern(8, 2)}};
        stage->push(0, frame0);
        stage->push(1, failed);
        stage->push(2, frame2);
        std::vector<int> lengths;
        for (int read = 0; read < 3; ++read) {
            if (copying) {
                std::vector<uint8_t> dst(64, 0xee);
                int len = 64;
                // A null result is recorded as 0, so {16, 0, 8} means the failed frame used up a
                // read of its own and frame 2 came third.
                lengths.push_back(stage->readInputBuffer(packetKey, len, dst.data()) ? len : 0);
            } else {
                bool eos = false;
                ExecuteBuffer::Ptr packet = stage->readInputBuffer(packetKey, eos);
                EXPECT_FALSE(eos);
                lengths.push_back(packet ? packet->m_len : 0);
            }
        }
        EXPECT_EQ(lengths, (std::vector<int>{16, 0, 8})) << "the failed frame reached the decoder as a packet";
    }
}

// With no frame pushed, the read waits until stop, which must return it with nullptr and len -1.
TEST_F(DecodeStage, StopWakesBlockedRead) {
    auto stage = make(false);
    int len = 4;
    // Starts non-null, so a nullptr afterwards can only come from the read's return.
    void* result = &len;
    uint8_t dst[4];
    std::thread reader([&] { result = stage->readInputBuffer(packetKey, len, dst); });
    stage->stop();
    reader.join();
    EXPECT_EQ(result, nullptr);
    EXPECT_EQ(len, -1);
}

TEST_F(DecodeStage, PtsQueueHandsOutSmallestFirst) {
    sorv_test::LogCapture log;
    auto stage = make(true);
    // -5 is refused with an error, and the other four are queued.
    for (long pts : {40L, 0L, 80L, 40L, -5L}) stage->onPtsRecieved(pts);
    EXPECT_TRUE(log.contains("[sorv][error]Invalid pts received: -5"));
    std::vector<long> order;
    for (int i = 0; i < 5; ++i) order.push_back(stage->retrievePts());
    // The smallest comes first and the duplicate 40 is kept twice. Once the queue is empty, the
    // answer is -1.
    EXPECT_EQ(order, (std::vector<long>{0, 40, 40, 80, -1}));
}

TEST_F(DecodeStage, FinishSendsPicturesPtsUrlAndResolution) {
    struct Case {
        bool outputPts;
        std::vector<std::string> names;
    };
    // With outputPts the written "pts" goes out as "7-pts"; without it, it is dropped. "junk" is
    // never forwarded.
    for (const Case& c : {Case{true, {"7-dec_output_640x480", "7-origin_resolution", "7-pts", "7-url"}},
                          Case{false, {"7-dec_output_640x480", "7-origin_resolution", "7-url"}}}) {
        auto stage = make(c.outputPts, true, "rtsp");
        Recorder rec(*stage);
        uint8_t picture[16], pts[8], res[12], junk[4];
        for (int frame = 3; frame <= 4; ++frame) {
            std::string n1 = "dec_output_640x480", n2 = "pts", n3 = "junk", n4 = "origin_resolution";
            stage->writeOutputBuffer(n1, picture, 16, frame, 0);
            stage->writeOutputBuffer(n2, pts, 8, frame, 0);
            stage->writeOutputBuffer(n3, junk, 4, frame, 0);
            stage->writeOutputBuffer(n4, res, 12, frame, 0);
            stage->onFinish(frame, 0);
        }
        auto sent = rec.frames();
        ASSERT_EQ(sent.size(), 2u);
        EXPECT_EQ(sent[0].frame, 3);
        std::vector<std::string> names;
        for (auto& e : sent[0].buffers) names.push_back(e.first);
        EXPECT_EQ(names, c.names);
        // The picture is sent without a copy: the buffer points at the caller's array.
        EXPECT_EQ(sent[0].buffers["7-dec_output_640x480"]->m_buf, picture);
        EXPECT_EQ(text(sent[0].buffers["7-url"]), "rtsp");
        EXPECT_EQ(sent[1].buffers.count("7-url"), 0u) << "url goes out once";
    }
}

TEST_F(DecodeStage, FinishWithoutPtsWarnsAndPacketUrlIsNeverSent) {
    sorv_test::LogCapture log;
    // A url of "packet" is never sent, and no "pts" is written although outputPts asks for one, so
    // only the picture goes out.
    auto stage = make(true, true, "packet");
    Recorder rec(*stage);
    uint8_t picture[4];
    std::string name = "dec_output_2x2";
    stage->writeOutputBuffer(name, picture, 4, 9, 0);
    stage->onFinish(9, 0);
    ASSERT_EQ(rec.frames().size(), 1u);
    EXPECT_EQ(rec.frames()[0].buffers.size(), 1u);
    EXPECT_TRUE(log.contains("[sorv][warning]can't find pts in frame 9"));
}

TEST_F(DecodeStage, EosOutputSendsOnlyEos) {
    auto stage = make(true);
    Recorder rec(*stage);
    uint8_t picture[4];
    std::string name = "dec_output_2x2", eos = "eos";
    stage->writeOutputBuffer(name, picture, 4, 2, 0);
    // An "eos" written after the picture turns the whole frame into the end of the stream, keeping
    // its number 2.
    stage->writeOutputBuffer(eos, nullptr, 0, 2, 0);
    stage->onFinish(2, 0);
    auto sent = rec.frames();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].frame, 2);
    ASSERT_EQ(sent[0].buffers.size(), 1u);
    EXPECT_EQ(sent[0].buffers.count("7-eos"), 1u);
    EXPECT_EQ(sent[0].buffers["7-eos"], nullptr);
}

TEST_F(DecodeStage, SwitchedOffHandsPicturesBackAtOnce) {
    auto stage = make(true);
    Recorder rec(*stage);
    // Disconnected, the stage sends nothing and gives outputs back at once.
    stage->setConnected(false);
    Handles handles;
    stage->m_fnRetrieve = handles.retrieve();
    stage->m_fnRelease = handles.release();
    void* picture = handles.add(16, 0);
    void* pts = handles.add(8, 0);
    std::string n1 = "dec_output_4x4", n2 = "pts";
    stage->writeOutputBuffer(n1, picture, 16);
    stage->writeOutputBuffer(n2, pts, 8);
    bool dropped = false;
    // A shared buffer under the picture's name; dropped shows the stage no longer holds it once
    // onFinish returns.
    stage->writeOutputBuffer(n1, watched(dropped));
    stage->onFinish();
    EXPECT_TRUE(rec.frames().empty());
    // The picture handle is retrieved and released once each, while the "pts" handle is neither
    // retrieved nor released.
    EXPECT_EQ(handles.retrieved[picture], 1);
    EXPECT_EQ(handles.released[picture], 1);
    EXPECT_EQ(handles.retrieved.count(pts), 0u);
    EXPECT_EQ(handles.released.count(pts), 0u);
    EXPECT_TRUE(dropped);
}

}  // namespace
