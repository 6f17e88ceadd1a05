// One timed pass over every task, what it finished and whether it failed,
// and the tear-down of queues, tasks and events between passes.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>

#include "Callback.h"
#include "DeviceManagerIF.h"
#include "Executor.h"
#include "sorv_log.h"

namespace sorv {

namespace {

template <class T>
void completeList(std::vector<T>& list, size_t count, T value) {
    while (list.size() < count) list.push_back(value);
}

}  // namespace

void Executor::completeScoreLists() {
    Parser& p = *parser;
    size_t infer = p.m_vInferModel.size();
    completeList(p.m_vInferCpuScaleScore, infer, 1.0);
    completeList(p.m_vInferGpuScaleScore, infer, 1.0);
    completeList(p.m_vInferVpuScaleScore, infer, 1.0);
    completeList(p.m_vInferCpuWeight, infer, 1);
    completeList(p.m_vInferGpuWeight, infer, 1);
    completeList(p.m_vInferVpuWeight, infer, 1);
    size_t vpp = p.m_vVppMode.size();
    completeList(p.m_vVppEuScaleScore, vpp, 1.0);
    completeList(p.m_vVppSfcScaleScore, vpp, 1.0);
    completeList(p.m_vVppEuWeight, vpp, 1);
    completeList(p.m_vVppSfcWeight, vpp, 1);
}

void Executor::stopConnectors() {
    std::lock_guard<std::recursive_mutex> lock(m_mtxState);
    for (auto& entry : connectors) {
        for (Connector* c : entry.second) c->stop();
    }
}

bool Executor::endedItsStream(size_t index) {
    std::lock_guard<std::recursive_mutex> lock(m_mtxState);
    auto* stage = index < tasks.size() && tasks[index] ? dynamic_cast<Connector*>(tasks[index]->getParam().get())
                                                       : nullptr;
    return stage && parser->m_bPipeline && stage->streamEnded();
}

void Executor::onFirstError() {
    // Called on the thread that logged, which may hold its stage's locks:
    // the run loop's waitForPass stops the connectors.
    // An input that fails ends its stream after the pictures it has made;
    // the stages behind finish those, and the run fails once they have (its
    // first error stays recorded). Should the source end without an end of
    // stream, waitForPass stops the connectors when its task fails.
    if (ErrorRecord::onSourceThread()) return;
    if (!m_bStopAtFirstError.load() || stopRequested()) return;
    m_bErrorStop.store(true);
    RunEnds& ends = *m_spRunEnds;
    std::lock_guard<std::mutex> lock(ends.mutex);
    ++ends.count;
    ends.cond.notify_all();
}

int Executor::waitForPass(EventList& eventList) {
    // A stage whose run failed sends no end of stream: its neighbours would
    // wait for frames forever. The first failure stops every connector, so
    // the other stages' reads end and the pass completes.
    int failed = -1;
    bool errorStopped = false;
    RunEnds& ends = *m_spRunEnds;
    for (;;) {
        if (!errorStopped && m_bErrorStop.load()) {
            errorStopped = true;
            SORV_LOG_WARNING("The run ends at its first error: %s\n", m_spErrors->first().c_str());
            stopConnectors();
        }
        unsigned long seen;
        {
            std::lock_guard<std::mutex> lock(ends.mutex);
            seen = ends.count;
        }
        bool all = true;
        for (size_t i = 0; i < eventList.size(); ++i) {
            if (!eventList[i]->isCompleted()) {
                all = false;
            } else if (failed < 0 && eventList[i]->getStatus() < 0) {
                failed = static_cast<int>(i);
                if (endedItsStream(i)) {
                    SORV_LOG_ERROR("The %s failed after it ended its stream; the stages behind finish what it "
                                   "made\n",
                                   taskName(i).c_str());
                } else {
                    SORV_LOG_ERROR("The %s failed; the pass is stopped\n", taskName(i).c_str());
                    stopConnectors();
                }
            }
        }
        if (all) return failed;
        // A run that ended after `seen` was read has moved the count on, so
        // the wait returns at once. The time limit only matters for a task
        // that was not made with a notice.
        std::unique_lock<std::mutex> lock(ends.mutex);
        ends.cond.wait_for(lock, std::chrono::milliseconds(50), [&] { return ends.count != seen; });
    }
}

void Executor::execute(TaskList& taskList, QueueList& queueList, EventList& eventList,
                       std::shared_ptr<Scheduler> sched) {
    if (!parser) return;
    std::vector<ResourceManagerIF::Ptr> managers;
    DeviceManagerIF::GetDeviceManager()->GetAllResourceByType(DEVICE_ALL, managers);
    for (auto& m : managers) m->resetAccPayload(0);
    if (sched && sched->getType() == 1) sched->nextPass();
    completeScoreLists();

    const int repeat = parser->m_iTime;
    SORV_LOG_STATISTIC("==================================== Test Start ==========================================\n");
    auto start = std::chrono::steady_clock::now();
    for (size_t i = 0; i < taskList.size(); ++i) {
        taskList[i]->setRepeatCount(repeat);
        eventList[i]->reset();
        queueList[i]->pushTask(taskList[i], eventList[i]);
    }
    // Images sent for this pass while an earlier one ran: the stages now
    // read them (a send may wait for room in the first of them).
    sendDueInputs();
    const int failedTask = waitForPass(eventList);
    for (size_t i = 0; i < taskList.size(); ++i) {
        eventList[i]->wait();
        taskList[i]->syncExecute();
    }
    SORV_LOG_STATISTIC("==================================== Output Result ==========================================\n");
    long elapsed = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());

    // Rates count the frames the stages finished, which is fewer than
    // [System] time when the input ends first.
    std::vector<int> frames(taskList.size(), 0);
    double total = 0.0;
    int most = 0;
    for (size_t i = 0; i < taskList.size(); ++i) {
        frames[i] = finishedFrames(*taskList[i]);
        total += frames[i];
        most = std::max(most, frames[i]);
    }
    const double overall = perSecond(total, elapsed);
    fps = taskList.empty() ? 0.0 : overall / static_cast<double>(taskList.size());

    logSettingsLine(elapsed, most, overall);
    logTaskStatistics(taskList, eventList, frames);

    m_bPassFailed = false;
    if (!stopRequested()) {
        const bool hooks = hooksFailed(false);
        m_bPassFailed = failedTask >= 0 || hooks || m_bErrorStop.load();
    }
    ++iteration;
}

double Executor::perSecond(double count, long ms) {
    // A pass or task measured as 0 ms counts as 1 ms, so a rate is finite.
    return count * 1000.0 / (ms > 0 ? static_cast<double>(ms) : 1.0);
}

std::string Executor::taskName(size_t index) {
    const size_t streams = parser->m_iDensity > 0 ? static_cast<size_t>(parser->m_iDensity) : 0;
    static const char* const kSections[] = {"[Inference]", "[Demux]", "[Decode]", "[Encode]", "[Vpp]", "[Generic]"};
    const std::array<size_t, kStageKinds> sections = sectionCounts();
    size_t base = 0;
    for (size_t k = 0; k < sections.size(); ++k) {
        const size_t count = sections[k] * streams;
        if (index < base + count) {
            const size_t rel = index - base;
            return std::string("task of ") + kSections[k] + " section " + std::to_string(rel % sections[k]) +
                   " in stream " + std::to_string(rel / sections[k]);
        }
        base += count;
    }
    return "task at index " + std::to_string(index);
}

int Executor::finishedFrames(Task& task) {
    // A stage in graph mode sends one map per finished frame; an execution
    // may handle a packet or a batch instead of a frame.
    auto* connector = dynamic_cast<Connector*>(task.getParam().get());
    if (parser->m_bPipeline && connector != nullptr) return connector->sentFrames();
    int frames = 0;
    std::vector<std::shared_ptr<Routine>> routines;
    if (task.getRoutineSet(routines)) {
        for (auto& r : routines) {
            std::shared_ptr<Task::ExecInfo> info = task.getExecInfo(r, true);
            if (info) frames += info->m_iFrames;
        }
    }
    return frames;
}

bool Executor::hooksFailed(bool building) {
    bool failed = false;
    std::lock_guard<std::recursive_mutex> lock(m_mtxState);
    for (size_t i = 0; i < tasks.size(); ++i) {
        auto* connector = tasks[i] ? dynamic_cast<Connector*>(tasks[i]->getParam().get()) : nullptr;
        Callback* hook = connector != nullptr ? connector->hook() : nullptr;
        if (hook == nullptr || !hook->failed()) continue;
        failed = true;
        if (building) {
            SORV_LOG_ERROR("The Python hook of the %s cannot be used (see the error before)\n", taskName(i).c_str());
        } else {
            SORV_LOG_ERROR("The Python hook of the %s failed %d time(s) in this pass (the first is logged before)\n",
                           taskName(i).c_str(), hook->failureCount());
        }
    }
    return failed;
}

void Executor::resetTaskQueue(TaskList& taskList, QueueList& queueList, EventList& eventList,
                              std::shared_ptr<Scheduler> sched) {
    // The lists are emptied under the state lock; what they held is released
    // after it, because releasing a queue joins its worker thread, which may
    // be waiting for the lock in the output forwarder.
    QueueList doomedQueues;
    TaskList doomedTasks;  // in release order
    EventList doomedEvents;
    std::vector<std::unique_ptr<Connector>> doomedInputs;
    if (&taskList == &tasks) awaitInputs();
    {
        std::lock_guard<std::recursive_mutex> lock(m_mtxState);
        doomedQueues.swap(queueList);
        if (sched && sched->getType() == 1) {
            for (auto& t : taskList) sched->removeTask(t);
        }
        while (!taskList.empty()) {
            bool toreDown = false;
            if (!connectors.empty()) {
                for (auto& entry : connectors) {
                    auto& list = entry.second;
                    for (auto it = list.begin(); it != list.end();) {
                        Connector* c = *it;
                        if (c->hasOutput()) {
                            ++it;
                            continue;
                        }
                        ExecuteParam* param = c->getExecuteParam();
                        auto found = std::find_if(taskList.begin(), taskList.end(), [&](const std::shared_ptr<Task>& t) {
                            return param != nullptr && t->getParam().get() == param;
                        });
                        c->removeSelfFromInput();
                        if (found != taskList.end()) {
                            doomedTasks.push_back(*found);
                            taskList.erase(found);
                        }
                        it = list.erase(it);
                        toreDown = true;
                    }
                }
            }
            if (!toreDown) {
                for (auto& t : taskList) doomedTasks.push_back(t);
                taskList.clear();
            }
        }
        doomedEvents.swap(eventList);
        if (&taskList == &tasks) doomedInputs.swap(imageInputConnectors);
    }
    doomedQueues.clear();
    for (auto& t : doomedTasks) t.reset();
    doomedTasks.clear();
    doomedEvents.clear();
    doomedInputs.clear();
}

}  // namespace sorv
