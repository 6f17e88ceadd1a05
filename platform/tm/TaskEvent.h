// Completion event of one run of a task on a task queue. Thread-safe.
//
// The caller arms it with reset() before pushing the task, then blocks in
// wait() until the run has ended. The queue completes it exactly once per
// run, also when the run failed or was skipped, and records the run's
// duration and status.
#pragma once

#include <condition_variable>
#include <mutex>

namespace sorv {

class TaskEvent {
public:
    TaskEvent() = default;
    TaskEvent(const TaskEvent&) = delete;
    TaskEvent& operator=(const TaskEvent&) = delete;

    // Arms the event: not completed, duration 0, status 0.
    void reset();
    // Returns once the event is completed (at once when it already is).
    void wait();
    // True once the run has ended.
    bool isCompleted();
    // Duration of the last completed run in whole milliseconds.
    long getDuration();
    // RoutineStatus of the last completed run: ROUTINE_STATUS_OK or
    // ROUTINE_STATUS_EOS when the run ended normally, negative on failure.
    int getStatus();

    // Called by the queue when the run ends: records and wakes the waiters.
    void complete(int status, long durationMs);

private:
    std::mutex m_mutex;
    std::condition_variable m_cond;
    bool m_bCompleted = false;
    long m_lDuration = 0;
    int m_iStatus = 0;
};

}  // namespace sorv
