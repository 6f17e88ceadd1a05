// Execute buffers and the execute-parameter base: record kinds and their
// deleters, plain and frame-addressed writes, finishing frames.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ExecuteParam.h"

using namespace sorv;

namespace {

// A stage that records what its onFinish() sees.
struct RecordingStage : GenericExecuteParam {
    struct Seen {
        int frame;
        int index;
        BufferMap outputs;
    };
    using GenericExecuteParam::onFinish;
    // The using declaration keeps the base two-argument onFinish(frame, index) callable on this
    // type, since overriding the zero-argument hook would otherwise hide it. The hook copies
    // m_mapOutputs into the record, so each record keeps its buffers after the base empties the
    // map.
    void onFinish() override { seen.push_back({m_iFinishFrame, m_iFinishIndex, m_mapOutputs}); }
    std::vector<Seen> seen;
};

// Returns an empty release buffer whose deleter increments *released, letting a test count how
// often the record is dropped. The counter must outlive the buffer.
ExecuteBuffer::Ptr counted(int* released) {
    return makeReleaseBuffer(nullptr, 0, [released](void*) { ++*released; }, nullptr);
}

}  // namespace

// The third case has an embedded NUL, and only the bytes before it are kept, so "ab\0cd" gives
// m_len 2 and bytes "ab". Every record also gets sizes {len,1,1}, strides {1,1,1}, UNKNOWN format
// and no handle.
TEST(ExecuteBuffer, StringAndBufferRecords) {
    struct Case {
        std::string text;
        std::string bytes;
    } cases[] = {{"abc", "abc"}, {"", ""}, {std::string("ab\0cd", 5), "ab"}};
    ExecuteParam p;
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.bytes);
        auto b = p.createExecuteBufFromString(tc.text);
        ASSERT_NE(b, nullptr);
        ASSERT_EQ(b->m_len, static_cast<int>(tc.bytes.size()));
        EXPECT_EQ(std::memcmp(b->m_buf, tc.bytes.data(), tc.bytes.size()), 0);
        // Reading m_buf[m_len] is in range because a NUL is stored just past the counted bytes. In
        // the empty case m_len is 0 and that NUL is the only byte.
        EXPECT_EQ(static_cast<char*>(b->m_buf)[b->m_len], '\0');
        EXPECT_EQ(std::vector<int>(b->m_arrSize, b->m_arrSize + 3), (std::vector<int>{b->m_len, 1, 1}));
        EXPECT_EQ(std::vector<int>(b->m_arrStride, b->m_arrStride + 3), (std::vector<int>{1, 1, 1}));
        EXPECT_EQ(b->m_format, UNKNOWN);
        EXPECT_EQ(b->m_handle, nullptr);
    }
    // The buffer form takes ownership without copying (the leak checker sees
    // the array freed); a null array frees only the record.
    uint8_t* data = new uint8_t[16];
    auto owned = p.createExecuteBufFromBuffer(data, 16);
    EXPECT_EQ(owned->m_buf, data);
    EXPECT_EQ(owned->m_arrSize[0], 16);
    auto empty = p.createExecuteBufFromBuffer(nullptr, 0);
    EXPECT_EQ(empty->m_buf, nullptr);

    // A plain constructor leaves sizes and strides 0.
    ExecuteBuffer raw(data, 4);
    EXPECT_EQ(raw.m_arrSize[0], 0);
    EXPECT_EQ(raw.m_arrStride[2], 0);
}

TEST(ExecuteBuffer, OwnedCopiesAndReleaseDeleters) {
    // An owned copy does not follow the writer's memory once made.
    char src[4] = {'a', 'b', 'c', 'd'};
    // The later write to src shows that makeOwnedCopy duplicates the bytes instead of pointing at
    // them.
    auto copy = makeOwnedCopy(src, 4);
    src[0] = 'z';
    EXPECT_EQ(static_cast<char*>(copy->m_buf)[0], 'a');
    EXPECT_NE(copy->m_buf, static_cast<void*>(src));

    // A release deleter runs once, with the handle captured at creation, on
    // the thread that drops the last holder, after its maker is gone.
    int handle = 0;
    std::vector<void*> released;
    std::thread::id releasedOn;
    ExecuteBuffer::Ptr buf;
    {
        // The lambda captures locals by reference and its own variable dies with this block, so
        // the buffer must hold its own copy of the callable for the deleter to run later.
        auto release = [&](void* h) {
            released.push_back(h);
            releasedOn = std::this_thread::get_id();
        };
        buf = makeReleaseBuffer(src, 4, release, &handle);
    }
    // Moving buf into the thread makes that thread's reset drop the last holder, so the deleter
    // runs there. otherId is read before join because a joined std::thread reports a default id.
    std::thread other([b = std::move(buf)]() mutable { b.reset(); });
    std::thread::id otherId = other.get_id();
    other.join();
    // The handle given at creation comes back as the deleter's argument, exactly once.
    EXPECT_EQ(released, std::vector<void*>{&handle});
    EXPECT_EQ(releasedOn, otherId);
    // An empty release function frees only the record.
    makeReleaseBuffer(src, 4, nullptr, &handle).reset();
}

TEST(ExecuteParam, BaseReadsAndKindDefaults) {
    ExecuteParam p;
    std::string key = "in";
    bool eos = true;
    EXPECT_EQ(p.readInputBuffer(key, eos), nullptr);
    EXPECT_TRUE(eos);
    char dst[8];
    int len = 8;
    // The copying read returns dst and records a buffer over dst under the key.
    EXPECT_EQ(p.readInputBuffer(key, len, dst), dst);
    ASSERT_EQ(p.m_mapInputs.count("in"), 1u);
    EXPECT_EQ(p.m_mapInputs["in"]->m_buf, dst);

    DecExecuteParam dec;
    EXPECT_EQ(dec.retrievePts(), -1);
    EXPECT_FALSE(dec.m_bOutputPts);
    GenericExecuteParam gen;
    EXPECT_EQ(gen.processBuffer(3), 0);
    DemuxExecuteParam demux;
    EXPECT_EQ(demux.m_iFrameCount, 0);
    // The index goes in the high 32 bits and the frame in the low 32, so frame 7 with index 2
    // gives 8589934592 + 7 = 8589934599.
    EXPECT_EQ(ExecuteParam::pendingKey(7, 2), (int64_t{2} << 32) | 7);
}

TEST(ExecuteParam, WritingANameAgainReleasesTheEarlierBuffer) {
    ExecuteParam p;
    std::string key = "out";
    int released = 0;
    p.writeOutputBuffer(key, counted(&released));
    EXPECT_EQ(released, 0);
    char bytes[2];
    // Replacing the entry under the same name drops the earlier record, so its deleter runs once
    // and a single entry remains.
    p.writeOutputBuffer(key, bytes, 2);
    EXPECT_EQ(released, 1);
    EXPECT_EQ(p.m_mapOutputs.at("out")->m_buf, bytes);
    EXPECT_EQ(p.m_mapOutputs.size(), 1u);
}

TEST(ExecuteParam, FrameAddressedWritesReachTheirOwnFinish) {
    RecordingStage s;
    std::string a = "a", b = "b";
    auto b7a = makeOwnedCopy("7a", 2), b8a = makeOwnedCopy("8a", 2);
    char b7b[1], b8b[1];
    // Frames 7 and 8 written alternately, then finished 8 first.
    s.writeOutputBuffer(a, b7a, 7, 0);
    s.writeOutputBuffer(a, b8a, 8, 0);
    // The raw-bytes form wraps the pointer in a new record, so only m_buf can be compared. The Ptr
    // form keeps the very Ptr given.
    s.writeOutputBuffer(b, b7b, 1, 7, 0);
    s.writeOutputBuffer(b, b8b, 1, 8, 0);
    EXPECT_EQ(s.m_mapPendingOutputs.size(), 2u);
    s.onFinish(8, 0);
    s.onFinish(7, 0);
    ASSERT_EQ(s.seen.size(), 2u);
    EXPECT_EQ(s.seen[0].frame, 8);
    EXPECT_EQ(s.seen[0].outputs.at("a"), b8a);
    EXPECT_EQ(s.seen[0].outputs.at("b")->m_buf, b8b);
    EXPECT_EQ(s.seen[1].frame, 7);
    EXPECT_EQ(s.seen[1].outputs.at("a"), b7a);
    EXPECT_EQ(s.seen[1].outputs.at("b")->m_buf, b7b);
    EXPECT_TRUE(s.m_mapPendingOutputs.empty());
    EXPECT_TRUE(s.m_mapOutputs.empty());

    // The index keeps batches of one frame apart.
    s.seen.clear();
    // Only (7,1) has a pending entry, so finishing (7,0) still calls the hook but with no outputs.
    s.writeOutputBuffer(a, b7a, 7, 1);
    s.onFinish(7, 0);
    s.onFinish(7, 1);
    ASSERT_EQ(s.seen.size(), 2u);
    EXPECT_TRUE(s.seen[0].outputs.empty());
    EXPECT_EQ(s.seen[1].index, 1);
    EXPECT_EQ(s.seen[1].outputs.at("a"), b7a);
}

// A plain write sits in m_mapOutputs. Finishing a frame that has no pending entry calls the hook
// with empty outputs, so the plain write is dropped rather than attached to frame 9.
TEST(ExecuteParam, FinishWithNothingPendingDiscardsPlainWrites) {
    RecordingStage s;
    std::string key = "plain";
    char bytes[1];
    s.writeOutputBuffer(key, bytes, 1);
    s.onFinish(9, 0);
    ASSERT_EQ(s.seen.size(), 1u);
    EXPECT_EQ(s.seen[0].frame, 9);
    EXPECT_TRUE(s.seen[0].outputs.empty());
}

TEST(ExecuteParam, FrameWritesFromSeveralThreads) {
    RecordingStage s;
    constexpr int kFrames = 64;
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
        // Thread t handles frames t, t+4, t+8 and so on, writing two names and then finishing each
        // frame. All 64 records must hold exactly two outputs, with "b" carrying the frame's own
        // number, so concurrent frames on one stage must not mix.
        writers.emplace_back([&s, t] {
            for (int f = t; f < kFrames; f += 4) {
                std::string a = "a", b = "b";
                s.writeOutputBuffer(a, makeOwnedCopy(&f, sizeof(f)), f, 0);
                s.writeOutputBuffer(b, makeOwnedCopy(&f, sizeof(f)), f, 0);
                s.onFinish(f, 0);
            }
        });
    }
    for (auto& w : writers) w.join();
    ASSERT_EQ(s.seen.size(), static_cast<size_t>(kFrames));
    for (const auto& seen : s.seen) {
        ASSERT_EQ(seen.outputs.size(), 2u);
        int v = -1;
        std::memcpy(&v, seen.outputs.at("b")->m_buf, sizeof(v));
        EXPECT_EQ(v, seen.frame);
    }
}
