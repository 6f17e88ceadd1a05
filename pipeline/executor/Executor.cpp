// Executor lifecycle: construction, init with the optimizer hook, addInput,
// stop and the shared build and clean-up steps of the run loop.
#include "Executor.h"

#include <sys/times.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "ConfigValues.h"
#include "PipeInput.h"
#include "sorv_log.h"

namespace sorv {

std::string filterGetParam(std::string text, int number) {
    char digits[16];
    std::snprintf(digits, sizeof(digits), "%d", number);
    const std::string marker = "{d}";
    for (size_t at = text.find(marker); at != std::string::npos; at = text.find(marker)) {
        text.replace(at, marker.size(), digits);
    }
    return text;
}

namespace {

std::string newShareGroup() {
    static std::atomic<unsigned long> made{0};
    return "executor-" + std::to_string(++made);
}

// Why the configuration's streams cannot each read their input: a pipe is
// read once, by one reader, so streams that each opened it would split its
// bytes between them. Empty when they can.
std::string pipeDensityFault(const Parser& p) {
    if (p.m_iDensity <= 1) return "";
    const std::string streams = std::to_string(p.m_iDensity);
    for (const auto& section : {std::make_pair("[Decode]", &p.m_vDecUrl), std::make_pair("[Demux]", &p.m_vDemuxUrl)}) {
        for (const std::string& url : *section.second) {
            const std::string kind = pipeKindOf(url);
            if (kind.empty()) continue;
            return "[System] density is " + streams + ", but " + section.first + " url " + url + " is " + kind +
                   ", which one stream alone can read: a pipe is read once, and " + streams +
                   " streams would each get a part of its bytes; run one stream ([System] density 1, the launcher's "
                   "-density 1), or give each stream an input of its own";
        }
    }
    return "";
}

}  // namespace

Executor::Executor(std::map<std::string, std::string>& config)
    : parser(Parser::getParser(config)), m_strShareGroup(newShareGroup()) {
    struct tms ticks;
    std::srand(static_cast<unsigned>(times(&ticks)));
}

Executor::~Executor() {
    // A task that outlives the executor notes nothing more (the record's
    // callback reaches the executor).
    m_spErrors->close();
}

std::shared_ptr<ParamOptimizerIF> Executor::makeOptimizer(OptParam<double>& param) {
    return ParamOptimizerIF::getParamOptimizer(param);
}

void Executor::onConfigLoaded() {
    // Runs inside the store's load; a failure here fails init, which looks
    // at m_strConfigError once the load has returned.
    if (parser->m_strOptimizerCfg.empty()) return;
    const std::string& path = parser->m_strOptimizerCfg;
    std::map<std::string, std::string> cfg{{"Type", "OptimizerConfigFile"}, {"OptimizerConfigFile", path}};
    optimizerParser = Parser::getParser(cfg);
    if (!optimizerParser || !optimizerParser->load(nullptr)) {
        m_strConfigError = "the optimizer configuration " + path + " ([System] optimizer_cfg) could not be read";
        return;
    }
    const Parser& o = *optimizerParser;
    OptParam<double> param;
    param.m_fnTarget = [this]() -> const double& { return fps; };
    if (o.m_strOptimizerName == "PSO") {
        param.m_iAlgorithm = 1;
        param.m_iMaxIter = o.m_iPsoIterNum;
        param.m_iPopSize = o.m_iPsoSwarmNum;
        param.m_dCoef1 = o.m_dPsoUpdateWeight;
        param.m_dCoef2 = o.m_dPsoUpdateCp;
        param.m_dCoef3 = o.m_dPsoUpdateCg;
        parser->m_iPsoSwarmNum = o.m_iPsoSwarmNum;
        parser->m_iPsoIterNum = o.m_iPsoIterNum;
        parser->m_dPsoUpdateWeight = o.m_dPsoUpdateWeight;
        parser->m_dPsoUpdateCp = o.m_dPsoUpdateCp;
        parser->m_dPsoUpdateCg = o.m_dPsoUpdateCg;
        parser->m_dPsoScaleMin = o.m_dPsoScaleMin;
        parser->m_dPsoScaleMax = o.m_dPsoScaleMax;
        parser->m_dPsoUpdateMin = o.m_dPsoUpdateMin;
        parser->m_dPsoUpdateMax = o.m_dPsoUpdateMax;
    } else if (o.m_strOptimizerName == "GA") {
        param.m_iAlgorithm = 2;
        param.m_iMaxIter = o.m_iGaIterNum;
        param.m_iPopSize = o.m_iGaPopSize;
        param.m_dCoef1 = o.m_dGaCrossoverCoef;
        param.m_dCoef2 = o.m_dGaMutationCoef;
    } else if (o.m_strOptimizerName == "DE") {
        param.m_iAlgorithm = 3;
        param.m_iMaxIter = o.m_iGaIterNum;
        param.m_iPopSize = o.m_iGaPopSize;
    } else {
        SORV_LOG_ERROR("No support for the algorithm %s", o.m_strOptimizerName.c_str());
        m_strConfigError = "the optimizer configuration " + path + " names the algorithm \"" +
                           o.m_strOptimizerName + "\"; [System] optimizer must be PSO, GA or DE";
        return;
    }
    optimizer = makeOptimizer(param);
    if (!optimizer) {
        m_strConfigError = "no optimizer could be made from " + path;
        return;
    }
    parser->m_wpOptimizer = optimizer;
}

std::array<size_t, Executor::kStageKinds> Executor::sectionCounts() const {
    const Parser& p = *parser;
    return {p.m_vInferModel.size(), p.m_vDemuxUrl.size(), p.m_vDecUrl.size(),
            p.m_vEncUrl.size(),     p.m_vVppMode.size(),   p.m_vGenericTag.size()};
}

bool Executor::hasStages() const {
    const std::array<size_t, kStageKinds> counts = sectionCounts();
    return std::any_of(counts.begin(), counts.end(), [](size_t n) { return n > 0; });
}

bool Executor::init(std::shared_ptr<Scheduler> sched, OutputCallback callback) {
    if (!parser) return false;
    {
        std::lock_guard<std::mutex> lock(initMutex);
        if (initialised || m_bRunStarted.load()) {
            SORV_LOG_ERROR("init: the executor is initialised already\n");
            return false;
        }
    }
    m_strConfigError.clear();
    if (!parser->load([this]() { onConfigLoaded(); })) {
        SORV_LOG_ERROR("init: the pipeline configuration could not be loaded\n");
        refuseInput();
        return false;
    }
    if (m_strConfigError.empty() && !hasStages()) {
        m_strConfigError = "the configuration describes no stage (no [Inference], [Demux], [Decode], [Encode], [Vpp] "
                           "or [Generic] section): there is nothing to run";
    }
    if (m_strConfigError.empty() && !cfg::timeAllowed(parser->m_iTime)) {
        m_strConfigError = cfg::timeFault(parser->m_iTime);
    }
    if (m_strConfigError.empty() && !cfg::densityAllowed(parser->m_iDensity)) {
        m_strConfigError = cfg::densityFault(parser->m_iDensity);
    }
    if (m_strConfigError.empty() && !cfg::imageDensityAllowed(parser->m_iDensity, parser->m_vImageInputTag.size())) {
        m_strConfigError = cfg::imageDensityFault(parser->m_iDensity);
    }
    if (m_strConfigError.empty()) m_strConfigError = pipeDensityFault(*parser);
    if (m_strConfigError.empty()) {
        // The configuration readers refuse such a graph already; a store
        // loaded otherwise is held to the same rule.
        std::lock_guard<std::recursive_mutex> lock(m_mtxState);
        m_strConfigError = cfg::stageGraphRefusal(*parser, m_graphParse);
    }
    if (m_strConfigError.empty() && optimizer) {
        // A tuning run without a parameter to tune would run all its passes
        // of one unchanged configuration and report one of them as the best.
        std::map<std::string, std::string> tuned;
        optimizer->getCurrentParam(tuned);
        if (tuned.empty()) {
            m_strConfigError = "[System] optimizer_cfg names an optimizer file (" + parser->m_strOptimizerCfg +
                               ") but no train_ key gives it a parameter to tune (train_<key>=<min>:<max>, as "
                               "train_batch=1:8 in [Inference]): there is nothing to tune; add train_ keys, or drop "
                               "optimizer_cfg to run the configuration as it is";
        }
    }
    if (!m_strConfigError.empty()) {
        SORV_LOG_ERROR("init: %s\n", m_strConfigError.c_str());
        optimizer.reset();
        refuseInput();
        return false;
    }
    {
        std::lock_guard<std::recursive_mutex> lock(m_mtxState);
        outputTags.insert(outputTags.begin(), parser->m_vOutputTag.begin(), parser->m_vOutputTag.end());
        if (callback) outputCallback = callback;
    }
    scheduler = sched;
    loadResource();
    configResource();
    // From here on the pipeline's lines follow its own mask.
    LocalLogMask::Scope logs(logMaskInForce());
    std::shared_ptr<Scheduler> first = sched ? sched : configPSO();
    if (optimizer) optimizer->update();
    const bool images = !parser->m_vImageInputTag.empty();
    {
        std::lock_guard<std::recursive_mutex> lock(m_mtxState);
        m_iPassFrames = images ? parser->m_iTime : 0;
    }
    if (!build(first)) {
        SORV_LOG_ERROR("init: the pipeline could not be built\n");
        resetTaskQueue(tasks, queues, events, first);
        {
            std::lock_guard<std::recursive_mutex> lock(m_mtxState);
            connectors.clear();
        }
        UnloadResource();
        refuseInput();
        return false;
    }
    if (images && !optimizer) {
        // A run without optimizer ends after its iter_num passes (one at
        // least); a tuning run's passes are the optimizer's.
        const int64_t passes = std::max(1, parser->m_iIterNum);
        m_iRunFrames.store(static_cast<int>(std::min<int64_t>(passes * parser->m_iTime, INT_MAX)));
    }
    return true;
}

bool Executor::build(std::shared_ptr<Scheduler> sched) {
    bool ok = false;
    {
        std::lock_guard<std::recursive_mutex> lock(m_mtxState);
        ok = initTaskQueue(tasks, queues, events, sched) && initTask(tasks, sched) && !hooksFailed(true) &&
             initGraph();
        // A stop that came while the lists were being replaced found no task
        // to stop; the new ones must not run a pass nobody can end.
        if (ok && stopRequested()) stopTasks();
    }
    if (ok) setInitialised(true);
    return ok;
}

void Executor::setInitialised(bool value) {
    {
        std::lock_guard<std::mutex> lock(initMutex);
        initialised = value;
    }
    initDone.notify_all();
}

void Executor::refuseInput() {
    {
        std::lock_guard<std::mutex> lock(initMutex);
        m_bInputRefused = true;
    }
    initDone.notify_all();
}

void Executor::cleanUp() {
    std::unique_ptr<BenchmarkData> last = getBenchmarkData();
    if (last) {
        std::lock_guard<std::mutex> lock(m_mtxLastBenchmark);
        m_upLastBenchmark = std::move(last);
    }
    setInitialised(false);
    UnloadResource();
    resetTaskQueue(tasks, queues, events, scheduler);
    std::lock_guard<std::recursive_mutex> lock(m_mtxState);
    connectors.clear();
    parser->reset();
}

bool Executor::addInput(int frame, BufferMap& buffers, int inputId) {
    if (!parser) return false;
    // The pipeline's mask once init has set it (an input may come first
    // and wait for init).
    std::optional<LocalLogMask::Scope> logs;
    bool eos = false;
    for (const auto& entry : buffers) eos = eos || isEosKey(entry.first);
    std::vector<Connector*> targets;
    int passFrame = frame;
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(initMutex);
            initDone.wait(lock, [this]() { return initialised || m_bInputRefused; });
            logs.emplace(logMaskInForce());
            if (m_bInputRefused) {
                SORV_LOG_ERROR("addInput: the executor has failed, stopped or finished\n");
                return false;
            }
        }
        std::lock_guard<std::recursive_mutex> state(m_mtxState);
        {
            // A clean-up or a rebuild between passes may have begun since
            // the wait: wait again.
            std::lock_guard<std::mutex> lock(initMutex);
            if (!initialised && !m_bInputRefused) continue;
            if (m_bInputRefused) {
                SORV_LOG_ERROR("addInput: the executor has failed, stopped or finished\n");
                return false;
            }
        }
        if (parser->m_vImageInputTag.empty()) {
            SORV_LOG_ERROR("No ImageInput setting in config file\n");
            return false;
        }
        if (m_iPassFrames > 0) {
            passFrame = frame - m_iPassFirst;
            if (eos) {
                // The input ends here: this pass, if the frame falls in it,
                // and every pass after it end at that frame.
                if (m_iInputEnd < 0 || frame < m_iInputEnd) m_iInputEnd = frame;
                if (passFrame >= m_iPassFrames) {
                    m_vKeptInputs.push_back(KeptInput{frame, buffers, inputId});
                    return true;
                }
                passFrame = std::max(0, passFrame);
            } else if (passFrame < 0) {
                SORV_LOG_ERROR("addInput: frame %d belongs to a pass that is over (this pass began at frame %d)\n",
                               frame, m_iPassFirst);
                return false;
            } else if (passFrame >= m_iPassFrames) {
                const int last = m_iRunFrames.load();
                if (last >= 0 && frame >= last) {
                    SORV_LOG_ERROR("addInput: frame %d comes after the run's %d frames ([System] iter_num passes "
                                   "of [System] time frames)\n",
                                   frame, last);
                    return false;
                }
                // A later pass takes it once it begins.
                m_vKeptInputs.push_back(KeptInput{frame, buffers, inputId});
                return true;
            }
        }
        if (!takeInputTargets(inputId, targets)) return false;
        break;
    }
    // The push may wait for room in the stage behind; the state lock stays
    // free meanwhile, so the output forwarder, a stop and other inputs go on.
    // The lists cannot be torn down under the send: awaitInputs comes first.
    for (Connector* c : targets) c->send(passFrame, buffers);
    sendDone();
    return true;
}

bool Executor::takeInputTargets(int inputId, std::vector<Connector*>& targets) {
    if (parser->m_vImageInputTag.empty()) return false;
    for (int tag : parser->m_vImageInputTag) {
        if (inputId != -1 && inputId != tag) continue;
        const std::vector<Connector*>& list = connectors[tag];
        targets.insert(targets.end(), list.begin(), list.end());
    }
    std::lock_guard<std::mutex> lock(m_inputs.mutex);
    ++m_inputs.sending;
    return true;
}

void Executor::sendDone() {
    {
        std::lock_guard<std::mutex> lock(m_inputs.mutex);
        --m_inputs.sending;
    }
    m_inputs.done.notify_all();
}

void Executor::beginInputPass(int first) {
    if (m_iPassFrames <= 0) return;
    m_iPassFirst = first;
    const int end = first + m_iPassFrames;
    std::vector<KeptInput> later;
    for (KeptInput& kept : m_vKeptInputs) {
        (kept.frame < end ? m_vDueInputs : later).push_back(std::move(kept));
    }
    m_vKeptInputs.swap(later);
    // An input that ended in an earlier pass ends this one at once.
    if (m_iInputEnd >= 0 && m_iInputEnd < first) {
        BufferMap eos{{"eos", nullptr}};
        m_vDueInputs.push_back(KeptInput{first, eos, -1});
    }
    std::stable_sort(m_vDueInputs.begin(), m_vDueInputs.end(),
                     [](const KeptInput& a, const KeptInput& b) { return a.frame < b.frame; });
}

void Executor::sendDueInputs() {
    std::vector<KeptInput> due;
    int first = 0;
    {
        std::lock_guard<std::recursive_mutex> state(m_mtxState);
        due.swap(m_vDueInputs);
        first = m_iPassFirst;
    }
    for (KeptInput& input : due) {
        std::vector<Connector*> targets;
        {
            std::lock_guard<std::recursive_mutex> state(m_mtxState);
            std::lock_guard<std::mutex> lock(initMutex);
            // A stop ends the pass; what is left is dropped with the run.
            if (!initialised || m_bInputRefused) return;
            if (!takeInputTargets(input.inputId, targets)) return;
        }
        for (Connector* c : targets) c->send(std::max(0, input.frame - first), input.buffers);
        sendDone();
    }
}

void Executor::dropKeptInputs() {
    std::vector<KeptInput> kept, due;
    {
        std::lock_guard<std::recursive_mutex> state(m_mtxState);
        kept.swap(m_vKeptInputs);
        due.swap(m_vDueInputs);
    }
    // Their buffers are freed here, outside the lock.
}

void Executor::awaitInputs() {
    // No new input starts once the executor is not initialised; one that has
    // taken its targets registered itself under the state lock before.
    setInitialised(false);
    {
        std::lock_guard<std::recursive_mutex> state(m_mtxState);
        std::lock_guard<std::mutex> lock(m_inputs.mutex);
        if (m_inputs.sending == 0) return;
        // A push waiting for room in a stage that reads no more returns.
        stopConnectors();
    }
    std::unique_lock<std::mutex> lock(m_inputs.mutex);
    m_inputs.done.wait(lock, [this]() { return m_inputs.sending == 0; });
}

bool Executor::stop() { return stopWithin(-1); }

bool Executor::stopWithin(int waitMs) {
    if (!parser) return false;
    LocalLogMask::Scope logs(logMaskInForce());
    m_bStopRequested.store(true);
    m_spErrors->close();
    refuseInput();
    stopTasks();
    dropKeptInputs();
    {
        std::unique_lock<std::mutex> lock(runMutex);
        auto over = [this]() { return finished; };
        if (waitMs < 0) {
            runDone.wait(lock, over);
        } else if (!runDone.wait_for(lock, std::chrono::milliseconds(waitMs), over)) {
            SORV_LOG_WARNING("stop: the run has not finished %d ms after it was asked to stop (a stage still "
                             "works on a frame)\n",
                             waitMs);
            return false;
        }
    }
    {
        std::lock_guard<std::recursive_mutex> lock(m_mtxState);
        outputCallback = nullptr;
        outputTags.clear();
    }
    std::shared_ptr<Executor> self = weak_from_this().lock();
    if (self) ExecutorManager::getExecutorManager()->removeExecutor(self);
    return true;
}

void Executor::stopTasks() {
    std::lock_guard<std::recursive_mutex> lock(m_mtxState);
    for (auto& task : tasks) {
        if (task) task->stop();
    }
    // Stages blocked in a read do not see their task's stop.
    stopConnectors();
}

OutputCallback Executor::forwarder(Connector* output) {
    return [this, output](int tag, int frame, BufferMap map) {
        // After an error that stops the run, what the stages put out is no
        // result (a failed hook leaves its frame empty, a failed model its
        // frame without detections). A failed input's earlier pictures are.
        if (m_bErrorStop.load()) return;
        OutputCallback cb;
        std::shared_ptr<BranchJoin> join;
        int first = 0;
        {
            std::lock_guard<std::recursive_mutex> lock(m_mtxState);
            cb = outputCallback;
            first = m_iPassFirst;
            auto found = m_mapJoins.find(output);
            if (found != m_mapJoins.end()) join = found->second;
        }
        bool eos = false;
        for (const auto& entry : map) eos = eos || isEosKey(entry.first);
        // An image's output waits for the branches that end elsewhere.
        if (join && !eos && !join->output(tag, frame, map)) return;
        // The caller numbers image inputs over the whole run.
        if (cb) cb(tag, frame + first, map);
    };
}

void Executor::joinBranchEnds(const std::vector<Connector*>& outputs) {
    m_mapJoins.clear();
    if (outputs.empty()) return;
    for (Connector* c : outputs) {
        if (!c->fedByImagesOnly()) return;
    }
    const size_t streams = parser->m_iDensity > 0 ? static_cast<size_t>(parser->m_iDensity) : 0;
    for (size_t j = 0; j < streams; ++j) {
        std::vector<Connector*> outs, ends;
        for (auto& entry : connectors) {
            if (j >= entry.second.size()) continue;
            Connector* c = entry.second[j];
            const bool output = std::find(outputs.begin(), outputs.end(), c) != outputs.end();
            if (output) {
                outs.push_back(c);
            } else if (c->m_vOutputs.empty() && c->m_eType != EP_TYPE_IMAGE_INPUT && c->m_eType != EP_TYPE_DECODE &&
                       c->m_eType != EP_TYPE_DEMUX && c->fedByImagesOnly()) {
                ends.push_back(c);
            }
        }
        if (outs.empty() || ends.empty()) continue;
        auto join = std::make_shared<BranchJoin>(ends.size(), outs.size());
        for (Connector* c : outs) m_mapJoins[c] = join;
        for (Connector* c : ends) {
            c->setTakenNotice([this, join](int frame, const std::string& failure) {
                std::vector<BranchJoin::Output> ready = join->taken(frame, failure);
                if (ready.empty() || m_bErrorStop.load()) return;
                OutputCallback cb;
                int first = 0;
                {
                    std::lock_guard<std::recursive_mutex> lock(m_mtxState);
                    cb = outputCallback;
                    first = m_iPassFirst;
                }
                if (!cb) return;
                for (BranchJoin::Output& out : ready) cb(out.tag, out.frame + first, out.map);
            });
        }
    }
}

}  // namespace sorv
