// A unit of work that a task queue runs: one stage instance's execute
// parameter and its routines with their program parameters.
//
// Run semantics (asyncExecute, on the queue's worker thread):
//  - a run executes the task repeatedly, one frame per execution, until the
//    repeat count is reached; the repeat count is re-read before every
//    execution because a stage may change it while the task runs (inference
//    batching does);
//  - each execution picks one routine by weight (see runRoutine) and calls
//    its executeProgram with its program parameters and the execute
//    parameter; after an execution that handled a frame the execute
//    parameter's m_iFrame advances by one;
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
#include "TaskEvent.h"

namespace sorv {

class Task : public std::enable_shared_from_this<Task> {
public:
    // Execution record of one routine of the task.
    struct ExecInfo {
        int m_iFrames = 0;       // executions that handled a frame
        double m_dAvgFps = 0.0;  // frames per second of execution time
        double m_dMaxFps = 0.0;  // of the fastest execution
        double m_dMinFps = 0.0;  // of the slowest execution
        double m_dAvgMs = 0.0;   // average time per frame in milliseconds
        double m_dMaxMs = 0.0;
        double m_dMinMs = 0.0;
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
    // One execution: picks the routine whose share of executions so far is
    // furthest below its weight (weights of 0 or less count as 1 when no
    // routine has a positive weight, else as 0), runs it and records it.
    // Returns its RoutineStatus; ROUTINE_STATUS_ERROR without routine or
    // execute parameter.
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
    // `frames` frames (0 or 1).
    virtual void updateExecInfo(std::shared_ptr<Routine> routine, double ms, int frames);

    // Share of executions the scheduler gives `routine`, used in place of its
    // weight; a negative share removes the override.
    void setRoutineShare(const std::shared_ptr<Routine>& routine, int share);
    // The share set for `routine`, or -1 when none is.
    int getRoutineShare(const std::shared_ptr<Routine>& routine);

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
        double totalMs = 0.0, maxMs = 0.0, minMs = 0.0;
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
    std::mutex m_mtxInfo;  // guards m_mapStats and m_mapShares
    std::map<const Routine*, Stats> m_mapStats;
    std::map<const Routine*, int> m_mapShares;
};

}  // namespace sorv
