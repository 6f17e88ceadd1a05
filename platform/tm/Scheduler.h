// Schedulers set the costs by which a task shares its executions among its
// routines. Optional: a task runs without one, by its routines' weights.
//
// Threading: addTask/removeTask/prepare/nextPass are called by the executor
// between passes, while no task runs; `executed` is called by the tasks'
// queue threads while they run. The scheduler takes its own lock.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "type.h"

namespace sorv {

class Task;

class Scheduler : public std::enable_shared_from_this<Scheduler> {
public:
    virtual ~Scheduler() = default;
    // Kind of scheduler: 1 for the particle-swarm scheduler, 0 here.
    virtual int getType() { return 0; }
    // Enters a task (with its priority); false for an empty pointer or a
    // task already entered. A scheduler held by shared pointer is told of
    // the task's executions from then on (executed).
    virtual bool addTask(std::shared_ptr<Task> task, int priority);
    // Forgets a task; false when it was not entered.
    virtual bool removeTask(std::shared_ptr<Task> task);
    // Once after creation, before the first pass.
    virtual void prepare() {}
    // Before each timed pass.
    virtual void nextPass() {}
    // An entered task's run has made `done` executions so far; called on
    // the task's queue thread after each execution that ended
    // ROUTINE_STATUS_OK, between executions. Nothing here.
    virtual void executed(Task& task, int done) {}

protected:
    std::mutex m_mutex;
    std::vector<std::weak_ptr<Task>> m_vTasks;
};

// The particle-swarm scheduler of the run time. While an entered task runs,
// every `statRatio` executions (settings().statRatio, at least 1) each of
// its routines that matches the device mask gets the cost inertia x the
// cost it has + (1 - inertia) x the milliseconds its frames took so far in
// this run, and a statistic line says so (see platform/tm/README.md). Costs
// hold for the run: the next run of a task starts from its routines'
// weights again.
class PSOScheduler : public Scheduler {
public:
    PSOScheduler(double velocityMax, double velocityMin, double scaleMax, double scaleMin, double inertia,
                 double cognitive, double social, int iterations, int swarmSize, DeviceType devices,
                 int statRatio, double threshold);
    int getType() override { return 1; }
    // Counts the passes.
    void nextPass() override;
    void executed(Task& task, int done) override;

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
    Settings m_settings;
    int m_iPasses = 0;
};

}  // namespace sorv
