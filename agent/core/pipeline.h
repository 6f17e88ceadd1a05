// The pipeline abstraction the pipeline manager holds: PipelineIf (what the
// manager calls) and PipelineImpl (the pipeline id and the event-callback
// table shared by every concrete pipeline).
//
// Pipelines are owned by the pipeline manager through PipelineIf::Ptr and
// reached by nothing else. Their operations may be called from gRPC handler
// threads and session-controller threads at once.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "agent_refusal.h"
#include "agent_types.h"

namespace quor {
namespace agent {

// A pipeline that refuses an inference request says why through
// agent_refusal.h; by default the pipeline's state is at fault, not the
// request.
using InferRefusal = Refusal;
inline void refuseInference(const std::string& reason, bool invalidRequest = false,
                            const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
    refuseRequest(reason, invalidRequest, file, line);
}

class PipelineIf : public EventService {
public:
    using Ptr = std::shared_ptr<PipelineIf>;

    ~PipelineIf() override = default;

    // Takes the configuration's template type: READY and true for
    // SORV_STREAM and SORV_IMAGE, UNAVAIABLE and false for any other.
    virtual bool create(const PipelineConfig& config) = 0;
    // Stops a working pipeline first, then UNLOADING and DESTROY; false only
    // when that stop failed.
    virtual bool unload() = 0;
    // Called by the manager before it stops a pipeline to unload it: from
    // now on inference requests are refused as unloaded.
    virtual void beginUnload() {}
    // Ends the current inference and blocks until its executor has stopped:
    // STOPPING, then STOPPED. Waits at most PipelineImpl::stopWaitMs for the
    // run (a stage's hook may never return): false then, its sessions are
    // told the run ended, and it stays STOPPING until the run does.
    virtual bool stop() = 0;
    virtual PipelineState getState() = 0;
    virtual FpsStats getFpsStats() = 0;
    // Never null: an empty record (ts 0, frame -1) when nothing is measured.
    virtual std::unique_ptr<PipelineBenchmarkData> getBenchmark() = 0;
    // Starts inference for a session; results go to `cb` on the executor's
    // threads (a null result only says the pipeline is alive).
    virtual bool doStreamInferAsync(std::unique_ptr<InferData> data, InferCallback cb) = 0;
    virtual bool doImageInferAsync(std::unique_ptr<InferData> data, InferCallback cb) = 0;
    // Forgets the result callback; no result is delivered after it returns.
    virtual bool clearImageInferCB() = 0;
    virtual PipelineWorkQueue getWorkQueue() { return PipelineWorkQueue(); }
    // Event registration of one owner (a session); see PipelineImpl.
    using EventService::clearEvent;
    using EventService::registerEvent;
    virtual bool registerEvent(EventType type, EventCallback cb, EventOwner owner) = 0;
    virtual bool clearEvent(EventType type, EventOwner owner) = 0;
    virtual void doInferResultCallback(std::shared_ptr<DataBuffer> buffer) = 0;
};

class PipelineImpl : public PipelineIf {
public:
    explicit PipelineImpl(std::string id) : pipeline_id_(std::move(id)) {}

    // One callback per event type and owner: a later one of the same owner
    // replaces the earlier, and clearing removes only that owner's, so a
    // session that is refused never takes or drops the events of the session
    // the pipeline serves. An event goes to every owner registered for it.
    // The EventService forms register and clear for the null owner.
    bool registerEvent(EventType type, EventCallback cb) override;
    bool clearEvent(EventType type) override;
    bool registerEvent(EventType type, EventCallback cb, EventOwner owner) override;
    bool clearEvent(EventType type, EventOwner owner) override;

    virtual bool doResumePipeline() = 0;

    // How long a stop waits for the pipeline's run to finish before it
    // gives up (default 10000 ms): the pipeline then stays STOPPING until
    // the run finishes, and its sessions are told at once. Process-wide.
    static int stopWaitMs() { return s_stop_wait_ms_.load(); }
    static void setStopWaitMs(int ms) { s_stop_wait_ms_.store(ms); }

protected:
    // Calls every callback registered for `type` with a new event from
    // `source` (PIPELINE_INTERNAL_STOPPED: a PipelineStoppedEvent carrying
    // `failure` and `done`); the table's lock is held while they run.
    void notifyEvent(EventType type, const std::string& source, const std::string& failure = "", bool done = false);

    const std::string pipeline_id_;
    std::map<EventType, std::map<EventOwner, EventCallback>> event_cbs_;
    std::mutex event_cbs_mutex_;

private:
    static std::atomic<int> s_stop_wait_ms_;
};

}  // namespace agent
}  // namespace quor
