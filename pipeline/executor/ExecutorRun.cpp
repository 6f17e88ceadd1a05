// The run loop: timed passes repeated [System] iter_num times, or a tuning
// loop under the parameter optimizer, followed by the summary.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Executor.h"
#include "NetworkWait.h"
#include "sorv_log.h"

namespace sorv {

namespace {

// The frame rate of every pass in order; a pass that failed measured none.
void logPassResults(const std::vector<std::optional<double>>& results) {
    for (size_t i = 0; i < results.size(); ++i) {
        if (results[i]) {
            SORV_LOG_STATISTIC("Iter[%d] fps=%f\n", static_cast<int>(i), *results[i]);
        } else {
            SORV_LOG_STATISTIC("Iter[%d] failed: the pass did not run to its end and has no frame rate\n",
                               static_cast<int>(i));
        }
    }
}

// Why an input the stages would open is not there: a local file of a
// [Decode] or [Demux] url that does not exist, found before the run does
// anything (the device pre-test and the first pass would otherwise run
// first, and fail only when the stage opens it). Empty when each is there;
// a network stream or a pipe is found only when it is opened.
std::string missingInputFault(const Parser& p) {
    for (const auto& section : {std::make_pair("[Decode]", &p.m_vDecUrl), std::make_pair("[Demux]", &p.m_vDemuxUrl)}) {
        for (size_t j = 0; j < section.second->size(); ++j) {
            const std::string& url = (*section.second)[j];
            if (url.empty() || url == "packet" || urlKindOf(url) != UrlKind::LocalFile) continue;
            const std::string path = url.compare(0, 5, "file:") == 0 ? url.substr(5) : url;
            struct stat st;
            if (::stat(path.c_str(), &st) != 0) {
                return "Cannot open " + url + ": " + std::strerror(errno) + " (the url of " + section.first +
                       " section " + std::to_string(j) + "); nothing was run";
            }
        }
    }
    return "";
}

}  // namespace

bool Executor::run(PipelineStopCallback callback) {
    if (!parser) return false;
    {
        std::lock_guard<std::mutex> lock(initMutex);
        if (m_bRunStarted.load()) {
            SORV_LOG_ERROR("run: the executor has run already\n");
            return false;
        }
        if (!initialised) {
            SORV_LOG_ERROR("run: the executor is not initialised\n");
            return false;
        }
        m_bRunStarted.store(true);
    }
    ErrorRecord::Scope errors(m_spErrors.get());
    LocalLogMask::Scope logs(logMaskInForce());
    {
        std::lock_guard<std::mutex> lock(runMutex);
        finished = false;
    }
    std::vector<std::optional<double>> results;
    bool failed = false;
    for (;;) {
        // A stop that came before this pass (even before run began) ends
        // the run without it.
        if (stopRequested()) {
            cleanUp();
            break;
        }
        if (iteration == 0) {
            const std::string missing = missingInputFault(*parser);
            if (!missing.empty()) {
                SORV_LOG_ERROR("run: %s\n", missing.c_str());
                failed = true;
                cleanUp();
                break;
            }
        }
        if ((parser->m_iInferDeviceMask & DEVICE_MULTI) == 0 && iteration == 0) preTest(tasks, queues, events);
        execute(tasks, queues, events, scheduler);
        results.push_back(m_bPassFailed ? std::nullopt : std::optional<double>(fps));
        SORV_LOG_STATISTIC("Iter at %d\n", iteration);
        if (m_bPassFailed) {
            // Every further pass would fail alike, and a tuning run would
            // tune for a failure.
            SORV_LOG_ERROR("run: pass %d failed; the run ends\n", iteration);
            failed = true;
            cleanUp();
            break;
        }

        if (optimizer) {
            std::map<std::string, std::string> current;
            optimizer->getCurrentParam(current);
            SORV_LOG_STATISTIC("Target: %s fps\n", std::to_string(fps).c_str());
            for (const auto& entry : current) {
                SORV_LOG_STATISTIC("Param[%s] = %s\n", entry.first.c_str(), entry.second.c_str());
            }
            cleanUp();
            if (optimizer->isTrainingEnd() || stopRequested()) break;
            {
                std::lock_guard<std::recursive_mutex> lock(m_mtxState);
                parser->load(nullptr);
            }
            optimizer->update();
            // Training ended at this booking with no candidate left to
            // measure: a further pass would belong to no candidate.
            if (!optimizer->hasCandidate()) {
                std::lock_guard<std::recursive_mutex> lock(m_mtxState);
                parser->reset();
                break;
            }
            loadResource();
            configResource();
        } else {
            if (iteration >= parser->m_iIterNum || stopRequested()) {
                cleanUp();
                break;
            }
            resetTaskQueue(tasks, queues, events, scheduler);
            {
                std::lock_guard<std::recursive_mutex> lock(m_mtxState);
                connectors.clear();
                parser->reset();
                parser->load(nullptr);
            }
        }
        {
            // The next pass takes the image inputs' next frames.
            std::lock_guard<std::recursive_mutex> lock(m_mtxState);
            beginInputPass(iteration * m_iPassFrames);
        }
        if (!build(scheduler)) {
            SORV_LOG_ERROR("run: the pipeline could not be built again; the run ends\n");
            failed = true;
            cleanUp();
            break;
        }
    }

    if (optimizer && !failed) {
        // Books the last pass. Only a finished training whose last candidate
        // was measured has it to book: after a stop, booking would apply a
        // further candidate to a store that no longer holds the
        // configuration, and a stop before the pass would credit an earlier
        // pass's result to a candidate that never ran; a training that ended
        // at its last booking has nothing left.
        if (optimizer->isTrainingEnd() && optimizer->hasCandidate()) optimizer->update();
        std::map<std::string, std::string> best;
        optimizer->getOptimizedParam(best);
        std::string target = optimizer->getOptimizedTarget();
        SORV_LOG_STATISTIC("Best Target: %s fps\n", target.c_str());
        for (const auto& entry : best) {
            SORV_LOG_STATISTIC("Best Param[%s] = %s\n", entry.first.c_str(), entry.second.c_str());
        }
        logPassResults(results);
    } else {
        // A failed run has no best parameters to report.
        logPassResults(results);
        size_t n = results.size();
        size_t half = n / 2;
        double sum = 0.0;
        for (size_t i = half; i < n; ++i) sum += results[i].value_or(0.0);
        fps = n > half ? sum / static_cast<double>(n - half) : 0.0;
    }

    refuseInput();
    // Inputs kept for passes that will not come are let go.
    dropKeptInputs();
    {
        std::lock_guard<std::mutex> lock(runMutex);
        finished = true;
    }
    runDone.notify_all();
    if (callback) callback();
    return !failed;
}

}  // namespace sorv
