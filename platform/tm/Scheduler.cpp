#include "Scheduler.h"

#include <algorithm>
#include <cmath>

#include "Task.h"

namespace sorv {

bool Scheduler::addTask(std::shared_ptr<Task> task, int priority) {
    if (!task) return false;
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto& w : m_vTasks)
        if (w.lock() == task) return false;
    m_vTasks.push_back(task);
    return true;
}

bool Scheduler::removeTask(std::shared_ptr<Task> task) {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto it = m_vTasks.begin(); it != m_vTasks.end(); ++it) {
        if (task && it->lock() == task) {
            m_vTasks.erase(it);
            return true;
        }
    }
    return false;
}

PSOScheduler::PSOScheduler(double velocityMax, double velocityMin, double scaleMax, double scaleMin, double inertia,
                           double cognitive, double social, int iterations, int swarmSize, DeviceType devices,
                           int statRatio, double threshold)
    : m_settings{velocityMax, velocityMin, scaleMax, scaleMin, inertia, cognitive, social,
                 iterations,  swarmSize,   devices,  statRatio, threshold} {}

namespace {
constexpr int kShareScale = 100;
}

void PSOScheduler::shareEqually() {
    for (auto& w : m_vTasks) {
        auto task = w.lock();
        if (!task) continue;
        std::vector<std::shared_ptr<Routine>> routines;
        task->getRoutineSet(routines);
        for (auto& r : routines)
            if (r && (r->getTypes() & m_settings.devices)) task->setRoutineShare(r, kShareScale);
    }
}

void PSOScheduler::prepare() {
    std::lock_guard<std::mutex> lock(m_mutex);
    shareEqually();
}

void PSOScheduler::nextPass() {
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_iPasses;
    // The inertia keeps part of the old share; the rest moves to the share of
    // the routine's measured throughput.
    const double keep = std::min(1.0, std::max(0.0, m_settings.inertia));
    for (auto& w : m_vTasks) {
        auto task = w.lock();
        if (!task) continue;
        std::vector<std::shared_ptr<Routine>> routines;
        task->getRoutineSet(routines);
        std::vector<std::shared_ptr<Routine>> matching;
        std::vector<double> fps;
        double sum = 0.0;
        for (auto& r : routines) {
            if (!r || !(r->getTypes() & m_settings.devices)) continue;
            auto info = task->getExecInfo(r, true);
            double f = info ? info->m_dAvgFps : 0.0;
            matching.push_back(r);
            fps.push_back(f);
            sum += f;
        }
        if (sum <= 0.0) continue;  // nothing measured yet: shares stay
        for (size_t i = 0; i < matching.size(); ++i) {
            double target = kShareScale * matching.size() * fps[i] / sum;
            int old = task->getRoutineShare(matching[i]);
            double share = keep * (old >= 0 ? old : kShareScale) + (1.0 - keep) * target;
            task->setRoutineShare(matching[i], std::max(1, static_cast<int>(std::lround(share))));
        }
    }
}

int PSOScheduler::passes() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_iPasses;
}

}  // namespace sorv
