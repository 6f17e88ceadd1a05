/*
 * Scheduler keeps a mutex-guarded list of weak references to tasks, refuses null or duplicate
 * tasks, and points each added task back at itself through a weak reference. PSOScheduler counts
 * passes under the same mutex. On every statRatio-th execution report it blends each matching
 * device routine's cost with that routine's measured average frame time, weighted by inertia, and
 * logs each step.
 */
#include "Scheduler.h"

#include <algorithm>
#include <cmath>

#include "Task.h"
#include "sorv_log.h"

namespace sorv {

namespace {

// Any value matching no case, such as a combination of flags other than DEVICE_MULTI, yields
// "unknown device".
const char* deviceName(int type) {
    switch (type) {
        case DEVICE_CPU: return "CPU";
        case DEVICE_GPU_GENX: return "GPU";
        case DEVICE_VPU_MOVI: return "VPU";
        case DEVICE_GPU_ZEB: return "ZEB GPU";
        case DEVICE_MULTI: return "multi-device";
        default: return "unknown device";
    }
}

}  // namespace

bool Scheduler::addTask(std::shared_ptr<Task> task, int priority) {
    if (!task) return false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Expired entries lock to null and match nothing, so they stay in the list.
        for (auto& w : m_vTasks)
            if (w.lock() == task) return false;
        m_vTasks.push_back(task);
    }
    // This runs after the lock is released, so setScheduler never runs while m_mutex is held.
    task->setScheduler(weak_from_this());
    return true;
}

bool Scheduler::removeTask(std::shared_ptr<Task> task) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_vTasks.begin();
        while (it != m_vTasks.end() && !(task && it->lock() == task)) ++it;
        if (it == m_vTasks.end()) return false;
        m_vTasks.erase(it);
    }
    task->setScheduler({});
    return true;
}

PSOScheduler::PSOScheduler(double velocityMax, double velocityMin, double scaleMax, double scaleMin, double inertia,
                           double cognitive, double social, int iterations, int swarmSize, DeviceType devices,
                           int statRatio, double threshold)
    : m_settings{velocityMax, velocityMin, scaleMax, scaleMin, inertia, cognitive, social,
                 iterations,  swarmSize,   devices,  statRatio, threshold} {}

void PSOScheduler::nextPass() {
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_iPasses;
}

void PSOScheduler::executed(Task& task, int done) {
    // A statRatio below 1 is treated as 1, so every execution then counts.
    if (done % std::max(1, m_settings.statRatio) != 0) return;
    // The inertia keeps part of the cost a routine has; the rest moves to
    // what its frames took so far in this run.
    const double keep = std::min(1.0, std::max(0.0, m_settings.inertia));
    std::vector<std::shared_ptr<Routine>> routines;
    // A task narrowed to one routine (the device pre-test) has nothing to
    // share.
    if (!task.getRoutineSet(routines) || routines.size() < 2) return;
    for (auto& r : routines) {
        if (!r || !(r->getTypes() & m_settings.devices)) continue;
        auto info = task.getExecInfo(r, true);
        const double set = task.getRoutineCost(r);
        // A negative stored cost means none was set, so the routine's weight is used instead.
        const double cost = set >= 0.0 ? set : static_cast<double>(r->getWeight());
        // A routine that has handled no frame keeps its cost.
        const bool measured = info && info->m_iFrames > 0 && info->m_dAvgMs > 0.0;
        // With inertia 0.7, a cost of 10 ms and an average of 20 ms, the result is 0.7*10 + 0.3*20
        // = 13 ms.
        const double next = measured ? keep * cost + (1.0 - keep) * info->m_dAvgMs : cost;
        if (measured) task.setRoutineCost(r, next);
        SORV_LOG_STATISTIC("Run-time PSO after %d executions: the %s routine's %d frames took %.3f ms each, its "
                           "cost goes from %.3f to %.3f ms a frame\n",
                           done, deviceName(r->getTypes()), info ? info->m_iFrames : 0,
                           measured ? info->m_dAvgMs : 0.0, cost, next);
    }
}

int PSOScheduler::passes() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_iPasses;
}

}  // namespace sorv
