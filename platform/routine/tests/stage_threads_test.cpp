// OpenCV's parallel loops under a routine's own thread count.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <opencv2/core.hpp>
#include <opencv2/core/utility.hpp>
#include <set>
#include <thread>

#include "StageThreads.h"
#include "thread_cpus.h"

using sorv::StageThreads;

namespace {

// The threads one OpenCV loop of `stripes` stripes ran on; each stripe waits
// (a minute at most) until `wanted` threads have joined, so a loop that may
// use `wanted` threads does.
std::set<std::thread::id> loopThreads(int stripes, size_t wanted) {
    std::mutex mutex;
    std::condition_variable joined;
    std::set<std::thread::id> ids;
    cv::parallel_for_(
        cv::Range(0, stripes),
        [&](const cv::Range&) {
            std::unique_lock<std::mutex> lock(mutex);
            ids.insert(std::this_thread::get_id());
            joined.notify_all();
            joined.wait_for(lock, std::chrono::minutes(1), [&] { return ids.size() >= wanted; });
        },
        stripes);
    return ids;
}

// The CPUs of every thread one loop of `threads` threads ran on (each stripe
// waits, as in loopThreads, until they have all joined).
std::set<std::set<int>> loopCpus(StageThreads& stage, int threads) {
    std::mutex mutex;
    std::condition_variable joined;
    std::set<std::thread::id> ids;
    std::set<std::set<int>> cpus;
    stage.run([&] {
        cv::parallel_for_(
            cv::Range(0, 4 * threads),
            [&](const cv::Range&) {
                std::unique_lock<std::mutex> lock(mutex);
                ids.insert(std::this_thread::get_id());
                cpus.insert(sorv_test::callingThreadCpus());
                joined.notify_all();
                joined.wait_for(lock, std::chrono::minutes(1), [&] { return ids.size() >= size_t(threads); });
            },
            4 * threads);
    });
    EXPECT_EQ(ids.size(), size_t(threads));
    return cpus;
}

}  // namespace

TEST(StageThreads, LoopsRunOnTheCountOfTheirStageAndNoOther) {
    const int processThreads = cv::getNumThreads();
    // More threads than this machine may have CPUs: a tuning run may ask
    // for them, and gets them.
    for (int n : {1, 2, 3, 5, 2, 1}) {
        SCOPED_TRACE(n);
        StageThreads stage(n);
        std::set<std::thread::id> ids;
        int inside = 0;
        stage.run([&] {
            inside = cv::getNumThreads();
            ids = loopThreads(4 * n, n);
        });
        EXPECT_EQ(inside, n);
        EXPECT_EQ(ids.size(), static_cast<size_t>(n));
        EXPECT_EQ(stage.mostThreadsSeen(), n);
        EXPECT_EQ(stage.loopsSeen(), 1);
        EXPECT_EQ(cv::getNumThreads(), processThreads);
    }
    // Without a count a stage's loops run as anywhere else.
    StageThreads none(0);
    int inside = 0;
    none.run([&] { inside = cv::getNumThreads(); });
    EXPECT_EQ(inside, processThreads);
}

TEST(StageThreads, SetNumThreadsStillSizesTheLoopsOfNoStage) {
    const int processThreads = cv::getNumThreads();
    cv::setNumThreads(2);
    EXPECT_EQ(cv::getNumThreads(), 2);
    EXPECT_EQ(loopThreads(8, 2).size(), 2u);
    StageThreads stage(3);
    std::set<std::thread::id> ids;
    stage.run([&] { ids = loopThreads(12, 3); });
    EXPECT_EQ(ids.size(), 3u);
    cv::setNumThreads(processThreads);
    EXPECT_EQ(cv::getNumThreads(), processThreads);
}

// A pipeline that pins its stage threads pins the workers of their loops,
// and the next loop started elsewhere takes the same workers back to its
// own CPUs.
TEST(StageThreads, WorkersRunOnTheCpusOfTheThreadThatStartedTheLoop) {
    const std::set<int> all = sorv_test::callingThreadCpus();
    if (all.size() < 2) GTEST_SKIP() << "needs two CPUs";
    const int pinnedCpu = *all.begin();
    StageThreads pinnedStage(3), freeStage(3);
    std::set<std::set<int>> pinned, free;
    std::thread([&] {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(pinnedCpu, &set);
        ASSERT_EQ(pthread_setaffinity_np(pthread_self(), sizeof(set), &set), 0);
        pinned = loopCpus(pinnedStage, 3);
    }).join();
    std::thread([&] { free = loopCpus(freeStage, 3); }).join();
    EXPECT_EQ(pinned, (std::set<std::set<int>>{{pinnedCpu}}));
    EXPECT_EQ(free, (std::set<std::set<int>>{all}));
}
