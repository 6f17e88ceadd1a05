// The pipeline manager: the process-wide registry of pipelines. It creates
// pipeline objects from a PipelineConfig under a new internal id, and routes
// every later request that names a pipeline by a PipelineIdentity (status,
// stop, unload, inference, event registration, benchmark data) to the
// object. The EventCallback forms of inference turn each pipeline result
// into an INFER_RESULT event and each null result into an INFER_HEARBTEAT.
//
// Threads: every operation may be called from any thread. The manager's
// mutex guards its tables only; it is never held while a pipeline is
// created, started, stopped or unloaded. Lock order: the manager's mutex,
// then a pipeline's event-callback mutex. Operations that take a
// PipelineIdentity pointer refuse a null one ("The input pipeline id is
// empty!"). Status operations append to the caller's vector.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent_types.h"
#include "pipeline.h"

namespace quor {
namespace agent {

class PipelineMgr {
public:
    using Ptr = std::shared_ptr<PipelineMgr>;
    virtual ~PipelineMgr() = default;

    // The manager, made once: its first successful creation loads the CPU,
    // GenX GPU and VPU resources (monitoring off). When they are not all
    // present it throws a pointer to a new Exception (PIPELINE_MGR_RESOURCE;
    // the catcher owns it) and the next call tries again. Concurrent first
    // calls get the same manager.
    static Ptr instance();
    // Unloads every pipeline the manager holds, all at once, waiting (as
    // unloadPipeline does, at most PipelineImpl::stopWaitMs) for each to
    // stop; nothing when the manager was never made. For the agent's stop,
    // once no call is served. Returns the number of pipelines that did not
    // stop in that time (a hook that does not return), each logged: their
    // runs' threads are still at work.
    static int unloadAll();

    // New pipeline in state READY; `status` describes it. False for a
    // template other than SORV_STREAM or SORV_IMAGE.
    virtual bool createPipeline(const PipelineConfig& pipelineData, PipelineWorkStatus& status) = 0;
    // Copies the file named by "-f <path>" in `inconfig` to <path less
    // ".cfg">_<id>.cfg, where `output_filename` holds the id on entry and the
    // new path on return; `outconfig` becomes "-f <new path>".
    virtual bool copyConfig(std::string inconfig, std::string& outconfig, std::string& output_filename) = 0;
    // Null when the pipeline is not registered.
    virtual std::unique_ptr<PipelineBenchmarkData> getBenchmark(const PipelineIdentity* id) = 0;
    // Rewrites every `modify_key` line of section `component` in `filename`
    // to modify_key=modify_value_<n> (n counting from 1), appending each new
    // value to `update_value`.
    virtual bool updateConfig(std::string filename, std::string component, std::string modify_key,
                              std::string modify_value, std::vector<std::string>& update_value) = 0;
    // Stops a WORK or READY pipeline; it stays registered.
    virtual bool stopPipeline(const PipelineIdentity* id, std::vector<PipelineWorkStatus>& status) = 0;
    // Stops a working pipeline (waits, bounded by stopWaitMs(), for one that
    // another thread is stopping), unloads it, removes it and releases what
    // other parts hold for it (see addUnloadListener).
    virtual bool unloadPipeline(const PipelineIdentity* id, std::vector<PipelineWorkStatus>& status) = 0;
    virtual bool getPipelineStatus(const PipelineIdentity* id, std::vector<PipelineWorkStatus>& status) = 0;
    virtual bool doStreamInferAsync(const PipelineIdentity* id, std::unique_ptr<InferData> inferData,
                                    InferCallback cb) = 0;
    virtual bool doImageInferAsync(const PipelineIdentity* id, std::unique_ptr<InferData> inferData,
                                   InferCallback cb) = 0;
    virtual bool clearImageInferCB(const PipelineIdentity* id) = 0;
    // Results reach `cb` as events on the executor's threads.
    virtual bool doStreamInferAsync(const PipelineIdentity* id, std::unique_ptr<InferData> inferData,
                                    EventCallback cb) = 0;
    virtual bool doImageInferAsync(const PipelineIdentity* id, std::unique_ptr<InferData> inferData,
                                   EventCallback cb) = 0;
    // One callback per event type and `owner` (the session that registers):
    // every owner registered for an event receives it, and clearEvent
    // removes only the given owner's callback.
    virtual bool registerEvent(const PipelineIdentity* id, EventType type, EventCallback cb, EventOwner owner) = 0;
    // INFER_RESULT clears the pipeline's result callback instead.
    virtual bool clearEvent(const PipelineIdentity* id, EventType type, EventOwner owner) = 0;
    virtual bool pipelineConfig(const PipelineIdentity* id, PipelineConfig& config) = 0;
};

class PipelineMgrImpl : public PipelineMgr {
public:
    using UnloadListener = std::function<void(const std::string& pipelineId)>;

    PipelineMgrImpl() = default;

    // Called with the internal id after every successful unloadPipeline, on
    // the unloading thread, with no manager lock held. For parts that keep
    // per-pipeline state (the RESTful sessions); listeners are never removed.
    static void addUnloadListener(UnloadListener listener);
    // Called with the internal id whenever an unload of the pipeline
    // begins, before it is stopped (also an unload that then waits for a
    // stop another thread makes, or that gives up on it), on the unloading
    // thread, with no manager lock held: for parts whose work for the
    // pipeline must end now, whether or not its run stops (the RESTful
    // sessions' posts). Listeners are never removed.
    static void addUnloadBeginListener(UnloadListener listener);
    // How long unloadPipeline waits for a pipeline that another thread is
    // stopping, and a pipeline's own stop for its run to finish (default
    // 10000 ms; PipelineImpl::stopWaitMs).
    static int stopWaitMs() { return PipelineImpl::stopWaitMs(); }
    static void setStopWaitMs(int ms) { PipelineImpl::setStopWaitMs(ms); }

    bool createPipeline(const PipelineConfig& pipelineData, PipelineWorkStatus& status) override;
    bool copyConfig(std::string inconfig, std::string& outconfig, std::string& output_filename) override;
    std::unique_ptr<PipelineBenchmarkData> getBenchmark(const PipelineIdentity* id) override;
    bool updateConfig(std::string filename, std::string component, std::string modify_key, std::string modify_value,
                      std::vector<std::string>& update_value) override;
    bool stopPipeline(const PipelineIdentity* id, std::vector<PipelineWorkStatus>& status) override;
    bool unloadPipeline(const PipelineIdentity* id, std::vector<PipelineWorkStatus>& status) override;
    bool getPipelineStatus(const PipelineIdentity* id, std::vector<PipelineWorkStatus>& status) override;
    bool doStreamInferAsync(const PipelineIdentity* id, std::unique_ptr<InferData> inferData,
                            InferCallback cb) override;
    bool doImageInferAsync(const PipelineIdentity* id, std::unique_ptr<InferData> inferData,
                           InferCallback cb) override;
    bool clearImageInferCB(const PipelineIdentity* id) override;
    bool doStreamInferAsync(const PipelineIdentity* id, std::unique_ptr<InferData> inferData,
                            EventCallback cb) override;
    bool doImageInferAsync(const PipelineIdentity* id, std::unique_ptr<InferData> inferData,
                           EventCallback cb) override;
    bool registerEvent(const PipelineIdentity* id, EventType type, EventCallback cb, EventOwner owner) override;
    bool clearEvent(const PipelineIdentity* id, EventType type, EventOwner owner) override;
    bool pipelineConfig(const PipelineIdentity* id, PipelineConfig& config) override;

    // Fills `status` from the tables (takes the manager's mutex).
    bool copyPipelineStatus(const std::string& pipelineId, PipelineWorkStatus& status);
    bool doLoadResource();
    static bool checkPipelineTemplate(PipelineType type);

private:
    friend class PipelineMgr;
    static std::shared_ptr<PipelineMgrImpl> s_instances_;

    // The registered pipeline, or null; takes the mutex for the lookup only.
    PipelineIf::Ptr findPipeline(const std::string& pipelineId);
    // The same for a caller's identity; null after logging the null id or
    // `missing`, the id and `tail`.
    PipelineIf::Ptr lookup(const PipelineIdentity* id, const char* missing, const char* tail = "");

    std::map<std::string, PipelineConfig> pipeline_datas_;
    std::map<std::string, PipelineIf::Ptr> pipelines_;
    std::map<std::string, std::vector<std::string>> pipeline_type_idsmap_;
    std::mutex mgr_mutex_;
};

}  // namespace agent
}  // namespace quor
