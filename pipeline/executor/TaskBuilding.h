// Working state of one task build and the small rules every stage kind
// shares. Private to the executor's task building.
#pragma once

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Executor.h"
#include "ResourceManagerIF.h"

namespace sorv {

// Stage kinds in task-index order.
enum class StageKind { Inference = 0, Demux, Decode, Encode, Vpp, Generic, Count };

struct Executor::BuildContext {
    static_assert(static_cast<size_t>(StageKind::Count) == kStageKinds,
                  "Executor::sectionCounts has one entry per stage kind, in this order");
    TaskList& tasks;
    std::shared_ptr<Scheduler> scheduler;
    int density = 0;
    size_t sections[static_cast<int>(StageKind::Count)] = {};
    size_t base[static_cast<int>(StageKind::Count)] = {};
    // Every loaded resource manager, in the device manager's order.
    std::vector<std::shared_ptr<ResourceManagerIF>> devices;
    // GPU decoders' media handles in decode-walk order.
    std::vector<void*> decoderHandles;
    // Graph mode: the tags each stage takes its frames from, in the order
    // of the stage graph's first segment.
    std::map<int, std::vector<int>> graphInputs;

    BuildContext(TaskList& t, std::shared_ptr<Scheduler> s) : tasks(t), scheduler(std::move(s)) {}

    // The task of section j of `kind` in stream s; null (after an error)
    // when the task list does not reach that index.
    std::shared_ptr<Task> task(StageKind kind, size_t j, int s, const char* section);
    // Offers the task to the scheduler, when there is one.
    void offer(const std::shared_ptr<Task>& task);
    // Fills graphInputs from the parsed [System] graph `root` (nothing for
    // an empty root: outside graph mode or a text the executor refuses).
    void readGraph(const std::shared_ptr<TaskDependence>& root);
    // Handle of decoder s, or null.
    void* decoderHandle(int s) const {
        return s >= 0 && static_cast<size_t>(s) < decoderHandles.size() ? decoderHandles[s] : nullptr;
    }
};

// Section values: entry j of a configuration list, or `fallback` when absent.
template <class T>
T entryOr(const std::vector<T>& list, size_t j, T fallback) {
    return j < list.size() ? list[j] : fallback;
}
template <class T>
bool hasEntry(const std::vector<T>& list, size_t j) {
    return j < list.size();
}
inline std::string textEntry(const std::vector<std::string>& list, size_t j) {
    return j < list.size() ? list[j] : std::string();
}

// Thread count of a section's task: entry j of `list` when present (and,
// with `positiveOnly`, above 0), else [System] thread when above 0. Returns
// the count given to the task, 0 when none was.
inline int applyThreadCount(Task& task, const std::vector<int>& list, size_t j, int systemThread,
                            bool positiveOnly = false) {
    if (j < list.size() && (!positiveOnly || list[j] > 0)) {
        task.setAsyncThreadCount(list[j]);
        return list[j];
    }
    if (systemThread > 0) {
        task.setAsyncThreadCount(systemThread);
        return systemThread;
    }
    return 0;
}

// The codec routines (decode, encode) work with as many codec threads as
// their stage's thread count, when it is above 0.
inline void applyCodecThreads(Routine& routine, int threads) {
    if (threads > 0) routine.setConfig({{"THREADS", std::to_string(threads)}});
}

// Thread group of a section's task: entry j of `list` when present.
inline void applyThreadGroup(Task& task, const std::vector<std::string>& list, size_t j) {
    if (j < list.size()) task.setAsyncThreadGroup(list[j]);
}

// The largest of `floor` and every value of `list`.
inline int largestOf(int floor, const std::vector<int>& list) {
    int best = floor;
    for (int v : list) best = std::max(best, v);
    return best;
}

}  // namespace sorv
