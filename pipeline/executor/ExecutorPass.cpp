// One timed pass over every task with its statistics report, and the
// tear-down of queues, tasks and events between passes.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "DeviceManagerIF.h"
#include "Executor.h"
#include "sorv_log.h"

namespace sorv {

namespace {

// Milliseconds used as a divisor: a pass or run measured as 0 ms counts as
// 1 ms, so a throughput is never infinite.
double divisorMs(long ms) { return ms > 0 ? static_cast<double>(ms) : 1.0; }

template <class T>
void completeList(std::vector<T>& list, size_t count, T value) {
    while (list.size() < count) list.push_back(value);
}

// Appends one printf-formatted piece (at most 255 characters) to `line`.
#define SORV_APPENDF(line, ...)                           \
    do {                                                  \
        char piece_[256];                                 \
        std::snprintf(piece_, sizeof(piece_), __VA_ARGS__); \
        (line) += piece_;                                 \
    } while (0)

// One device slot of a task's statistics line.
struct Slot {
    std::shared_ptr<Task::ExecInfo> info;
    int count = 0;
};

int sharePercent(int count, int sum) { return sum > 0 ? 100 * count / sum : 0; }

// "[count=..|avg_fps=..,..|max_fps=..,..|min_fps=..,..]" of one slot.
std::string bracket(const Slot& slot, int sum) {
    std::string text;
    const Task::ExecInfo empty;
    const Task::ExecInfo& r = slot.info ? *slot.info : empty;
    SORV_APPENDF(text, "[count=%d(%d%%)|avg_fps=%f,%f|max_fps=%f,%f|min_fps=%f,%f]", slot.count,
            sharePercent(slot.count, sum), r.m_dAvgFps, r.m_dAvgMs, r.m_dMaxFps, r.m_dMaxMs, r.m_dMinFps,
            r.m_dMinMs);
    return text;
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

void Executor::waitForPass(EventList& eventList) {
    // A stage whose run failed sends no end of stream: its neighbours would
    // wait for frames forever. The first failure stops every connector, so
    // the other stages' reads end and the pass completes.
    bool stopped = false;
    for (;;) {
        bool all = true;
        for (size_t i = 0; i < eventList.size(); ++i) {
            if (!eventList[i]->isCompleted()) {
                all = false;
            } else if (!stopped && eventList[i]->getStatus() < 0) {
                SORV_LOG_ERROR("The task at index %d failed; the pass is stopped\n", static_cast<int>(i));
                stopConnectors();
                stopped = true;
            }
        }
        if (all) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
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
    waitForPass(eventList);
    for (size_t i = 0; i < taskList.size(); ++i) {
        eventList[i]->wait();
        taskList[i]->syncExecute();
    }
    SORV_LOG_STATISTIC("==================================== Output Result ==========================================\n");
    long elapsed = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
    double overall = static_cast<double>(eventList.size()) * repeat * 1000.0 / divisorMs(elapsed);
    fps = repeat * 1000.0 / divisorMs(elapsed);

    logSettingsLine(elapsed, overall);
    logTaskStatistics(taskList, eventList);
    ++iteration;
}

void Executor::logSettingsLine(long elapsed, double overall) {
    const Parser& p = *parser;
    std::string line;
    SORV_APPENDF(line, "Total time %ld for %d times and density is %d fps:%lf weight:(", elapsed, p.m_iTime, p.m_iDensity,
            overall);
    size_t infer = p.m_vInferModel.size();
    size_t vpp = p.m_vVppMode.size();
    for (size_t j = 0; j < infer; ++j) {
        int jj = static_cast<int>(j);
        SORV_APPENDF(line, "cpu%d=%d,gpu%d=%d,vpu%d=%d,", jj, p.m_vInferCpuWeight[j], jj, p.m_vInferGpuWeight[j], jj,
                p.m_vInferVpuWeight[j]);
    }
    for (size_t j = 0; j < vpp; ++j) {
        int jj = static_cast<int>(j);
        SORV_APPENDF(line, "vpp_eu%d=%d,vpp_sfc%d=%d,", jj, p.m_vVppEuWeight[j], jj, p.m_vVppSfcWeight[j]);
    }
    line.pop_back();
    line += ") scale:(";
    for (size_t j = 0; j < infer; ++j) {
        int jj = static_cast<int>(j);
        SORV_APPENDF(line, "cpu%d=%f,gpu%d=%f,vpu%d=%f,", jj, p.m_vInferCpuScaleScore[j], jj, p.m_vInferGpuScaleScore[j],
                jj, p.m_vInferVpuScaleScore[j]);
    }
    for (size_t j = 0; j < vpp; ++j) {
        int jj = static_cast<int>(j);
        SORV_APPENDF(line, "vpp_eu%d=%f,vpp_sfc%d=%f,", jj, p.m_vVppEuScaleScore[j], jj, p.m_vVppSfcScaleScore[j]);
    }
    line.pop_back();
    line += ")";
    SORV_LOG_STATISTIC("%s\n", line.c_str());
}

void Executor::logTaskStatistics(TaskList& taskList, EventList& eventList) {
    const Parser& p = *parser;
    const int density = p.m_iDensity;
    const size_t nInfer = p.m_vInferModel.size(), nDemux = p.m_vDemuxUrl.size(), nDecode = p.m_vDecUrl.size(),
                 nEncode = p.m_vEncUrl.size(), nVpp = p.m_vVppTag.size();
    const size_t d = density > 0 ? static_cast<size_t>(density) : 0;
    const size_t inferEnd = nInfer * d;
    const size_t decodeBegin = (nInfer + nDemux) * d, decodeEnd = decodeBegin + nDecode * d;
    const size_t vppBegin = (nInfer + nDemux + nDecode + nEncode) * d, vppEnd = vppBegin + nVpp * d;
    const bool hasDecode = nDecode > 0;
    const bool statistic = LogUtils::enabled(LOG_MASK_STATISTIC);

    double maxFps = 0.0, minFps = 1000000.0, sumFps = 0.0;
    int totCpu = 0, totGpu = 0, totVpu = 0, totMd = 0, totEu = 0, totSfc = 0, totDec = 0;
    for (size_t i = 0; i < eventList.size(); ++i) {
        long duration = eventList[i]->getDuration();
        double taskFps = p.m_iTime * 1000.0 / divisorMs(duration);
        maxFps = std::max(maxFps, taskFps);
        minFps = std::min(minFps, taskFps);
        sumFps += taskFps;

        Slot slots[4];
        std::vector<std::shared_ptr<Routine>> routines;
        const bool isInfer = i < inferEnd;
        const bool isVpp = !isInfer && (!hasDecode || (i >= vppBegin && i < vppEnd));
        const bool isDecode = !isInfer && !isVpp && i >= decodeBegin && i < decodeEnd;
        if (i < taskList.size() && taskList[i]->getRoutineSet(routines)) {
            for (auto& r : routines) {
                std::shared_ptr<Task::ExecInfo> info = taskList[i]->getExecInfo(r, true);
                int slot = -1;
                if (isInfer) {
                    switch (r->getTypes()) {
                        case DEVICE_CPU: slot = 0; break;
                        case DEVICE_GPU_GENX: slot = 1; break;
                        case DEVICE_VPU_MOVI: slot = 2; break;
                        case DEVICE_MULTI: slot = 3; break;
                        default: break;
                    }
                } else if (isVpp) {
                    int component = r->getComponentByType(r->getTypes());
                    if (component == 0 || component == 1) slot = component;
                } else if (isDecode) {
                    slot = 0;
                }
                if (slot < 0) continue;
                slots[slot].info = info;
                if (info) slots[slot].count += info->m_iFrames;
            }
        }
        const int idx = static_cast<int>(i);
        const int frames = p.m_iTime;
        if (isInfer) {
            int sum = slots[0].count + slots[1].count + slots[2].count + slots[3].count;
            if (statistic) {
                SORV_LOG_STATISTIC("Stream[%d] Inference fps:%f, duration:%ld, frame_number:%d cpu:%s, gpu:%s, vpu:%s, md:%s\n",
                                   idx, taskFps, duration, frames, bracket(slots[0], sum).c_str(),
                                   bracket(slots[1], sum).c_str(), bracket(slots[2], sum).c_str(),
                                   bracket(slots[3], sum).c_str());
            }
            totCpu += slots[0].count;
            totGpu += slots[1].count;
            totVpu += slots[2].count;
            totMd += slots[3].count;
        } else if (isVpp) {
            int sum = slots[0].count + slots[1].count;
            if (statistic) {
                SORV_LOG_STATISTIC("Stream[%d] Vpp fps:%f, duration:%ld, frame_number:%d vpp_eu:%s, vpp_sfc:%s\n", idx,
                                   taskFps, duration, frames, bracket(slots[0], sum).c_str(),
                                   bracket(slots[1], sum).c_str());
            }
            totEu += slots[0].count;
            totSfc += slots[1].count;
        } else if (isDecode) {
            if (statistic) {
                SORV_LOG_STATISTIC("Stream[%d] Decode fps:%f, duration:%ld, frame_number:%d dec:%s\n", idx, taskFps,
                                   duration, frames, bracket(slots[0], slots[0].count).c_str());
            }
            totDec += slots[0].count;
        }
    }
    if (statistic) {
        int all = totMd + totCpu + totGpu + totVpu + totEu + totSfc + totDec;
        double avg = eventList.empty() ? 0.0 : sumFps / static_cast<double>(eventList.size());
        SORV_LOG_STATISTIC(
            "Streams average_fps:%f, min_fps:%f, max_fps:%f md:%d %d%% cpu:%d %d%% gpu:%d %d%% vpu:%d %d%% vpp_eu:%d "
            "%d%% vpp_sfc:%d %d%% dec:%d%%\n",
            avg, minFps, maxFps, totMd, sharePercent(totMd, all), totCpu, sharePercent(totCpu, all), totGpu,
            sharePercent(totGpu, all), totVpu, sharePercent(totVpu, all), totEu, sharePercent(totEu, all), totSfc,
            sharePercent(totSfc, all), sharePercent(totDec, all));
    }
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
