// The executor interface: how the agent, the launcher and the sample
// programs run one pipeline. Callers never construct an executor; they ask
// the process-wide sorv::ExecutorManager for one and hold it through
// sorv::ExecutorIF::Ptr.
//
// Threading: `run` blocks its caller through every pass; `stop`, `addInput`
// and `getBenchmarkData` may be called from other threads while `run` is in
// progress. The executor creates no thread of its own: stages, callbacks and
// the output callback run on the task manager's threads.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ExecuteBuffer.h"

namespace sorv {

class Scheduler;

// One throughput sample of a running executor. Plain record owned by the
// caller of getBenchmarkData.
struct BenchmarkData {
    uint8_t streamIdx = 0;    // always 0
    uint64_t timeStamp = 0;   // wall-clock milliseconds since the Unix epoch
    // Stage key ("Inference_0_DEVICE_CPU", "Decode_0_DEVICE_CPU", ...) to
    // frames per second formatted "%f"; "-1.000000" while nothing was measured.
    std::map<std::string, std::string> moduleDatas;
};

class ExecutorIF {
public:
    using Ptr = std::shared_ptr<ExecutorIF>;
    // Completion callback of run: called once, last, after the executor is
    // marked finished.
    using PipelineStopCallback = std::function<void()>;

    virtual ~ExecutorIF() = default;

    // Loads the configuration, the device resources, builds task queues,
    // tasks and the stage graph and registers `callback` (may be empty) for
    // the configured output stages; `scheduler` may be empty. False (after
    // an error log naming the cause) when the configuration cannot be
    // loaded or describes nothing to run (no stage, no stream), its
    // optimizer configuration cannot be used, a stage's hook cannot be
    // loaded, the stage graph does not fit the stages, or the pipeline
    // cannot be built (a task queue whose thread the system cannot start
    // among the causes); the executor then never becomes initialised and
    // `run` and `addInput` refuse it. Call once.
    virtual bool init(std::shared_ptr<Scheduler> scheduler, OutputCallback callback) = 0;

    // Runs every timed pass (or the tuning loop) on the caller's thread and
    // reports the statistics; calls `callback` (may be empty) at the end.
    // A pass in which a task or a stage's hook failed ends the run, which
    // then returns false (after its callback). False at once, without
    // calling back, when the executor has no configuration, was never
    // initialised or has run already.
    virtual bool run(PipelineStopCallback callback) = 0;

    // Asks every task to stop; a run of several passes ends after the
    // current one. Returns once a running `run` has finished its passes and
    // summary (the completion callback may still be running then, on the
    // run's thread); clears the output callback and removes the executor
    // from the manager. A `run` started after `stop` ends without a pass
    // and still calls back. False only without configuration. Call from
    // another thread than the one inside `run`, and not from the output
    // callback (the run it waits for needs that thread).
    virtual bool stop() = 0;

    // As stop, waiting at most `waitMs` milliseconds for the run to finish
    // (a stage whose hook never returns keeps it from finishing): false
    // when it has not finished by then; the tasks stay asked to stop, the
    // run ends whenever they do (and then calls back), and the output
    // callback and the manager's entry stay until a later stop returns
    // true. Input is refused from the call on.
    virtual bool stopWithin(int waitMs) { (void)waitMs; return stop(); }

    // Sends `buffers` as frame `frame` to the image input tagged `inputId`
    // (-1: every image input). Waits while the pipeline is not built (before
    // `init` has finished, between passes); false at once once `init` has
    // failed, after `stop`, once `run` has finished, and when the
    // configuration has no image input. True also when no image input
    // matched `inputId`.
    //
    // Frames are numbered over the whole run: each pass takes the next
    // [System] time frames through its image inputs (frames 0 to time - 1
    // the first, time to 2 time - 1 the second, ...), and the output
    // callback is given the same numbers. A frame of a later pass is kept
    // (with its buffers) until that pass begins; a frame past the last pass
    // (see inputFrames), or of a pass that is over, is refused (false). An
    // end of stream ("eos") ends the pass it falls in, and every pass after
    // it, at its frame.
    virtual bool addInput(int frame, BufferMap& buffers, int inputId) = 0;

    // Frames the run takes through its image inputs, every pass together
    // ([System] iter_num passes of [System] time frames), once `init` has
    // succeeded; -1 when that is not known in advance (a tuning run, whose
    // passes the optimizer counts) or before `init`. Thread-safe.
    virtual int inputFrames() const { return -1; }

    // A new record sampled now while the executor is built; between passes
    // and once its run has ended, a copy of the record sampled as its last
    // pass ended (so a run shorter than a caller's sampling period is still
    // measured); empty before the first pass has ended.
    virtual std::unique_ptr<BenchmarkData> getBenchmarkData() = 0;

    // The first error logged on the run's threads (its stages and hooks, and
    // the run loop) before any stop was asked for; empty while there is
    // none. Once set it stays. Thread-safe; may be called from the output
    // callback and the completion callback.
    virtual std::string firstError() const = 0;

    // With `on`, the first such error ends the run the way a failed task
    // does: every stage is stopped, the pass ends, `run` returns false and
    // no output made after the error reaches the output callback. For
    // callers that must not take output made after an error (the agent); by
    // default a run ends at the end of the pass. Call before `run`.
    // An error of a stream's input (a demux or decode stage) ends that
    // stream instead: the stages behind finish and put out the pictures it
    // made before, and the run ends with the error as its first.
    // Whatever `on`, an error a stage fed by image inputs only logs while it
    // works on one frame fails that frame alone: the frame reaches the output
    // callback as a failed frame (ExecuteBuffer.h's frameFailure: no other
    // buffer, the reason as text), in its place among the others, and the
    // run goes on; such errors are not the run's (firstError).
    virtual void setStopAtFirstError(bool on) = 0;

    // Makes `check` judge the pictures of the run's decoders, when their
    // size becomes known and whenever it changes: asked with a decoder (an
    // opaque key) and the pixels of every picture it holds at once (0 once
    // it ends), it answers the empty text or why not (wexl.h's
    // ErrorRecord::PictureCheck). A refusal ends that decoder's stream with
    // an error naming the reason, the run's first error then. Thread-safe;
    // must neither block nor log an error. Call before `run`. By default
    // pictures are not judged.
    using PictureCheck = std::function<std::string(const void* decoder, int64_t pixels)>;
    virtual void setPictureCheck(PictureCheck check) { (void)check; }

    // The executor's own steps, public for the interface's sake; only the
    // executor calls them from init and run.
    virtual void loadResource() = 0;
    virtual void UnloadResource() = 0;
    virtual void configResource() = 0;
    virtual std::shared_ptr<Scheduler> configPSO() = 0;
};

// Process-wide factory of executors; keeps weak references only.
class ExecutorManager {
public:
    virtual ~ExecutorManager();

    // The one manager of the process; never null, never destroyed.
    static ExecutorManager* getExecutorManager();

    // A new executor for `config` ({"Type": "Cmd", "Cmd": ...},
    // {"Type": "ConfigFile", "ConfigFile": path}, ...). Never an executor
    // made before, also for an equal map. Thread-safe.
    virtual ExecutorIF::Ptr getExecutor(std::map<std::string, std::string>& config);

    // Drops `executor` and every expired entry from the registry; an empty
    // pointer is logged as an error. Thread-safe.
    virtual void removeExecutor(ExecutorIF::Ptr executor);

    // Number of registry entries, expired ones included.
    size_t registered();

private:
    ExecutorManager() = default;
    std::vector<std::weak_ptr<ExecutorIF>> m_vExecutors;
    std::mutex m_mutex;
};

}  // namespace sorv
