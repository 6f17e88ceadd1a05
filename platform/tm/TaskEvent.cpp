/*
 * A completion flag with a status and a duration, all guarded by one mutex. complete sets all
 * three and wakes every waiter; reset arms the event again for the next run.
 */
#include "TaskEvent.h"

namespace sorv {

void TaskEvent::reset() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bCompleted = false;
    m_lDuration = 0;
    m_iStatus = 0;
}

void TaskEvent::wait() {
    std::unique_lock<std::mutex> lock(m_mutex);
    // The predicate absorbs spurious wake-ups and returns at once if complete already ran.
    m_cond.wait(lock, [this] { return m_bCompleted; });
}

bool TaskEvent::isCompleted() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_bCompleted;
}

long TaskEvent::getDuration() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lDuration;
}

int TaskEvent::getStatus() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_iStatus;
}

void TaskEvent::complete(int status, long durationMs) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bCompleted = true;
    m_lDuration = durationMs;
    m_iStatus = status;
    m_cond.notify_all();
}

}  // namespace sorv
