// A thread count for OpenCV's parallel loops that belongs to one routine,
// not to the process. OpenCV's own setting (cv::setNumThreads) is
// process-wide, so one routine's count would be every other routine's, in
// every pipeline of the process, and with its TBB back-end a count once
// lowered may not grow again. The routine library therefore installs, when
// it is loaded, an OpenCV parallel back-end of its own: a loop started
// inside StageThreads::run runs in a TBB arena of threads() threads (one
// arena per count, kept for the life of the process), on the calling thread
// and at most threads() - 1 workers; a loop started anywhere else
// runs as OpenCV's own TBB back-end runs it (cv::setNumThreads sizes those
// loops only; but a count of 1 or 0 given to it turns parallel loops off in
// the whole process, OpenCV's own rule).
//
// A loop's threads run on the CPUs the thread that started it may run on:
// TBB's workers serve every arena of the process, and one pinned by one
// pipeline's loop ([System] cpu_affinity) is moved back for the next loop
// that has other CPUs.
//
// OpenCV runs a loop that starts while another loop of the process is in
// progress on its calling thread alone (its nested-loop rule is
// process-wide): two stages whose network layers overlap in time share the
// parallelism, and a count is the most a stage's loops use, reached when
// they run alone.
//
// Thread-safe: run() may be called from several threads at once; the counts
// seen are atomic.
#pragma once

#include <atomic>
#include <functional>

namespace sorv {

class StageThreads {
public:
    // `threads` 0 or less: the loops run as anywhere else (OpenCV's default,
    // one thread per CPU).
    explicit StageThreads(int threads);
    StageThreads(const StageThreads&) = delete;
    StageThreads& operator=(const StageThreads&) = delete;

    // The count given, 0 when none.
    int threads() const { return m_iThreads; }

    // Runs `work` on the calling thread; the OpenCV loops it starts (a
    // network's forward pass) use at most threads() threads.
    void run(const std::function<void()>& work);

    // Measured: the most distinct threads that one loop started by run()
    // has run on so far, and how many such loops ran.
    int mostThreadsSeen() const { return m_iMostSeen.load(); }
    long loopsSeen() const { return m_lLoops.load(); }

    // The back-end's part: runs one OpenCV loop of `tasks` stripes in the
    // arena of threads() threads and counts the threads it ran on.
    void loop(int tasks, void (*body)(int, int, void*), void* data);

private:
    const int m_iThreads;
    std::atomic<int> m_iMostSeen{0};
    std::atomic<long> m_lLoops{0};
};

}  // namespace sorv
