// Pre-test of devices: each inference section measured on each device alone;
// the time per frame becomes the device's weight.
#include <map>

#include "Executor.h"
#include "PTask.h"
#include "sorv_log.h"

namespace sorv {

namespace {

// One row of the pre-test's device table: the device type to enable, member pointers to that
// device's per-section weight vector and its "already scored" flag in the parser's store, and the
// name used in log lines. The member pointers let one loop body read and write whichever device's
// fields the row names, as in p.*(dev.weights).
struct TestedDevice {
    DeviceType type;
    std::vector<int> ParserStore::*weights;
    bool ParserStore::*scored;
    const char* name;
};

// Each inference section is measured on the devices in this order: CPU, then GPU, then VPU.
const TestedDevice kTested[] = {
    {DEVICE_CPU, &ParserStore::m_vInferCpuWeight, &ParserStore::m_bCpuScored,
     "CPU"},
    {DEVICE_GPU_GENX, &ParserStore::m_vInferGpuWeight, &ParserStore::m_bGpuScored,
     "GPU"},
    {DEVICE_VPU_MOVI, &ParserStore::m_vInferVpuWeight, &ParserStore::m_bVpuScored,
     "VPU"},
};

}  // namespace

// Turns a measured frame rate into milliseconds per frame, truncated, and never less than 1. For
// example, 30 fps gives 1000/30 = 33.3, so 33; 2000 fps gives 0.5, which truncates to 0 and
// becomes 1; and 0 fps (nothing measured) gives 1.
int preTestWeight(double framesPerSecond) {
    if (framesPerSecond == 0.0) return 1;
    int weight = static_cast<int>(1000.0 / framesPerSecond);
    return weight == 0 ? 1 : weight;
}

void Executor::preTest(TaskList& taskList, QueueList& queueList, EventList& eventList) {
    if (!parser) return;
    Parser& p = *parser;
    SORV_LOG_STATISTIC("==================================== PreTest ==========================================\n");
    // A non-negative buffer-sharing setting skips all measuring, so the configured weights stay as
    // they are.
    if (p.m_iBufferSharing >= 0) {
        SORV_LOG_INFO("BufferSharing Skip preTest");
        return;
    }
    setConnected(false);
    const size_t sections = p.m_vInferModel.size();
    // Keyed by routine device type. It is filled from each measuring run, and an entry is
    // overwritten when a later run reports the same type.
    std::map<int, std::shared_ptr<Task::ExecInfo>> records;
    // One index j addresses the task, its queue and its event, so the loop stops at the shortest
    // of the three lists or at the section count.
    for (size_t j = 0; j < sections && j < taskList.size() && j < queueList.size() && j < eventList.size(); ++j) {
        auto* task = dynamic_cast<PTask*>(taskList[j].get());
        if (task == nullptr) continue;
        // The task's state is saved once per section and restored after each device's run, so each
        // device starts from the same configuration.
        task->backup();
        // The measuring runs advance the stage's frame counter; the timed
        // passes must start from the frame the stage was built at.
        std::shared_ptr<ExecuteParam> stage = task->getParam();
        const int firstFrame = stage ? stage->m_iFrame : 0;
        for (const TestedDevice& dev : kTested) {
            // A device whose flag already says it was scored keeps the weights it has.
            if (p.*(dev.scored)) continue;
            {
                // getBenchmarkData walks the tasks' routine lists under the
                // state lock (an agent asks for it at any time): they change
                // only under it.
                std::lock_guard<std::recursive_mutex> state(m_mtxState);
                if (!task->enable(dev.type, 0)) continue;
            }
            SORV_LOG_STATISTIC("==================================== PreTest %s ==========================================\n",
                               dev.name);
            // The measuring run repeats m_iStatRatio times; m_iTime is set back after it.
            task->setRepeatCount(p.m_iStatRatio);
            // The event is reset before the task is pushed, so wait() returns for this run's
            // completion.
            eventList[j]->reset();
            queueList[j]->pushTask(taskList[j], eventList[j]);
            eventList[j]->wait();
            task->syncExecute();
            std::vector<std::shared_ptr<Routine>> routines;
            if (task->getRoutineSet(routines)) {
                for (auto& r : routines) records[r->getTypes()] = task->getExecInfo(r, true);
            }
            auto found = records.find(dev.type);
            double measured = found != records.end() && found->second ? found->second->m_dAvgFps : 0.0;
            std::vector<int>& weights = p.*(dev.weights);
            while (weights.size() <= j) weights.push_back(1);
            weights[j] = preTestWeight(measured);
            task->updateWeight(weights[j], dev.type);
            task->setRepeatCount(p.m_iTime);
            {
                std::lock_guard<std::recursive_mutex> state(m_mtxState);
                task->restore();
            }
            if (stage) stage->m_iFrame = firstFrame;
            // A negative density counts as 0, so no other copies are updated.
            const size_t density = p.m_iDensity > 0 ? static_cast<size_t>(p.m_iDensity) : 0;
            // Copies the weight to the same section in every stream: k = j, j+sections,
            // j+2·sections, and so on. For example, with sections=2, density=3 and j=1, tasks 1, 3
            // and 5 are updated.
            for (size_t k = j; k < sections * density && k < taskList.size(); k += sections) {
                if (auto* other = dynamic_cast<PTask*>(taskList[k].get())) other->updateWeight(weights[j], dev.type);
            }
            SORV_LOG_STATISTIC("Update %s duration: %d\n", dev.name, weights[j]);
        }
    }
    setConnected(true);
}

}  // namespace sorv
