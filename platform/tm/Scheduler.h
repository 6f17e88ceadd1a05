// Schedulers share the executions of a task among its routines across
// passes. Optional: a task runs without one, by its routines' weights.
//
// Threading: addTask/removeTask/prepare/nextPass are called by the executor
// between passes, while no task runs; the scheduler takes its own lock.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "type.h"

namespace sorv {

class Task;

class Scheduler {
public:
    virtual ~Scheduler() = default;
    // Kind of scheduler: 1 for the particle-swarm scheduler, 0 here.
    virtual int getType() { return 0; }
    // Enters a task (with its priority); false for an empty pointer or a
    // task already entered.
    virtual bool addTask(std::shared_ptr<Task> task, int priority);
    // Forgets a task; false when it was not entered.
    virtual bool removeTask(std::shared_ptr<Task> task);
    // Once after creation, before the first pass.
    virtual void prepare() {}
    // Before each timed pass.
    virtual void nextPass() {}

protected:
    std::mutex m_mutex;
    std::vector<std::weak_ptr<Task>> m_vTasks;
};

// The particle-swarm scheduler. Between passes it moves the shares of the
// routines of each entered task that match its device mask towards their
// measured throughput of the last pass (see platform/tm/README.md).
class PSOScheduler : public Scheduler {
public:
    PSOScheduler(double velocityMax, double velocityMin, double scaleMax, double scaleMin, double inertia,
                 double cognitive, double social, int iterations, int swarmSize, DeviceType devices,
                 int statRatio, double threshold);
    int getType() override { return 1; }
    // Every matching routine of every entered task starts with an equal share.
    void prepare() override;
    // Re-shares each task's executions by the last pass's throughput.
    void nextPass() override;

    // Number of nextPass calls so far.
    int passes();

    // The constructor's arguments, in its order.
    struct Settings {
        double velocityMax, velocityMin, scaleMax, scaleMin, inertia, cognitive, social;
        int iterations, swarmSize;
        DeviceType devices;
        int statRatio;
        double threshold;
    };
    const Settings& settings() const { return m_settings; }

private:
    void shareEqually();

    Settings m_settings;
    int m_iPasses = 0;
};

}  // namespace sorv
