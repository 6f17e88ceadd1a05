// A unit of work that a task queue runs: one stage instance's execute
// parameter and its routines with their program parameters.
//
// Run semantics (asyncExecute, on the queue's worker thread):
//  - a run executes the task repeatedly until the repeat count of
//    executions is reached; the repeat count is re-read before every
//    execution because a stage may change it while the task runs (inference
//    batching does: one execution then handles a batch of frames);
//  - each execution picks the least loaded routine by its cost (see
//    runRoutine) and calls its executeProgram with its program parameters
//    and the execute parameter; after an execution that ended
//    ROUTINE_STATUS_OK the execute parameter's m_iFrame advances by one;
//  - a stopped task, an end of stream reported by a routine, or a failure
//    ends the run;
//  - the event of the run is always completed, also when a routine fails or
//    throws.
// Executions of one task never overlap.
//
// Threading: the configuration operations (setParam, addRoutine, the
// setters, PTask's list changes) are called while the task is not queued.
// setRepeatCount, getRepeatCount, isStopped and getExecInfo are safe from
// any thread at any time; so is stop, apart from configuration operations.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "ExecuteParam.h"
#include "ProgramParam.h"
#include "Routine.h"
#include "Scheduler.h"
#include "TaskEvent.h"

namespace sorv {

class Task : public std::enable_shared_from_this<Task> {
public:
    // Execution record of one routine of the task.
    struct ExecInfo {
        int m_iFrames = 0;       // frames the executions handled
        double m_dAvgFps = 0.0;  // frames per second of execution time
        double m_dMaxFps = 0.0;  // of the execution fastest per frame
        double m_dMinFps = 0.0;  // of the execution slowest per frame
        double m_dAvgMs = 0.0;   // average time per frame in milliseconds
        double m_dMaxMs = 0.0;   // of the execution slowest per frame
        double m_dMinMs = 0.0;   // of the execution fastest per frame
    };

    Task() = default;
    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;
    virtual ~Task();

    // The stage's execute parameter; the task shares its ownership.
    virtual void setParam(std::shared_ptr<ExecuteParam> param);
    virtual std::shared_ptr<ExecuteParam> getParam();
    // Appends (routine, program) to the routine list. With `load` the
    // program is loaded at the start of the first run, before any
    // execution. False (after an error log) for an empty routine, which is
    // not added. The routine is attached to its device: when a resource
    // manager of exactly its type (getTypes) is loaded, the routine is given
    // it (Routine::addResource, which enters the routine in the manager's
    // list), so that the routine places its work through it. The task
    // detaches what it attached when it is destroyed.
    virtual bool addRoutine(std::shared_ptr<Routine> routine, std::shared_ptr<ProgramParam> program, bool load);
    // Fills `routines` with the routine list; true when it is not empty.
    virtual bool getRoutineSet(std::vector<std::shared_ptr<Routine>>& routines);
    // One execution: picks the least loaded routine, the one whose
    // executions in this run, this one included, cost least. A routine's
    // cost of one execution is the cost a scheduler set for it
    // (setRoutineCost), else its weight: the time a frame takes on its
    // device, as the executor's device pre-test measures it, so that a
    // routine of weight 2 takes half the executions of one of weight 1.
    // Costs of 0 or less take no execution while another routine's is
    // positive; with none positive the routines alternate. Runs it and
    // records it. Returns its RoutineStatus; ROUTINE_STATUS_ERROR without
    // routine or execute parameter.
    virtual int runRoutine();
    virtual bool isEndTask() { return false; }
    virtual void setRepeatCount(int count) { m_iRepeatCount.store(count); }
    virtual int getRepeatCount() { return m_iRepeatCount.load(); }
    virtual void setAsyncThreadCount(int count) { m_iThreadCount = count; }
    virtual int getAsyncThreadCount() { return m_iThreadCount; }
    virtual void setAsyncThreadGroup(std::string group) { m_strThreadGroup = std::move(group); }
    virtual std::string getAsyncThreadGroup() { return m_strThreadGroup; }
    // One run as described above; completes `event` (may be empty) at its
    // end with the run's status and duration.
    virtual void asyncExecute(std::shared_ptr<TaskEvent> event);
    // After the event of a run was waited for: the run's status.
    virtual int syncExecute();
    // Called at the start of every run but the first: tells every routine a
    // new run begins.
    virtual void onRepeat();
    // Ends the current run after its execution in progress, and every later
    // one at once; tells every routine of the list to give up what it waits
    // for (Routine::interrupt), so that a run blocked on an input ends too.
    // The routine list must not change meanwhile: callers serialise stop
    // with the configuration operations.
    virtual void stop();
    virtual bool isStopped() { return m_bStopped.load(); }
    // Copy of the record of `routine`: of the current (or last) run when
    // `run` is true, of all runs together otherwise. Empty when the routine
    // is not one of the task's.
    virtual std::shared_ptr<ExecInfo> getExecInfo(std::shared_ptr<Routine> routine, bool run);
    // Adds one execution of `routine` that took `ms` milliseconds and handled
    // `frames` frames. runRoutine records every execution that ended
    // ROUTINE_STATUS_OK with one frame; a task whose executions handle
    // several (a batch) overrides this to record how many.
    virtual void updateExecInfo(std::shared_ptr<Routine> routine, double ms, int frames);

    // The cost of one execution of `routine` that a scheduler sets, used in
    // place of its weight (in the same unit, milliseconds of a frame); a
    // negative cost removes the override.
    void setRoutineCost(const std::shared_ptr<Routine>& routine, double cost);
    // The cost set for `routine`, or -1 when none is. Costs hold until the
    // end of the run in which (or before which) they were set.
    double getRoutineCost(const std::shared_ptr<Routine>& routine);
    // The scheduler told of this task's executions (Scheduler::executed);
    // Scheduler::addTask and removeTask set it.
    void setScheduler(std::weak_ptr<Scheduler> scheduler);

protected:
    std::vector<std::shared_ptr<Routine>> m_vRoutines;
    std::vector<std::shared_ptr<ProgramParam>> m_vProgramParams;  // program of routine i at index i
    std::atomic<int> m_iRepeatCount{0};
    int m_iThreadCount = 0;
    std::string m_strThreadGroup;
    std::atomic<bool> m_bStopped{false};

private:
    struct Record {
        int executions = 0;
        int frames = 0;
        double totalMs = 0.0;
        // Extremes of the time per frame of one execution (those that
        // handled a frame).
        double maxMs = 0.0, minMs = 0.0;
        bool timed = false;
        void add(double ms, int n);
        ExecInfo info() const;
    };
    struct Stats {
        Record run, all;
        long executions = 0;  // executions picked in the current run
    };

    int loadPrograms();
    int pickRoutine();

    void attachToDevice(const std::shared_ptr<Routine>& routine);

    std::shared_ptr<ExecuteParam> m_spParam;
    std::vector<bool> m_vLoad;  // load flag of routine i
    // The routines this task attached to a resource manager, with it.
    std::vector<std::pair<std::shared_ptr<Routine>, std::shared_ptr<ResourceManagerIF>>> m_vAttached;
    bool m_bLoaded = false;
    int m_iRuns = 0;
    int m_iLastStatus = 0;
    std::mutex m_mtxInfo;  // guards m_mapStats and m_mapCosts
    std::map<const Routine*, Stats> m_mapStats;
    std::map<const Routine*, double> m_mapCosts;
    std::weak_ptr<Scheduler> m_wpScheduler;  // guarded by m_mtxInfo
};

}  // namespace sorv
