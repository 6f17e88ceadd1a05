/*
 * Implements the framework task. It narrows and restores the routine lists for the device
 * pre-test, and hands weights, scale scores and configuration to the matching routines through the
 * wrapper helpers. It also wraps each execution so that a stage fed only by images turns a failed
 * execution into a failed frame. enable discards routines that only restore brings back, so backup
 * has to come first.
 */
#include "PTask.h"

#include "Connector.h"
#include "PRoutine.h"
#include "sorv_log.h"

namespace sorv {
namespace {

// A mask test, not equality: a routine whose types combine several devices matches each of them.
bool matches(Routine& routine, DeviceType type) { return (routine.getTypes() & type) != 0; }

// The component comes from the routine's whole type set, not from the type being queried.
int componentOf(Routine& routine) { return routine.getComponentByType(routine.getTypes()); }

}  // namespace

PTask::~PTask() {
    m_vSavedRoutines.clear();
    m_vSavedProgramParams.clear();
}

template <class Apply>
void PTask::forMatching(DeviceType type, bool byComponent, int component, Apply apply) {
    for (auto& r : m_vRoutines) {
        // Null entries in the list are skipped rather than dereferenced.
        if (!r || !matches(*r, type)) continue;
        if (byComponent && componentOf(*r) != component) continue;
        apply(r.get());
    }
}

void PTask::updateWeight(int weight, DeviceType type) {
    // Any other type, DEVICE_MULTI included, is silently ignored.
    if (type != DEVICE_CPU && type != DEVICE_GPU_GENX && type != DEVICE_VPU_MOVI) return;
    forMatching(type, false, 0, [weight](Routine* r) { updateRoutineWeight(r, weight); });
}

void PTask::updateWeight(int weight, DeviceType type, int component) {
    if (type != DEVICE_GPU_GENX) return;
    forMatching(type, true, component, [weight](Routine* r) { updateRoutineWeight(r, weight); });
}

void PTask::updateScaleScore(double score, DeviceType type) {
    if (type != DEVICE_CPU && type != DEVICE_GPU_GENX && type != DEVICE_VPU_MOVI) return;
    forMatching(type, false, 0, [score](Routine* r) { updateRoutineScaleScore(r, score); });
}

void PTask::updateScaleScore(double score, DeviceType type, int component) {
    if (type != DEVICE_GPU_GENX) return;
    forMatching(type, true, component, [score](Routine* r) { updateRoutineScaleScore(r, score); });
}

bool PTask::enable(DeviceType type, int component) {
    std::vector<std::shared_ptr<Routine>> routines;
    std::vector<std::shared_ptr<ProgramParam>> programs;
    // Routines and program parameters pair by index; a shorter parameter list yields nullptr, so
    // both new lists keep the same length.
    for (size_t i = 0; i < m_vRoutines.size(); ++i) {
        const auto& r = m_vRoutines[i];
        if (!r || !matches(*r, type) || componentOf(*r) != component) continue;
        routines.push_back(r);
        programs.push_back(i < m_vProgramParams.size() ? m_vProgramParams[i] : nullptr);
    }
    // With no match, both lists stay as they were, so a device without routines never empties the
    // task.
    if (routines.empty()) return false;
    m_vRoutines = std::move(routines);
    m_vProgramParams = std::move(programs);
    return true;
}

void PTask::backup() {
    // Copies of shared pointers: the saved lists share the routine objects, so the reset in
    // restore acts on the very routines that run again.
    m_vSavedRoutines = m_vRoutines;
    m_vSavedProgramParams = m_vProgramParams;
}

void PTask::restore() {
    for (auto& r : m_vSavedRoutines) {
        if (!r) continue;
        // Exact comparison: a routine whose type combines devices is not reset here.
        const int t = r->getTypes();
        if (t == DEVICE_CPU || t == DEVICE_GPU_GENX || t == DEVICE_VPU_MOVI || t == DEVICE_MULTI)
            resetInferenceRoutine(r.get());
    }
    // The saved lists are kept, so restore may be called again after another enable.
    m_vRoutines = m_vSavedRoutines;
    m_vProgramParams = m_vSavedProgramParams;
}

void PTask::updateConfig(std::map<std::string, std::string>& config, DeviceType type) {
    if (type != DEVICE_MULTI) return;
    for (auto& r : m_vRoutines) {
        if (r && matches(*r, type)) r->setConfig(config);
    }
}

int PTask::runRoutine() {
    auto* stage = dynamic_cast<Connector*>(getParam().get());
    // A stage outside the graph (the device pre-test) works on no frame.
    if (!stage || !stage->m_bConnected) return Task::runRoutine();
    // Decided once on the first connected run and cached; -1 means not yet known.
    if (m_iImageFrames < 0) {
        // Stages that take their frame by the task's frame number; the graph
        // is complete once the stages are connected.
        const bool byFrame = stage->m_eType == EP_TYPE_VPP || stage->m_eType == EP_TYPE_INFER ||
                             stage->m_eType == EP_TYPE_GENERIC;
        // For example, an inference stage fed only by images gets 1 (its frames fail one by one),
        // while a decode stage gets 0.
        m_iImageFrames = byFrame && stage->fedByImagesOnly() ? 1 : 0;
    }
    if (m_iImageFrames == 0) return Task::runRoutine();
    const int frame = getParam()->m_iFrame;
    // A frame that already failed upstream reports success without executing, so the run goes on.
    if (stage->passOnFailedFrame(frame)) return ROUTINE_STATUS_OK;
    // The count taken before execution shows whether the routine sent anything for this frame.
    const int sentBefore = stage->sentFrames();
    FrameFailure failure;
    int status;
    {
        // The scope gathers errors logged during the execution into `failure`; it closes before
        // the result is inspected.
        FrameFailure::Scope scope(&failure);
        status = Task::runRoutine();
    }
    if (status > ROUTINE_STATUS_OK || isStopped()) {
        // No frame was worked on: what went wrong belongs to the run.
        if (failure.failed() && m_spErrors) m_spErrors->note(failure.reason().c_str());
        return status;
    }
    // A clean execution with no logged failure passes its status straight through.
    if (!failure.failed() && status == ROUTINE_STATUS_OK) return status;
    SORV_LOG_WARNING("Stage %d: frame %d failed and goes on as failed: %s\n", stage->getTag(), frame,
                     failure.failed() ? failure.reason().c_str() : "its routine failed");
    // An inference stage works on groups: it always learns that the
    // execution failed, as the frames it sent meanwhile were others'.
    if (stage->sentFrames() == sentBefore || stage->m_eType == EP_TYPE_INFER)
        stage->failFrames(frame, failure.failed() ? failure.reason() : "the stage failed on it");
    // Success is reported even though the frame failed, so that the run continues with the next
    // frame.
    return ROUTINE_STATUS_OK;
}

void PTask::updateExecInfo(std::shared_ptr<Routine> routine, double ms, int frames) {
    auto* stage = dynamic_cast<Connector*>(getParam().get());
    // The connector's count overrides the argument, so an inference batch of 4 frames is recorded
    // as 4, not 1.
    Task::updateExecInfo(std::move(routine), ms, stage != nullptr ? stage->framesOfLastExecution() : frames);
}

void PTask::asyncExecute(std::shared_ptr<TaskEvent> event) {
    auto* stage = dynamic_cast<Connector*>(getParam().get());
    const bool source = stage && (stage->m_eType == EP_TYPE_DEMUX || stage->m_eType == EP_TYPE_DECODE);
    // The second argument is true only for demux and decode stages.
    ErrorRecord::Scope errors(m_spErrors.get(), source);
    LocalLogMask::Scope logs(m_spLogMask.get());
    // The base run completes its own event, so the caller's event completes only after endStream
    // has run.
    auto run = std::make_shared<TaskEvent>();
    Task::asyncExecute(run);
    const int status = run->getStatus();
    if (status == ROUTINE_STATUS_OK && !isStopped() && stage) stage->endStream();
    if (event) event->complete(status, run->getDuration());
    // Called after the event completes, so a woken executor already sees the run's result.
    if (m_fnRunEnd) m_fnRunEnd();
}

}  // namespace sorv
