// sorv::Executor, the one implementation of sorv::ExecutorIF: turns a parsed
// pipeline configuration into task queues, tasks, routines, stage objects
// and a stage graph, runs timed passes (or a tuning loop under the parameter
// optimizer) and reports statistics and benchmark data.
//
// Task index: `tasks`, `events` and `queues` are index-aligned; tasks are
// grouped by kind (inference, demux, decode, encode, VPP, generic), then by
// stream, then by section: the task of section j of a kind in stream s has
// index base(kind) + s * sections(kind) + j.
//
// Threading: `run` runs on its caller's thread; `stop`, `addInput` and
// `getBenchmarkData` may come from other threads. `m_mtxState` guards the
// task, queue, event and connector lists, the output callback and the output
// tags against the rebuilds of `run`; `initMutex` guards `initialised` and the
// refusal flags, `runMutex` guards `finished`. The stage objects' own frame
// path never takes `m_mtxState` except for the forwarder's read of the output
// callback, and no thread holds it while a frame is pushed.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "BranchJoin.h"
#include "Connector.h"
#include "ExecutorManagerIF.h"
#include "InferenceResMapIF.h"
#include "Parser.h"
#include "ParamOptimizerIF.h"
#include "Scheduler.h"
#include "StageGraph.h"
#include "Task.h"
#include "TaskEvent.h"
#include "TaskManagerIF.h"
#include "wexl.h"

namespace sorv {

class ResourceManagerIF;
class TaskDependence;

// `text` with every "{d}" replaced by `number` in decimal.
std::string filterGetParam(std::string text, int number);

// Pre-test weight of a device measured at `framesPerSecond`: whole
// milliseconds per frame, at least 1 (1 also when nothing was measured).
int preTestWeight(double framesPerSecond);

class Executor : public ExecutorIF, public std::enable_shared_from_this<Executor> {
public:
    using TaskList = std::vector<std::shared_ptr<Task>>;
    using QueueList = std::vector<std::shared_ptr<TaskQueueIF>>;
    using EventList = std::vector<std::shared_ptr<TaskEvent>>;
    using ConnectorMap = std::map<int, std::vector<Connector*>>;

    // `config` goes to sorv::Parser::getParser; an unknown "Type" leaves the
    // executor without configuration store (every operation then refuses).
    explicit Executor(std::map<std::string, std::string>& config);
    ~Executor() override;

    bool init(std::shared_ptr<Scheduler> scheduler, OutputCallback callback) override;
    bool run(PipelineStopCallback callback) override;
    bool stop() override;
    bool stopWithin(int waitMs) override;
    bool addInput(int frame, BufferMap& buffers, int inputId) override;
    int inputFrames() const override { return m_iRunFrames.load(); }
    std::unique_ptr<BenchmarkData> getBenchmarkData() override;
    std::string firstError() const override { return m_spErrors->first(); }
    void setStopAtFirstError(bool on) override { m_bStopAtFirstError.store(on); }
    void setPictureCheck(PictureCheck check) override { m_spErrors->setPictureCheck(std::move(check)); }
    void loadResource() override;
    void UnloadResource() override;
    void configResource() override;
    std::shared_ptr<Scheduler> configPSO() override;

    // ---- Building steps (also used by tests on a loaded store) ----

    // Appends one task, event and named queue per stage section and stream,
    // in task-index order. Nothing for a density below 1. False (after an
    // error naming the queue) when the task manager gives no queue.
    bool initTaskQueue(TaskList& tasks, QueueList& queues, EventList& events, std::shared_ptr<Scheduler> scheduler);
    // Builds routines, program parameters and stage objects into `tasks`;
    // registers connectors and image inputs. False (after an error naming
    // the section) when a routine cannot be made, an inference section gets
    // no routine, or `tasks` lacks an index the configuration needs.
    bool initTask(TaskList& tasks, std::shared_ptr<Scheduler> scheduler);
    // Gives every routine of `tasks` the pipeline's [System] cpu_affinity
    // (the device-manager configuration's "CPUAffinity") as the affinity its
    // resource manager places its work by, when the pipeline gives one.
    void placeByOwnAffinity(TaskList& tasks);
    // Wires the connectors by [System] graph and registers the output
    // forwarder (once per connector) on the output stages. The graph is
    // known sound (init asks cfg::stageGraphFault before building); false
    // (after an error) when it cannot be read or asks for too many
    // connections.
    bool initGraph();
    // Graph-mode switch of every connector.
    void setConnected(bool connected);
    // One timed pass over every task; sets `fps` from the frames the stages
    // finished, logs the statistics and notes whether a task or a hook
    // failed.
    void execute(TaskList& tasks, QueueList& queues, EventList& events, std::shared_ptr<Scheduler> scheduler);
    // Releases queues, then tasks from the graph's ends back to its
    // sources, then events.
    void resetTaskQueue(TaskList& tasks, QueueList& queues, EventList& events, std::shared_ptr<Scheduler> scheduler);
    // Measures each inference section on each device alone and stores the
    // time per frame as the device's weight.
    void preTest(TaskList& tasks, QueueList& queues, EventList& events);

    // ---- Read access for callers that inspect a built executor ----
    Parser* store() { return parser.get(); }
    TaskList& taskList() { return tasks; }
    QueueList& queueList() { return queues; }
    EventList& eventList() { return events; }
    ConnectorMap& connectorMap() { return connectors; }
    std::vector<int>& outputTagList() { return outputTags; }
    double lastFps() const { return fps; }
    int passCount() const { return iteration; }
    const InferenceResMapIF::LoadedNetworks& loadedNetworkMap() const { return loadedNetworks; }

protected:
    // Makes the optimizer the optimizer configuration asks for; tests
    // substitute a recording one.
    virtual std::shared_ptr<ParamOptimizerIF> makeOptimizer(OptParam<double>& param);

private:
    struct BuildContext;

    // End-of-text hook of the configuration load: the optimizer. A
    // configuration it cannot use is left in m_strConfigError.
    void onConfigLoaded();
    // Sections of each stage kind in task-index order: [Inference],
    // [Demux], [Decode], [Encode], [Vpp], [Generic].
    static constexpr size_t kStageKinds = 6;
    std::array<size_t, kStageKinds> sectionCounts() const;
    // True when the configuration has a stage section of some kind.
    bool hasStages() const;
    // initTaskQueue + initTask + initGraph under the state lock, then marks
    // the executor initialised. False when a step failed.
    bool build(std::shared_ptr<Scheduler> scheduler);
    // Clean-up step of the run loop: not initialised, resources released,
    // tasks torn down, store reset.
    void cleanUp();
    // Marks the executor unusable for addInput (failed, stopped or done)
    // and wakes its waiters.
    void refuseInput();
    void setInitialised(bool value);
    // Marks the executor not initialised and waits (holding no lock) until
    // every addInput that is sending to the image inputs has returned,
    // stopping the connectors first if one is; the image inputs' neighbour
    // lists may then change.
    void awaitInputs();
    // With m_mtxState held and the executor initialised: the image-input
    // connectors `inputId` names (-1: all), counted as sending until
    // sendDone; false when the configuration has no image input.
    bool takeInputTargets(int inputId, std::vector<Connector*>& targets);
    void sendDone();
    // Before the tasks of a pass are built (m_mtxState held): the pass
    // begins at the run's frame `first`; the inputs kept for it become due.
    void beginInputPass(int first);
    // Once the tasks of a pass run: hands the due inputs to the image
    // inputs, in frame order.
    void sendDueInputs();
    // Forgets every input kept for a later pass (the run is over).
    void dropKeptInputs();
    bool stopRequested() const { return m_bStopRequested.load(); }
    // Which device types (bits of DeviceType) the configuration needs.
    int neededDevices();
    // The output forwarder registered on output connector `output`.
    OutputCallback forwarder(Connector* output);
    // In a graph fed by image inputs only, joins each stream's outputs with
    // its branch ends (BranchJoin.h). Call with m_mtxState held.
    void joinBranchEnds(const std::vector<Connector*>& outputs);
    // Wires the dependencies of `node`, recursively; false once `budget`
    // dependency visits are used up.
    bool addOutput(std::shared_ptr<TaskDependence> node, std::vector<Connector*>& forwarded, size_t& budget);
    void registerForwarder(Connector* connector, std::vector<Connector*>& forwarded);
    // [System] graph parsed (TaskDependence::parseStrict), once per text:
    // the task building and the wiring both read it, and a refused
    // expression is logged once. Empty, with `why` saying what is wrong,
    // when the text is refused. Call with m_mtxState held.
    std::shared_ptr<TaskDependence> parsedGraph(std::string& why);

    // Per-kind task building (one file each).
    bool buildDemuxTasks(BuildContext& ctx);
    bool buildDecodeTasks(BuildContext& ctx);
    bool buildEncodeTasks(BuildContext& ctx);
    void buildImageInputs();
    bool buildVppTasks(BuildContext& ctx);
    bool buildGenericTasks(BuildContext& ctx);
    bool buildInferenceTasks(BuildContext& ctx);
    // Whether the configuration asks this pipeline's inference stages on
    // `type` to share loaded networks ([System] cpu_share_net ...).
    bool sharesNetworks(DeviceType type) const;
    // Shared rules of task building.
    std::map<std::string, std::string> callbackConfig(const PyObjectHookList& getObject, const PyHookList* pre,
                                                      const PyHookList& post, int section, int stream);
    void registerConnector(int tag, Connector* connector);
    // The name under which the first output of the stage with `tag` reaches
    // the stages behind it, when the configuration tells it: "<tag>-output0"
    // for a scaling stage, "<tag>-dec_output_<w>x<h>" for a decoder whose
    // first output has its size configured; empty otherwise.
    std::string firstOutputName(int tag) const;
    // The input a scaling or inference stage (section j, `pre` its
    // pre-processing hooks) takes by default: the first output of the first
    // stage before it that has a name for it; empty with a pre-processing
    // hook, without a tag or outside graph mode.
    std::string defaultInputName(const BuildContext& ctx, int tag, const PyHookList& pre, size_t j) const;

    // Statistics of one timed pass; `frames` holds what each task finished.
    void logSettingsLine(long elapsed, int frames, double overall);
    void logTaskStatistics(TaskList& tasks, EventList& events, const std::vector<int>& frames);
    // `count` per second over `ms` milliseconds (0 ms counts as 1).
    static double perSecond(double count, long ms);
    // Frames the task's stage finished in this pass: the frames it sent in
    // graph mode, else the executions of its routines that handled a frame.
    int finishedFrames(Task& task);
    // "task of [Kind] section j in stream s" for the task at `index`.
    std::string taskName(size_t index);
    // Waits until every event of the pass has completed, woken by the
    // tasks' run-end notices; stops every connector once a task has failed.
    // The index of the first failed task, or -1.
    int waitForPass(EventList& events);
    // Whether a stage's hook has recorded a failure (each one logged with
    // its stage); `building` words the message for a build.
    bool hooksFailed(bool building);
    // Whether the stage of the task at `index` has sent its end of stream
    // in graph mode (the stages behind it then end by themselves).
    bool endedItsStream(size_t index);
    // Stops every connector: blocked reads return, the stages end.
    void stopConnectors();
    // Stops every task and every connector.
    void stopTasks();
    // Appends the per-instance defaults of weights and scale scores.
    void completeScoreLists();

    std::shared_ptr<Parser> parser;
    std::shared_ptr<Parser> optimizerParser;
    std::shared_ptr<Scheduler> scheduler;
    TaskList tasks;
    EventList events;
    QueueList queues;
    ConnectorMap connectors;
    int iteration = 0;
    double fps = 0.0;
    std::vector<int> outputTags;
    OutputCallback outputCallback;
    std::shared_ptr<ParamOptimizerIF> optimizer;
    std::mutex runMutex;
    std::condition_variable runDone;
    std::mutex initMutex;
    std::condition_variable initDone;
    bool finished = true;
    bool initialised = false;
    std::vector<std::unique_ptr<Connector>> imageInputConnectors;
    InferenceResMapIF::LoadedNetworks loadedNetworks;
    // The name under which this executor's inference routines share loaded
    // networks (routine config "ShareNetworkGroup"): unique in the process.
    const std::string m_strShareGroup;

    // Guards tasks, events, queues, connectors, image inputs, outputTags and
    // outputCallback against the rebuilds of run. Never held while a frame
    // is sent: a push may wait for room, and the forwarder needs the lock.
    std::recursive_mutex m_mtxState;
    // The record sampled as the last pass ended (getBenchmarkData).
    std::mutex m_mtxLastBenchmark;
    std::unique_ptr<BenchmarkData> m_upLastBenchmark;
    // addInput calls sending to the image inputs outside the state lock.
    struct InputSends {
        std::mutex mutex;
        std::condition_variable done;
        int sending = 0;
    };
    InputSends m_inputs;
    // Guarded by initMutex: addInput gives up instead of waiting.
    bool m_bInputRefused = false;
    // Image inputs over several passes. The stages of every pass read their
    // frames from 0 ([System] time of them); the run's frame n is frame
    // n - m_iPassFirst of the current pass. Inputs of later passes are kept
    // here (their buffers with them) until their pass begins, then sent
    // once its tasks run. Guarded by m_mtxState.
    struct KeptInput {
        int frame;  // the run's number
        BufferMap buffers;
        int inputId;
    };
    int m_iPassFrames = 0;  // [System] time as init loaded it; 0 without image inputs
    int m_iPassFirst = 0;
    std::vector<KeptInput> m_vKeptInputs;
    std::vector<KeptInput> m_vDueInputs;
    int m_iInputEnd = -1;  // the frame of an end of stream sent, or -1
    std::atomic<int> m_iRunFrames{-1};  // inputFrames
    std::atomic<bool> m_bStopRequested{false};
    // Why the loaded configuration cannot run (set during init's load).
    std::string m_strConfigError;
    // What parsedGraph read last (guarded by m_mtxState).
    cfg::GraphParse m_graphParse;
    // Output connector -> the join of its stream's branch ends (guarded by
    // m_mtxState); none outside image-fed graphs with branch ends.
    std::map<Connector*, std::shared_ptr<BranchJoin>> m_mapJoins;
    // The last pass had a failed task or hook (not counting a stop).
    bool m_bPassFailed = false;
    // Counts the ended runs of the tasks (every task gets a notice that
    // counts here), so that waitForPass sleeps until a run ends.
    struct RunEnds {
        std::mutex mutex;
        std::condition_variable cond;
        unsigned long count = 0;
    };
    std::shared_ptr<RunEnds> m_spRunEnds = std::make_shared<RunEnds>();
    // The run's first error (see firstError); its tasks and the run loop
    // note their errors in it. With m_bStopAtFirstError, the first one stops
    // the connectors and fails the pass (m_bErrorStop).
    void onFirstError();
    std::atomic<bool> m_bStopAtFirstError{false};
    std::atomic<bool> m_bErrorStop{false};
    std::shared_ptr<ErrorRecord> m_spErrors =
        std::make_shared<ErrorRecord>([this](const std::string&) { onFirstError(); });
    // The pipeline's [System] log mask: in force on the threads while they
    // work for this executor (its run, its tasks' runs, init from the
    // configuration of resources on, stop, addInput), from configResource
    // on; the process's mask stays the process's.
    std::shared_ptr<LocalLogMask> m_spLogMask = std::make_shared<LocalLogMask>();
    std::atomic<bool> m_bLogMaskSet{false};
    // The pipeline's mask once configResource has set it, else null.
    const LocalLogMask* logMaskInForce() const { return m_bLogMaskSet.load() ? m_spLogMask.get() : nullptr; }
    std::atomic<bool> m_bRunStarted{false};
};

}  // namespace sorv
