// Task queues: one task, event and named queue per stage section and stream,
// in task-index order.
#include <cstdio>
#include <map>
#include <mutex>
#include <string>

#include "Executor.h"
#include "PTask.h"
#include "sorv_log.h"

namespace sorv {

bool Executor::initTaskQueue(TaskList& taskList, QueueList& queueList, EventList& eventList,
                             std::shared_ptr<Scheduler> sched) {
    if (!parser) return true;
    std::shared_ptr<TaskManagerIF> manager = TaskManagerIF::GetTaskManager();
    if (!manager) {
        SORV_LOG_ERROR("No task manager: no task queue can be made\n");
        return false;
    }
    const int density = parser->m_iDensity;
    if (density < 1) return true;
    // Queue names are "Task-<kind>-<section>-<stream>".
    static const char* const kKinds[] = {"Infer", "Demux", "Decode", "Encode", "Vpp", "Generic"};
    const std::array<size_t, kStageKinds> sections = sectionCounts();
    // The task manager pins the worker threads of the queues made after its
    // configuration is set, whoever makes them: this pipeline's affinity
    // ("CPUAffinity" of its task-manager configuration, or none) is set for
    // its own queues only, and taken back before another pipeline of the
    // process makes its queues.
    static std::mutex configMutex;
    std::lock_guard<std::mutex> configLock(configMutex);
    struct ConfigScope {
        ConfigScope(TaskManagerIF& manager, const std::map<std::string, std::string>& config) : manager(manager) {
            manager.setConfig(config);
        }
        ~ConfigScope() { manager.setConfig({}); }
        TaskManagerIF& manager;
    } configScope(*manager, parser->m_mTaskMgrCfg);
    for (size_t k = 0; k < sections.size(); ++k) {
        for (int s = 0; s < density; ++s) {
            for (size_t j = 0; j < sections[k]; ++j) {
                auto task = std::make_shared<PTask>();
                task->setRunEndNotice([ends = m_spRunEnds] {
                    std::lock_guard<std::mutex> lock(ends->mutex);
                    ++ends->count;
                    ends->cond.notify_all();
                });
                task->setErrorRecord(m_spErrors);
                if (logMaskInForce() != nullptr) task->setLogMask(m_spLogMask);
                taskList.push_back(std::move(task));
                eventList.push_back(std::make_shared<TaskEvent>());
                char name[42];
                std::snprintf(name, sizeof(name), "Task-%s-%d-%d", kKinds[k], static_cast<int>(j), s);
                queueList.push_back(manager->createTaskQueue(name, sched));
                if (!queueList.back()) {
                    SORV_LOG_ERROR("The task queue %s could not be made\n", name);
                    return false;
                }
            }
        }
    }
    return true;
}

}  // namespace sorv
