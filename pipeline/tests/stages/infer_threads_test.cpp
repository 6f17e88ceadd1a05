// The inference stage used from its two sides at once, as in a pipeline:
// frames arrive on one thread, the task's thread reads batches, and a
// completion thread finishes them. Also built with ThreadSanitizer.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <thread>

#include "infer_test_driver.h"

using namespace sorv;
using namespace stage_test;
using namespace infer_test;

namespace {

TEST(InferStageThreads, ReadingAndFinishingOnDifferentThreads) {
    std::mt19937 rng(7);
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const int batch = 1 + static_cast<int>(rng() % 4);
        const int group = 1 + static_cast<int>(rng() % 5);
        const int frames = 10 + static_cast<int>(rng() % 30);
        auto task = std::make_shared<Task>();
        task->setRepeatCount(frames);
        auto stage = makeStage(batch, group, task);
        stage->updateInputCount(1);
        Recorder rec(*stage);

        std::vector<int> items;
        std::mt19937 frameRng(static_cast<unsigned>(round));
        // Items is written only on the producer thread and read only after producer.join(), and
        // frameRng, seeded by the round, is that thread's own generator, so the main thread's rng
        // is never shared across threads.
        std::thread producer([&] { items = pushRandomFrames(*stage, frames, frameRng); });

        std::mutex mutex;
        std::condition_variable cond;
        std::deque<Driver::Finish> queue;
        bool done = false;
        std::thread completion([&] {
            for (;;) {
                std::unique_lock<std::mutex> lock(mutex);
                // The thread wakes when there is a finish to hand on or the main thread has set
                // done; a non-empty queue is drained before done is honoured.
                cond.wait(lock, [&] { return done || !queue.empty(); });
                // This is reached only once done is set and every queued finish has been passed to
                // onFinish, so no computed batch is left unfinished.
                if (queue.empty()) return;
                Driver::Finish f = queue.front();
                queue.pop_front();
                // The lock is released before onFinish so that the reading thread can queue
                // further batches while the stage sends frames.
                lock.unlock();
                stage->onFinish(f.first, f.batch);
            }
        });

        Driver driver{*stage, batch, 1};
        while (driver.execute()) {
            std::lock_guard<std::mutex> lock(mutex);
            // Finishes move to the queue under the lock and are then cleared, so each computed
            // batch is finished exactly once.
            for (auto& f : driver.finishes) queue.push_back(f);
            driver.finishes.clear();
            cond.notify_one();
        }
        {
            std::lock_guard<std::mutex> lock(mutex);
            // This is set only after execute() has reported the end of the stream, so no batch can
            // be queued after the completion thread may leave.
            done = true;
            cond.notify_one();
        }
        completion.join();
        producer.join();
        expectReassembled(rec.frames(), items);
    }
}

}  // namespace
