// Task queues: one task, event and named queue per stage section and stream,
// in task-index order.
#include <cstdio>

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
    const Parser& p = *parser;
    const int density = p.m_iDensity;
    if (density < 1) return true;
    const struct {
        size_t sections;
        const char* kind;  // queue names are "Task-<kind>-<section>-<stream>"
    } kinds[] = {{p.m_vInferModel.size(), "Infer"}, {p.m_vDemuxUrl.size(), "Demux"},
                 {p.m_vDecUrl.size(), "Decode"},    {p.m_vEncUrl.size(), "Encode"},
                 {p.m_vVppMode.size(), "Vpp"},      {p.m_vGenericTag.size(), "Generic"}};
    for (const auto& kind : kinds) {
        for (int s = 0; s < density; ++s) {
            for (size_t j = 0; j < kind.sections; ++j) {
                auto task = std::make_shared<PTask>();
                task->setRunEndNotice([ends = m_spRunEnds] {
                    std::lock_guard<std::mutex> lock(ends->mutex);
                    ++ends->count;
                    ends->cond.notify_all();
                });
                taskList.push_back(std::move(task));
                eventList.push_back(std::make_shared<TaskEvent>());
                char name[42];
                std::snprintf(name, sizeof(name), "Task-%s-%d-%d", kind.kind, static_cast<int>(j), s);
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
