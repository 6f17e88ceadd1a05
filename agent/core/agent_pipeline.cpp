/*
 * Keeps the process's pipelines in three tables guarded by mgr_mutex_: configs and objects keyed
 * by a generated id, and id lists keyed by name plus version. instance() builds the one manager
 * after loading device resources. createPipeline builds a pipeline outside the lock and only then
 * registers it. Most later operations find the pipeline under the lock and call it after releasing
 * the lock; registerEvent and clearEvent keep the lock held. unloadPipeline notifies begin
 * listeners, stops or waits, unloads, erases the table entries, then notifies unload listeners.
 * unloadAll runs such unloads in parallel.
 */
#include "agent_pipeline.h"

#include <glog/logging.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "DeviceManagerIF.h"
#include "agent_utils.h"
#include "LoadParam.h"
#include "pipeline_sorv.h"
#include "RepeatedLog.h"

namespace quor {
namespace agent {

// Set only by instance() under instanceMutex(); unloadAll reads it under the same mutex.
std::shared_ptr<PipelineMgrImpl> PipelineMgrImpl::s_instances_;

namespace {

// Logged by every operation handed a null PipelineIdentity.
const char* kNullId = "The input pipeline id is empty!";

std::mutex& instanceMutex() {
    static std::mutex m;
    return m;
}

std::mutex& listenersMutex() {
    static std::mutex m;
    return m;
}

// Guarded by listenersMutex(), as is beginListeners().
std::vector<PipelineMgrImpl::UnloadListener>& listeners() {
    static std::vector<PipelineMgrImpl::UnloadListener> l;
    return l;
}

std::vector<PipelineMgrImpl::UnloadListener>& beginListeners() {
    static std::vector<PipelineMgrImpl::UnloadListener> l;
    return l;
}

// The list is copied under the mutex and called outside it. A listener can then run long, or call
// addUnloadListener itself, without blocking or deadlocking on the non-recursive mutex.
void tell(std::vector<PipelineMgrImpl::UnloadListener>& which, const std::string& pipelineId) {
    std::vector<PipelineMgrImpl::UnloadListener> toCall;
    {
        std::lock_guard<std::mutex> lock(listenersMutex());
        toCall = which;
    }
    for (const auto& listener : toCall) listener(pipelineId);
}

// Wall-clock time, which can step backwards; newPipelineId compensates.
uint64_t nowNs() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

// Decimal nanoseconds since the epoch; a clock reading that is not above the
// last id handed out becomes that id plus one, so ids never repeat.
std::string newPipelineId() {
    static std::mutex m;
    static uint64_t last = 0;
    uint64_t now = nowNs();
    std::lock_guard<std::mutex> lock(m);
    // Example: if the last id was 1000 and the clock reads 1000, the id is 1001; a later reading
    // of 999 gives 1002.
    if (now <= last) now = last + 1;
    last = now;
    return std::to_string(now);
}

}  // namespace

// The lock is held for the whole creation, so concurrent first calls wait and then see the stored
// manager. On failure s_instances_ stays null and the lock_guard releases during unwinding.
PipelineMgr::Ptr PipelineMgr::instance() {
    std::lock_guard<std::mutex> lock(instanceMutex());
    if (!PipelineMgrImpl::s_instances_) {
        auto manager = std::make_shared<PipelineMgrImpl>();
        if (!manager->doLoadResource()) {
            const std::string message = "Failed to init the pipeline mgr for load resource failure!";
            LOG(ERROR) << message;
            throw new Exception(PIPELINE_MGR_RESOURCE, message);
        }
        PipelineMgrImpl::s_instances_ = manager;
    }
    return PipelineMgrImpl::s_instances_;
}

int PipelineMgr::unloadAll() {
    std::shared_ptr<PipelineMgrImpl> manager;
    {
        std::lock_guard<std::mutex> lock(instanceMutex());
        // Only the pointer is taken under the instance mutex, so instance() is not blocked during
        // the unloads.
        manager = PipelineMgrImpl::s_instances_;
    }
    if (!manager) return 0;
    std::vector<std::string> ids;
    {
        std::lock_guard<std::mutex> lock(manager->mgr_mutex_);
        // Ids are copied under the mutex because unloadPipeline erases from pipelines_ under the
        // same mutex.
        for (const auto& entry : manager->pipelines_) ids.push_back(entry.first);
    }
    // All at once: each stop waits for its own pipeline's run (at most
    // stopWaitMs), so the agent's stop takes that long at most, however many
    // pipelines there are.
    std::vector<std::thread> unloads;
    std::atomic<int> left{0};
    for (const std::string& id : ids) {
        // Each thread holds its own shared copy of the manager. `left` is captured by reference,
        // which holds because every thread is joined before the function returns.
        unloads.emplace_back([manager, id, &left]() {
            PipelineIdentity identity;
            identity.pipeline_id_ = id;
            std::vector<PipelineWorkStatus> status;
            if (manager->unloadPipeline(&identity, status)) {
                LOG(INFO) << "Unloaded the pipeline " << id;
                return;
            }
            // Counts pipelines whose unload failed; atomic because the threads increment it
            // concurrently.
            ++left;
            LOG(ERROR) << "The pipeline " << id << " did not stop within " << PipelineImpl::stopWaitMs()
                       << " ms (a stage still works on a frame): it is left as it is";
        });
    }
    for (std::thread& t : unloads) t.join();
    return left.load();
}

void PipelineMgrImpl::addUnloadListener(UnloadListener listener) {
    std::lock_guard<std::mutex> lock(listenersMutex());
    listeners().push_back(std::move(listener));
}

void PipelineMgrImpl::addUnloadBeginListener(UnloadListener listener) {
    std::lock_guard<std::mutex> lock(listenersMutex());
    beginListeners().push_back(std::move(listener));
}

bool PipelineMgrImpl::doLoadResource() {
    sorv::DeviceManagerIF* devices = sorv::DeviceManagerIF::GetDeviceManager();
    int mask = 0;
    // Each device type is loaded separately, and its value is ORed into mask for one combined
    // query below.
    for (sorv::DeviceType type : {sorv::DEVICE_VPU_MOVI, sorv::DEVICE_GPU_GENX, sorv::DEVICE_CPU}) {
        sorv::LoadParam param(type, "", "", true, 1000);
        param.m_bMonitor = false;
        devices->LoadResource(&param);
        mask |= type;
    }
    std::vector<sorv::ResourceManagerIF::Ptr> list;
    // The result is whether GetAllResourceByType succeeds for the combined mask; the list itself
    // is discarded.
    return devices->GetAllResourceByType(static_cast<sorv::DeviceType>(mask), list);
}

bool PipelineMgrImpl::checkPipelineTemplate(PipelineType type) {
    return type == SORV_STREAM || type == SORV_IMAGE;
}

// Returns a shared pointer, so a caller keeps the pipeline alive even if an unload erases the
// table entry meanwhile.
PipelineIf::Ptr PipelineMgrImpl::findPipeline(const std::string& pipelineId) {
    std::lock_guard<std::mutex> lock(mgr_mutex_);
    auto it = pipelines_.find(pipelineId);
    return it == pipelines_.end() ? nullptr : it->second;
}

namespace {
// An inference request for a pipeline the manager no longer holds: its
// session knew it, so it has been unloaded since.
bool refuseGone(const PipelineIdentity* id) {
    if (id) refuseInference("Pipeline " + publicPipelineId(id->pipeline_id_) + " has been unloaded", true);
    return false;
}
}  // namespace

PipelineIf::Ptr PipelineMgrImpl::lookup(const PipelineIdentity* id, const char* missing, const char* tail) {
    if (!id) {
        LOG(ERROR) << kNullId;
        return nullptr;
    }
    PipelineIf::Ptr pipeline = findPipeline(id->pipeline_id_);
    // A request naming a pipeline that is not there is refused, with its one line, by its handler.
    if (!pipeline) VLOG(2) << missing << id->pipeline_id_ << tail;
    return pipeline;
}

bool PipelineMgrImpl::createPipeline(const PipelineConfig& pipelineData, PipelineWorkStatus& status) {
    VLOG(2) << "createPipeline Enter";
    if (!checkPipelineTemplate(pipelineData.pipeline_type_)) {
        LOG(ERROR) << "Pipeline template: " << pipelineData.pipeline_type_ << "not supported";
        return false;
    }
    // The id is made before the lock; the pipeline stays invisible to other operations until
    // registered below.
    const std::string id = newPipelineId();
    const PipelineGraph graph = pipelineData.graph_;
    PipelineIf::Ptr pipeline = std::make_shared<PipelineSORVImpl>(id, graph);
    // create runs without mgr_mutex_, so a slow creation does not block other pipelines' requests.
    if (!pipeline->create(pipelineData)) {
        LOG_REPEATED(ERROR, "\"Failed to create pipeline\" lines")
            << "Failed to create pipeline:" << quoted(pipelineData.name_);
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(mgr_mutex_);
        // Both tables are filled in one critical section; copyPipelineStatus and unloadPipeline
        // need entries in both.
        pipeline_datas_[id] = pipelineData;
        pipelines_[id] = pipeline;
        // Example: name "cam" and version "1" give the key "cam1".
        const std::string key = pipelineData.name_ + pipelineData.version_;
        auto it = pipeline_type_idsmap_.find(key);
        if (it != pipeline_type_idsmap_.end()) {
            VLOG(2) << "push pipeline: " << id << ", to map key: " << quoted(key);
            it->second.push_back(id);
        } else {
            VLOG(2) << "push pipeline: " << id << ", to map with new key: " << quoted(key);
            pipeline_type_idsmap_[key] = std::vector<std::string>{id};
        }
    }
    // The status is read back from the tables just filled, so it reflects the registered pipeline.
    if (!copyPipelineStatus(id, status)) {
        LOG_REPEATED(ERROR, "\"Failed to get pipeline\" lines")
            << "Failed to get pipeline: " << quoted(pipelineData.name_) << " status";
        return false;
    }
    VLOG(2) << "createPipeline Exit!";
    return true;
}

bool PipelineMgrImpl::copyPipelineStatus(const std::string& pipelineId, PipelineWorkStatus& status) {
    std::lock_guard<std::mutex> lock(mgr_mutex_);
    auto pipeline = pipelines_.find(pipelineId);
    auto data = pipeline_datas_.find(pipelineId);
    // Either table missing the id counts as unknown; the two are filled and erased together.
    if (pipeline == pipelines_.end() || data == pipeline_datas_.end()) {
        VLOG(2) << "Can't find the pipeline:" << pipelineId;
        return false;
    }
    // The timestamp marks when this status was copied, not a pipeline event.
    status.update_time_ns_ = nowNs();
    status.id_ = pipelineId;
    status.name_ = data->second.name_;
    status.version_ = data->second.version_;
    status.pipeline_state_ = pipeline->second->getState();
    status.fps_stats_ = pipeline->second->getFpsStats();
    status.pipeline_work_queue_ = pipeline->second->getWorkQueue();
    return true;
}

bool PipelineMgrImpl::getPipelineStatus(const PipelineIdentity* id, std::vector<PipelineWorkStatus>& status) {
    if (!id) {
        LOG(ERROR) << kNullId;
        return false;
    }
    PipelineWorkStatus one;
    if (!copyPipelineStatus(id->pipeline_id_, one)) {
        VLOG(2) << "Failed to get the pipeline: " << id->pipeline_id_ << "'s status!";
        return false;
    }
    // Appends; earlier entries in the caller's vector are kept.
    status.push_back(std::move(one));
    return true;
}

bool PipelineMgrImpl::stopPipeline(const PipelineIdentity* id, std::vector<PipelineWorkStatus>& status) {
    VLOG(2) << "stopPipeline Enter!";
    PipelineIf::Ptr pipeline = lookup(id, "Can't find pipeline: ", "!");
    if (!pipeline) return false;
    const PipelineState state = pipeline->getState();
    // Any other state is refused; for example, a pipeline already STOPPING is rejected rather than
    // waited for.
    if (state != WORK && state != READY) {
        LOG_REPEATED(ERROR, "\"Can't stop pipeline\" lines")
            << "Can't stop pipeline: " << id->pipeline_id_ << " whose state: " << state;
        return false;
    }
    if (!pipeline->stop()) {
        LOG_REPEATED(ERROR, "\"Failed to stop pipeline\" lines") << "Failed to stop pipeline:" << id->pipeline_id_;
        return false;
    }
    PipelineWorkStatus one;
    if (!copyPipelineStatus(id->pipeline_id_, one)) {
        LOG_REPEATED(ERROR, "\"Failed to get pipeline\" lines")
            << "Failed to get pipeline:" << id->pipeline_id_ << "'s status";
        return false;
    }
    status.push_back(std::move(one));
    VLOG(2) << "stopPipeline Exit!";
    return true;
}

bool PipelineMgrImpl::unloadPipeline(const PipelineIdentity* id, std::vector<PipelineWorkStatus>& status) {
    VLOG(2) << "unloadPipeline Enter!";
    PipelineIf::Ptr pipeline = lookup(id, "Can't find the pipeline:  ", "!");
    if (!pipeline) return false;
    const std::string pipelineId = id->pipeline_id_;
    // The pipeline is marked and begin listeners are told before any stop. Their work for it
    // therefore ends even if the stop below fails or times out.
    pipeline->beginUnload();
    tell(beginListeners(), pipelineId);
    const PipelineState state = pipeline->getState();
    // A WORK pipeline is stopped here and a STOPPING one is waited for; any other state goes
    // straight to unload.
    if (state == WORK) {
        if (!pipeline->stop()) {
            LOG_REPEATED(ERROR, "\"Failed to stop the pipeline\" lines")
                << "Failed to stop the pipeline:  " << pipelineId << "!";
            return false;
        }
    } else if (state == STOPPING) {
        // The deadline uses the steady clock, so wall-clock changes cannot stretch or cut it. With
        // the default 10000 ms, the state is polled about every millisecond for up to ten seconds.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(stopWaitMs());
        while (pipeline->getState() == STOPPING) {
            if (std::chrono::steady_clock::now() >= deadline) {
                LOG_REPEATED(ERROR, "lines of unloads of pipelines still stopping")
                    << "Can't unload the pipeline: " << pipelineId << ", it is still stopping after " << stopWaitMs()
                    << " ms";
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    if (!pipeline->unload()) {
        LOG_REPEATED(ERROR, "\"Can't unload the pipeline\" lines")
            << "Can't unload the pipeline: " << pipelineId << "!";
        return false;
    }
    PipelineWorkStatus one;
    // The status is copied before the entries are erased, because copyPipelineStatus needs them.
    if (!copyPipelineStatus(pipelineId, one)) {
        LOG(ERROR) << "Can't get the pipeline: " << pipelineId << "'s status";
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(mgr_mutex_);
        auto data = pipeline_datas_.find(pipelineId);
        if (data == pipeline_datas_.end()) {
            LOG(ERROR) << "Can't get the pipeline: " << pipelineId << "'s data";
            return false;
        }
        const std::string key = data->second.name_ + data->second.version_;
        auto ids = pipeline_type_idsmap_.find(key);
        if (ids == pipeline_type_idsmap_.end()) {
            LOG(ERROR) << "Can't get the pipeline: " << pipelineId << "'s ids, key: " << quoted(key);
            return false;
        }
        auto pos = std::find(ids->second.begin(), ids->second.end(), pipelineId);
        // The id leaves its name-plus-version list; the list itself stays, even when empty.
        if (pos != ids->second.end()) ids->second.erase(pos);
        pipelines_.erase(pipelineId);
        pipeline_datas_.erase(pipelineId);
    }
    // Unload listeners run after the entries are gone and the lock is released, so a listener may
    // call back into the manager.
    tell(listeners(), pipelineId);
    status.push_back(std::move(one));
    VLOG(2) << "unloadPipeline Exit!";
    return true;
}

bool PipelineMgrImpl::doStreamInferAsync(const PipelineIdentity* id, std::unique_ptr<InferData> inferData,
                                         InferCallback cb) {
    VLOG(2) << "doStreamInferAsync Enter!";
    PipelineIf::Ptr pipeline = lookup(id, "Can't find the pipeline:");
    // refuseGone returns false after refusing, so the caller sees the same failure as an unknown
    // id.
    if (!pipeline) return refuseGone(id);
    LOG_REPEATED(INFO, "lines of streams started")
        << "Starting a stream on pipeline " << publicPipelineId(id->pipeline_id_);
    // A refused request is refused with its one line by its session.
    if (!pipeline->doStreamInferAsync(std::move(inferData), cb)) {
        VLOG(2) << "Failed to do stream infer for pipeline:" << id->pipeline_id_;
        return false;
    }
    VLOG(2) << "doStreamInferAsync Exit!";
    return true;
}

bool PipelineMgrImpl::doImageInferAsync(const PipelineIdentity* id, std::unique_ptr<InferData> inferData,
                                        InferCallback cb) {
    VLOG(2) << "doImageInferAsync Enter!";
    PipelineIf::Ptr pipeline = lookup(id, "Can't find the pipeline:");
    if (!pipeline) return refuseGone(id);
    // A refused request (its caller gone, the pipeline's passes done, ...)
    // is refused with its one line by its session: a client can repeat it
    // at will.
    if (!pipeline->doImageInferAsync(std::move(inferData), cb)) {
        VLOG(2) << "Failed to do image infer for pipeline:" << id->pipeline_id_;
        return false;
    }
    VLOG(2) << "doImageInferAsync Exit!";
    return true;
}

bool PipelineMgrImpl::clearImageInferCB(const PipelineIdentity* id) {
    VLOG(2) << "clearImageInferCB Enter!";
    PipelineIf::Ptr pipeline = lookup(id, "Can't find the pipeline:");
    if (!pipeline) return false;
    if (!pipeline->clearImageInferCB()) {
        LOG_REPEATED(ERROR, "\"Failed to clear image infer callback\" lines")
            << "Failed to clear image infer callback for pipeline:" << id->pipeline_id_;
        return false;
    }
    VLOG(2) << "clearImageInferCB Exit!";
    return true;
}

namespace {

// `source` is copied as a pointer; both callers pass string literals. A null result becomes a
// heartbeat event.
InferCallback eventWrapper(EventCallback cb, const char* source) {
    return [cb, source](std::unique_ptr<InferResult> result) {
        if (result) {
            cb(make_unique_quor<InferResultEvent>(source, std::move(result)));
        } else {
            cb(make_unique_quor<Event>(source, INFER_HEARBTEAT));
        }
    };
}

}  // namespace

bool PipelineMgrImpl::doStreamInferAsync(const PipelineIdentity* id, std::unique_ptr<InferData> inferData,
                                         EventCallback cb) {
    // The event forms only wrap the callback and delegate, so lookup, refusal and logging happen
    // once, in the InferCallback forms.
    InferCallback wrapper = eventWrapper(std::move(cb), "PipelineMgrImpl::doStreamInferAsync");
    return doStreamInferAsync(id, std::move(inferData), wrapper);
}

bool PipelineMgrImpl::doImageInferAsync(const PipelineIdentity* id, std::unique_ptr<InferData> inferData,
                                        EventCallback cb) {
    InferCallback wrapper = eventWrapper(std::move(cb), "PipelineMgrImpl::doImageInferAsync");
    return doImageInferAsync(id, std::move(inferData), wrapper);
}

bool PipelineMgrImpl::registerEvent(const PipelineIdentity* id, EventType type, EventCallback cb,
                                    EventOwner owner) {
    VLOG(2) << "registerEvent Enter!";
    if (!id) {
        LOG(ERROR) << kNullId;
        return false;
    }
    // Unlike lookup, the mutex is held through the pipeline's registerEvent, so an unload's table
    // removal waits until registration ends.
    std::lock_guard<std::mutex> lock(mgr_mutex_);
    auto it = pipelines_.find(id->pipeline_id_);
    if (it == pipelines_.end()) {
        LOG_REPEATED(ERROR, "\"Can't find the pipeline\" lines") << "Can't find the pipeline:" << id->pipeline_id_;
        return false;
    }
    if (!it->second->registerEvent(type, std::move(cb), owner)) {
        LOG(ERROR) << "Failed to register the event [type=" << type << "] callback for pipeline:" << id->pipeline_id_;
        return false;
    }
    VLOG(2) << "registerEvent Exit!";
    return true;
}

bool PipelineMgrImpl::clearEvent(const PipelineIdentity* id, EventType type, EventOwner owner) {
    VLOG(2) << "clearEvent Enter!";
    if (!id) {
        LOG(ERROR) << kNullId;
        return false;
    }
    // Routed before taking the lock: clearImageInferCB takes mgr_mutex_ itself through
    // findPipeline, and taking the non-recursive mutex twice would deadlock.
    if (type == INFER_RESULT) return clearImageInferCB(id);
    std::lock_guard<std::mutex> lock(mgr_mutex_);
    auto it = pipelines_.find(id->pipeline_id_);
    if (it == pipelines_.end()) {
        LOG_REPEATED(ERROR, "\"Can't find the pipeline\" lines") << "Can't find the pipeline:" << id->pipeline_id_;
        return false;
    }
    if (!it->second->clearEvent(type, owner)) {
        LOG(ERROR) << "Failed to clearEvent the event [type=" << type << "] callback for pipeline:"
                   << id->pipeline_id_;
        return false;
    }
    VLOG(2) << "clearEvent Exit!";
    return true;
}

bool PipelineMgrImpl::pipelineConfig(const PipelineIdentity* id, PipelineConfig& config) {
    VLOG(2) << "pipelineConfig Enter!";
    if (!id) {
        LOG(ERROR) << kNullId;
        return false;
    }
    std::lock_guard<std::mutex> lock(mgr_mutex_);
    auto it = pipeline_datas_.find(id->pipeline_id_);
    if (it == pipeline_datas_.end()) {
        LOG_REPEATED(ERROR, "\"Can't find the pipeline\" lines") << "Can't find the pipeline:" << id->pipeline_id_;
        return false;
    }
    // Copied out, so later table changes do not reach the caller's config.
    config = it->second;
    return true;
}

std::unique_ptr<PipelineBenchmarkData> PipelineMgrImpl::getBenchmark(const PipelineIdentity* id) {
    VLOG(2) << "PipelineMgrImpl::getBenchmark Enter!";
    if (!id) {
        LOG(ERROR) << kNullId;
        return nullptr;
    }
    // The executor gathers the sample outside the manager's lock.
    PipelineIf::Ptr pipeline = findPipeline(id->pipeline_id_);
    // Null for an id not registered.
    return pipeline ? pipeline->getBenchmark() : nullptr;
}

}  // namespace agent
}  // namespace quor
