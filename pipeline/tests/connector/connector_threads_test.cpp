// Connector across threads: pushes and pops on different threads, stop
// waking a waiting pop, destruction while a reader waits. Also registered in
// the ThreadSanitizer build.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "Connector.h"

using sorv::BufferMap;
using sorv::Connector;

namespace {

void waitForReaders(Connector& c, int n) {
    while (c.waitingReaders() < n) std::this_thread::yield();
}

// Waits until `c` has a push waiting for room or `done` holds; false after a
// minute without either.
template <class Done>
bool waitForSender(Connector& c, Done done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (c.waitingSenders() == 0 && !done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::yield();
    }
    return true;
}

}  // namespace

TEST(ConnectorThreads, StopWakesWaitingPop) {
    Connector c(1, sorv::EP_TYPE_DECODE);
    bool result = true;
    std::thread reader([&] {
        BufferMap out;
        result = c.pop(3, out);  // frame 3 never arrives
    });
    waitForReaders(c, 1);
    c.stop();
    reader.join();
    EXPECT_FALSE(result);
    EXPECT_EQ(c.waitingReaders(), 0);
}

TEST(ConnectorThreads, DestroyingWaitsForBlockedReaders) {
    auto c = std::make_unique<Connector>(1, sorv::EP_TYPE_DECODE);
    Connector* raw = c.get();
    std::vector<int> results(3, -1);
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; ++i) {
        readers.emplace_back([raw, &results, i] {
            BufferMap out;
            results[i] = raw->pop(i, out) ? 1 : 0;
        });
    }
    waitForReaders(*raw, 3);
    c.reset();  // stops, lets all three return, then frees
    for (auto& t : readers) t.join();
    EXPECT_EQ(results, (std::vector<int>{0, 0, 0}));
}

TEST(ConnectorThreads, FramesFromTwoProducersArriveMergedAndInOrder) {
    constexpr int kFrames = 400;
    Connector left(1, sorv::EP_TYPE_DECODE), right(2, sorv::EP_TYPE_DECODE);
    Connector sink(3, sorv::EP_TYPE_INFER);
    for (Connector* in : {&left, &right}) {
        in->addOutput(&sink);
        sink.addInput(in);
    }
    std::vector<int> callbackFrames;  // touched only by the left producer
    left.registerOutputCB([&](int tag, int frame, BufferMap) { callbackFrames.push_back(frame); });

    auto produce = [](Connector* c) {
        for (int f = 0; f < kFrames; ++f) {
            BufferMap m;
            m["output"] = sorv::makeOwnedCopy(&f, sizeof(f));
            c->send(f, m);
        }
    };
    std::thread tl(produce, &left), tr(produce, &right);
    int good = 0;
    for (int f = 0; f < kFrames; ++f) {
        BufferMap out;
        ASSERT_TRUE(sink.pop(f, out));
        ASSERT_EQ(out.size(), 2u);
        for (const char* name : {"1-output", "2-output"}) {
            int v = -1;
            std::memcpy(&v, out.at(name)->m_buf, sizeof(v));
            good += v == f;
        }
    }
    tl.join();
    tr.join();
    EXPECT_EQ(good, 2 * kFrames);
    EXPECT_EQ(static_cast<int>(callbackFrames.size()), kFrames);
    EXPECT_TRUE(sink.m_mapFrameBuffers.empty());
}

// A sender faster than its reader waits once kMaxWaitingFrames frames wait
// unread, so a fast decoder ahead of a slow stage holds a bounded number of
// pictures however long the stream is; every frame still arrives in order.
TEST(ConnectorThreads, SenderAheadOfItsReaderWaitsAtTheBound) {
    constexpr int kFrames = 200;
    constexpr size_t kBound = Connector::kMaxWaitingFrames;
    Connector source(1, sorv::EP_TYPE_DECODE), sink(2, sorv::EP_TYPE_VPP);
    source.addOutput(&sink);
    sink.addInput(&source);
    std::atomic<int> sent{0};
    std::thread producer([&] {
        for (int f = 0; f < kFrames; ++f) {
            BufferMap m;
            m["output"] = sorv::makeOwnedCopy(&f, sizeof(f));
            source.send(f, m);
            ++sent;
        }
    });
    // The producer either finishes (no bound) or waits at the bound.
    ASSERT_TRUE(waitForSender(sink, [&] { return sent.load() == kFrames; }));
    {
        std::lock_guard<std::mutex> lock(sink.m_mutex);
        EXPECT_EQ(sink.m_mapFrameBuffers.size(), kBound);
    }
    EXPECT_EQ(sent.load(), static_cast<int>(kBound));
    size_t most = 0;
    int good = 0;
    for (int f = 0; f < kFrames; ++f) {
        BufferMap out;
        ASSERT_TRUE(sink.pop(f, out));
        int v = -1;
        std::memcpy(&v, out.at("1-output")->m_buf, sizeof(v));
        good += v == f;
        std::lock_guard<std::mutex> lock(sink.m_mutex);
        most = std::max(most, sink.m_mapFrameBuffers.size());
    }
    producer.join();
    EXPECT_EQ(good, kFrames);
    EXPECT_LE(most, kBound);
}

// The bound never holds back the frame a reader waits for (frames finished
// out of order by a stage's several threads), nor an end of stream, nor a
// sender whose reader has stopped or never reads: such a sender is held
// back at most once, for the connector's longest wait, then goes on.
TEST(ConnectorThreads, BoundNeverHangsASender) {
    constexpr int kBound = static_cast<int>(Connector::kMaxWaitingFrames);
    auto frameMap = [](int f) {
        BufferMap m;
        m["out"] = sorv::makeOwnedCopy(&f, sizeof(f));
        return m;
    };
    {
        // Frames 1..kBound wait while frame 0, the one read next, is late.
        Connector c(1, sorv::EP_TYPE_VPP);
        for (int f = 1; f <= kBound; ++f) {
            BufferMap m = frameMap(f);
            c.push(f, m);
        }
        bool got = false;
        std::thread reader([&] {
            BufferMap out;
            got = c.pop(0, out);
        });
        waitForReaders(c, 1);
        BufferMap late = frameMap(0);
        c.push(0, late);  // returns at once: the reader waits for it
        reader.join();
        EXPECT_TRUE(got);
        BufferMap eos{{"eos", nullptr}};
        c.push(kBound + 5, eos);  // the end of stream always goes in
        std::lock_guard<std::mutex> lock(c.m_mutex);
        EXPECT_EQ(c.m_mapFrameBuffers.size(), static_cast<size_t>(kBound + 1));
    }
    {
        // Stopped: nothing waits.
        Connector c(1, sorv::EP_TYPE_VPP);
        c.stop();
        for (int f = 0; f < 2 * kBound; ++f) {
            BufferMap m = frameMap(f);
            c.push(f, m);
        }
        EXPECT_EQ(c.m_mapFrameBuffers.size(), static_cast<size_t>(2 * kBound));
    }
    {
        // A reader that never reads: one wait, then every frame goes in.
        Connector c(1, sorv::EP_TYPE_VPP);
        for (int f = 0; f < 3 * kBound; ++f) {
            BufferMap m = frameMap(f);
            c.push(f, m);
        }
        EXPECT_EQ(c.m_mapFrameBuffers.size(), static_cast<size_t>(3 * kBound));
        EXPECT_EQ(c.waitingSenders(), 0);
    }
}

// Stopping the connector frees a sender waiting at the bound, and the
// destructor waits for it to leave.
TEST(ConnectorThreads, StopFreesASenderWaitingForRoom) {
    auto c = std::make_unique<Connector>(1, sorv::EP_TYPE_VPP);
    std::atomic<bool> finished{false};
    std::thread sender([raw = c.get(), &finished] {
        for (int f = 0; f <= static_cast<int>(Connector::kMaxWaitingFrames); ++f) {
            BufferMap m;
            m["out"] = sorv::makeOwnedCopy(&f, sizeof(f));
            raw->push(f, m);
        }
        finished = true;
    });
    const bool waited = waitForSender(*c, [&] { return finished.load(); });
    const bool heldBack = !finished.load();
    c.reset();  // stops the connector, frees the sender and waits for it
    sender.join();
    EXPECT_TRUE(waited);
    EXPECT_TRUE(heldBack);
}
