// Callers on other threads while run rebuilds and tears down the pipeline:
// benchmark samples, image input and stop. Also built with ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <thread>

#include "executor_env.h"

using namespace sorv;

namespace {

TEST(ExecutorThreads, BenchmarkSamplesDuringPassesAndRebuilds) {
    auto cfg = exec_test::stringConfig(
        "[System]\npipeline=true\ngraph=2(1)\ntime=48\niter_num=3\n[Demux]\nurl=" +
        sorv_test::fixture("clip_small.mp4") + "\ntag=1\n[Decode]\nurl=packet\nout=(176,144,3)\ntag=2\n");
    auto executor = std::make_shared<Executor>(cfg);
    ASSERT_TRUE(executor->init(nullptr, nullptr));
    std::atomic<bool> done{false};
    int samples = 0;
    std::thread sampler([&]() {
        while (!done.load()) {
            std::unique_ptr<BenchmarkData> data = executor->getBenchmarkData();
            if (!data) continue;
            ++samples;
            for (const auto& entry : data->moduleDatas) {
                EXPECT_TRUE(entry.first == "Demux_0_DEVICE_CPU" || entry.first == "Decode_0_DEVICE_CPU") << entry.first;
            }
        }
    });
    EXPECT_TRUE(executor->run(nullptr));
    done = true;
    sampler.join();
    EXPECT_GT(samples, 0);
    EXPECT_NE(executor->getBenchmarkData(), nullptr);  // the last pass's record
}

TEST(ExecutorThreads, StopWhileImagesArriveEndsTheRunAndRefusesInput) {
    auto cfg = exec_test::stringConfig(
        "[System]\npipeline=true\ngraph=2(1)\noutputtag=2\ntime=1000000\n[ImageInput]\ntag=1\n[Generic]\ntag=2\n");
    ExecutorIF::Ptr executor = ExecutorManager::getExecutorManager()->getExecutor(cfg);
    std::mutex mutex;
    std::condition_variable arrived;
    int delivered = 0;
    ASSERT_TRUE(executor->init(nullptr, [&](int, int, BufferMap) {
        std::lock_guard<std::mutex> lock(mutex);
        ++delivered;
        arrived.notify_all();
    }));
    std::thread runner([&]() { EXPECT_TRUE(executor->run(nullptr)); });
    std::thread feeder([&]() {
        for (int frame = 0;; ++frame) {
            BufferMap m{{"image", std::make_shared<ExecuteBuffer>(nullptr, frame)}};
            if (!executor->addInput(frame, m, -1)) break;
        }
    });
    {
        std::unique_lock<std::mutex> lock(mutex);
        arrived.wait(lock, [&]() { return delivered >= 5; });
    }
    EXPECT_TRUE(executor->stop());
    runner.join();
    feeder.join();  // ends because input is refused after the stop
    BufferMap late{{"image", nullptr}};
    EXPECT_FALSE(executor->addInput(0, late, -1));
}

// While an image waits for room in a stage that reads nothing (its output
// callback holds it), the executor's other callers go on: a benchmark
// sample, like the output forwarder and stop, needs the executor's state.
TEST(ExecutorThreads, AnImageWaitingForRoomHoldsTheExecutorsStateFree) {
    auto cfg = exec_test::stringConfig(
        "[System]\npipeline=true\ngraph=2(1)\noutputtag=2\ntime=1000000\n[ImageInput]\ntag=1\n[Generic]\ntag=2\n");
    auto executor = std::make_shared<Executor>(cfg);
    std::mutex mutex;
    std::condition_variable changed;
    bool held = false;
    bool release = false;
    ASSERT_TRUE(executor->init(nullptr, [&](int, int, BufferMap) {
        std::unique_lock<std::mutex> lock(mutex);
        held = true;
        changed.notify_all();
        changed.wait(lock, [&]() { return release; });
    }));
    ASSERT_EQ(executor->connectorMap().count(2), 1u);
    Connector* stage = executor->connectorMap().at(2).front();
    std::atomic<int> sending{-1};
    std::thread runner([&]() { executor->run(nullptr); });
    std::thread feeder([&]() {
        for (int frame = 0;; ++frame) {
            sending = frame;
            BufferMap m{{"image", std::make_shared<ExecuteBuffer>(nullptr, frame)}};
            if (!executor->addInput(frame, m, -1)) break;
        }
    });
    // Images are taken from init on, so the sender may first wait because
    // the stage has not started reading; its first read then lets that image
    // in. Once the stage holds frame 0 in its callback it reads no more: the
    // next kMaxWaitingFrames images fill its room and the one after them
    // waits until the push wait runs out.
    const int heldBack = 1 + static_cast<int>(Connector::kMaxWaitingFrames);
    bool holds = false;
    {
        std::unique_lock<std::mutex> lock(mutex);
        holds = changed.wait_for(lock, std::chrono::seconds(60), [&]() { return held; });
    }
    EXPECT_TRUE(holds) << "the stage never reached its output callback";
    bool waiting = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (holds && sending.load() <= heldBack && std::chrono::steady_clock::now() < deadline) {
        if (sending.load() == heldBack && stage->waitingSenders() == 1) {
            waiting = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(waiting) << "sending image " << sending.load() << ", " << stage->waitingSenders()
                         << " sender(s) waiting";
    if (waiting) {
        executor->getBenchmarkData();
        // Still the same wait, within Connector::kMaxPushWait.
        EXPECT_EQ(stage->waitingSenders(), 1);
        EXPECT_EQ(sending.load(), heldBack);
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        release = true;
    }
    changed.notify_all();
    EXPECT_TRUE(executor->stop());
    runner.join();
    feeder.join();
}

}  // namespace
