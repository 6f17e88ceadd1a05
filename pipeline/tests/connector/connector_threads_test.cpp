// Connector across threads: pushes and pops on different threads, stop
// waking a waiting pop, destruction while a reader waits. Also registered in
// the ThreadSanitizer build.
#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "Connector.h"

using sorv::BufferMap;
using sorv::Connector;

namespace {

void waitForReaders(Connector& c, int n) {
    while (c.waitingReaders() < n) std::this_thread::yield();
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
