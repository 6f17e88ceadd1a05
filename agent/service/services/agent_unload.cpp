#include "services/agent_unload.h"

#include <glog/logging.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "agent_pipeline.h"
#include "RepeatedLog.h"

namespace quor {
namespace agent {

namespace {

// Pipelines whose unload a thread of its own finishes; the agent's stop
// ends those threads (`ending`) and waits for them, for a bounded time:
// one may still end while the process exits, so this is made once and
// never destroyed.
struct Finishing {
    std::mutex mutex;
    std::condition_variable finished;
    std::set<std::string> pipelines;
    bool ending = false;
};

Finishing& finishing() {
    static Finishing* f = new Finishing;
    return *f;
}

// The pipeline's state, or false when it is not registered.
bool stateOf(const PipelineIdentity& identity, PipelineWorkStatus& out) {
    std::vector<PipelineWorkStatus> list;
    if (!PipelineMgr::instance()->getPipelineStatus(&identity, list) || list.empty()) return false;
    out = list.front();
    return true;
}

bool ending() {
    Finishing& f = finishing();
    std::lock_guard<std::mutex> lock(f.mutex);
    return f.ending;
}

// Unloads the pipeline once it has stopped, unless another call does first.
// A pipeline whose run never ends (a hook that does not return) is watched
// until the agent stops.
void finishLater(const PipelineIdentity& identity, std::shared_ptr<AuthOp> op, std::shared_ptr<AuthData> auth) {
    {
        Finishing& f = finishing();
        std::lock_guard<std::mutex> lock(f.mutex);
        if (f.ending || !f.pipelines.insert(identity.pipeline_id_).second) return;
    }
    std::thread([identity, op, auth]() {
        try {
            PipelineWorkStatus now;
            while (stateOf(identity, now)) {
                if (now.pipeline_state_ == STOPPING) {
                    if (ending()) break;  // the agent's stop unloads what is left
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                    continue;
                }
                std::vector<PipelineWorkStatus> status;
                if (PipelineMgr::instance()->unloadPipeline(&identity, status)) {
                    LOG_REPEATED(INFO, "lines of pipelines unloaded once they had stopped")
                        << "The pipeline " << identity.pipeline_id_ << " has stopped and is unloaded";
                    if (auth && !removeResource(op, auth, identity.pipeline_id_)) {
                        LOG_REPEATED(ERROR, "failures to remove the owner record of an unloaded pipeline")
                            << "Failed to remove the owner record of the unloaded pipeline " << identity.pipeline_id_;
                    }
                    break;
                }
                if (stateOf(identity, now) && now.pipeline_state_ != STOPPING) {
                    LOG_REPEATED(ERROR, "pipelines that stopped but cannot be unloaded")
                        << "The pipeline " << identity.pipeline_id_ << " stopped but cannot be unloaded";
                    break;
                }
            }
        } catch (...) {
            LOG_REPEATED(ERROR, "unloads that could not be finished")
                << "Failed to finish the unload of the pipeline " << identity.pipeline_id_;
        }
        Finishing& f = finishing();
        std::lock_guard<std::mutex> lock(f.mutex);
        f.pipelines.erase(identity.pipeline_id_);
        f.finished.notify_all();
    }).detach();
}

}  // namespace

bool endPendingUnloads(int waitMs) {
    Finishing& f = finishing();
    std::unique_lock<std::mutex> lock(f.mutex);
    f.ending = true;
    return f.finished.wait_for(lock, std::chrono::milliseconds(waitMs), [&f]() { return f.pipelines.empty(); });
}

UnloadOutcome unloadOrFinishLater(const PipelineIdentity& identity, std::shared_ptr<AuthOp> op,
                                  std::shared_ptr<AuthData> auth,
                                  std::vector<PipelineWorkStatus>& status) {
    if (PipelineMgr::instance()->unloadPipeline(&identity, status)) return UnloadOutcome::GONE;
    PipelineWorkStatus now;
    if (!stateOf(identity, now) || now.pipeline_state_ != STOPPING) return UnloadOutcome::FAILED;
    finishLater(identity, std::move(op), std::move(auth));
    status.push_back(now);
    return UnloadOutcome::STOPPING;
}

}  // namespace agent
}  // namespace quor
