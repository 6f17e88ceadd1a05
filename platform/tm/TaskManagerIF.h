// The task manager: named task queues whose worker threads run tasks.
//
// Each queue owns one worker thread that runs the pushed tasks one after
// another, in push order; different queues run in parallel. Releasing the
// last reference to a queue lets the run in progress finish, completes the
// events of tasks still waiting without running them (status
// ROUTINE_STATUS_ERROR) and joins the worker.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "Scheduler.h"
#include "Task.h"
#include "TaskEvent.h"

namespace sorv {

class TaskQueueIF {
public:
    virtual ~TaskQueueIF() = default;
    // Queues one run of `task` that completes `event`. False (after an error
    // log, the event completed with an error status when there is one) for
    // an empty task or event. Thread-safe.
    virtual bool pushTask(std::shared_ptr<Task> task, std::shared_ptr<TaskEvent> event) = 0;
    // The name given at creation.
    virtual std::string getName() = 0;
};

class TaskManagerIF {
public:
    virtual ~TaskManagerIF() = default;
    // The process-wide manager; never empty.
    static std::shared_ptr<TaskManagerIF> GetTaskManager();
    // A new queue named `name` (a null name gives ""), with its worker
    // thread started. `scheduler` may be empty. Empty (after an error log)
    // when the worker thread cannot be started. Never throws. Thread-safe.
    virtual std::shared_ptr<TaskQueueIF> createTaskQueue(const char* name, std::shared_ptr<Scheduler> scheduler) = 0;
    // "CPUAffinity": '0'/'1' text; the worker threads of queues created
    // afterwards run on the CPUs whose character is '1' (characters past the
    // host's CPUs are ignored; no usable '1' leaves threads unpinned).
    // "ThreadGroup" is recorded. Other keys are ignored. Thread-safe.
    virtual void setConfig(std::map<std::string, std::string> config) = 0;
};

}  // namespace sorv
