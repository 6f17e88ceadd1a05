// The framework's task: a libsorv_tm Task that the device pre-test can
// narrow to one device's routines and restore, and that hands measured
// weights and scale scores to its routines. Made default-constructed by
// task-queue creation, always held by shared pointer. No operation takes a
// lock: the executor calls them only while the task is not queued.
//
// A run that ends at the repeat count leaves the stream unfinished; the task
// then ends its stage's stream itself (see asyncExecute).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Task.h"
#include "type.h"
#include "wexl.h"

namespace sorv {

class PTask : public Task {
public:
    PTask() = default;
    ~PTask() override;

    // For type exactly DEVICE_CPU, DEVICE_GPU_GENX or DEVICE_VPU_MOVI: every
    // routine whose getTypes() shares a bit with type gets the weight (the
    // wrappers' updateWeight). Other values change nothing.
    void updateWeight(int weight, DeviceType type);
    // For type exactly DEVICE_GPU_GENX: the matching routines whose
    // component (getComponentByType of their own type) is `component`.
    void updateWeight(int weight, DeviceType type, int component);
    // As the two updateWeight forms, with the scale score.
    void updateScaleScore(double score, DeviceType type);
    void updateScaleScore(double score, DeviceType type, int component);
    // Keeps only the routines (with their program parameters, in order)
    // that match `type` and have `component`; true when any was kept, else
    // both lists stay as they were and the result is false.
    bool enable(DeviceType type, int component);
    // Saves copies of the routine and program-parameter lists.
    void backup();
    // Resets every saved inference routine (getTypes() 1, 2, 4 or 16), then
    // the lists become copies of the saved ones (which stay saved).
    void restore();
    // For DEVICE_MULTI only: every routine that matches gets setConfig with
    // a copy of `config`.
    void updateConfig(std::map<std::string, std::string>& config, DeviceType type);
    // One run as the base task does it. When the run ended normally at the
    // repeat count (not at the end of the stream, not stopped), the stage's
    // connector ends its stream (Connector::endStream) before the event
    // completes: the stages behind may need more of it than the repeat count
    // (a decoder more packets than pictures when the stream has B-frames,
    // an inference stage whole groups) and would otherwise wait for frames
    // that no run will send. After the event, the run-end notice is called.
    void asyncExecute(std::shared_ptr<TaskEvent> event) override;
    // One execution. A stage fed by image inputs only (Connector::
    // fedByImagesOnly) works on each frame with the errors it logs noted as
    // that frame's failure: the frame then goes on as failed (its result
    // says why) and the run goes on; a frame that failed before is passed
    // on without an execution. Other stages' errors are the run's.
    int runRoutine() override;
    // Records an execution with the frames the stage says it handled
    // (Connector::framesOfLastExecution: an inference stage's batch holds
    // several), so that the records count frames, not executions.
    void updateExecInfo(std::shared_ptr<Routine> routine, double ms, int frames) override;
    // Called on the queue's thread at the end of every run, after its event
    // has completed, so that the executor can sleep until a run ends
    // instead of polling the events. Set while the task is not queued.
    void setRunEndNotice(std::function<void()> notice) { m_fnRunEnd = std::move(notice); }
    // Errors logged on the queue's thread during a run are noted in
    // `record` (may be empty). Set while the task is not queued.
    void setErrorRecord(std::shared_ptr<ErrorRecord> record) { m_spErrors = std::move(record); }
    // Lines logged on the queue's thread during a run follow `mask` (the
    // pipeline's; empty: the thread's own). Set while the task is not queued.
    void setLogMask(std::shared_ptr<const LocalLogMask> mask) { m_spLogMask = std::move(mask); }

private:
    template <class Apply>
    void forMatching(DeviceType type, bool byComponent, int component, Apply apply);

    std::vector<std::shared_ptr<Routine>> m_vSavedRoutines;
    std::vector<std::shared_ptr<ProgramParam>> m_vSavedProgramParams;
    std::function<void()> m_fnRunEnd;
    std::shared_ptr<ErrorRecord> m_spErrors;
    std::shared_ptr<const LocalLogMask> m_spLogMask;
    int m_iImageFrames = -1;  // whether the stage's frames fail one by one; -1: not known yet
};

}  // namespace sorv
