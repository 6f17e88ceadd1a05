#include "agent_infer_restful.h"

#include <glog/logging.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <functional>
#include <sstream>
#include <type_traits>

#include "agent_callback_url.h"
#include "agent_infer_result.h"
#include "agent_utils.h"
#include "RepeatedLog.h"

namespace quor {
namespace agent {

std::shared_ptr<QUORRestfulInferManager> QUORRestfulInferManager::s_instances_;

namespace {

// How often, at most, a session that keeps failing to post says how many of
// its posts have failed so far.
constexpr auto kFailureTellPeriod = std::chrono::seconds(sorv::RepeatedLog::kIntervalSeconds);

}  // namespace

QUORRestfulControllerBase::QUORRestfulControllerBase(PipelineIdentity identity, std::string callback, bool image,
                                                     std::string className)
    : QUORInferController(std::move(identity)), image_(image), callback_(std::move(callback)),
      shown_callback_(redactedUrl(callback_)), class_name_(std::move(className)),
      log_source_(sorv::RepeatedLog::Source::current()),
      infer_report_url_(callbackPostUrl(callback_, "metadata/" + pipeline_identity_.pipeline_id_)),
      infer_image_url_(callbackPostUrl(callback_, "image/" + pipeline_identity_.pipeline_id_)) {
    setDelivery([this](std::unique_ptr<Event> event) { deliver(std::move(event)); });
}

QUORRestfulControllerBase::~QUORRestfulControllerBase() {
    // No callback of the pipeline's reaches deliver() any more.
    detachCallbacks();
    // A receiver that does not answer must not hold the unload of the
    // pipeline: the post in flight is abandoned.
    http_client_.abandon();
    if (thread_ && thread_->joinable()) thread_->join();
}

bool QUORRestfulControllerBase::init() {
    VLOG(2) << "Calling " << class_name_ << " Init";
    bwork_.store(true);
    PipelineMgr::Ptr mgr = PipelineMgr::instance();
    PipelineConfig config;
    if (!mgr->pipelineConfig(&pipeline_identity_, config)) {
        VLOG(2) << "Failed to read pipeline config! ";
        bwork_.store(false);
        finished_.store(true);  // no loop to wait for
        return false;
    }
    mgr->registerEvent(&pipeline_identity_, PIPELINE_INTERNAL_STOPPED, selfCallback(), this);
    thread_ = std::make_shared<std::thread>([this]() {
        const sorv::RepeatedLog::Source source([this]() { return log_source_; });
        run();
        finished_.store(true);
    });
    VLOG(2) << "Exit from " << class_name_ << " Init";
    return true;
}

void QUORRestfulControllerBase::handleEvent(std::unique_ptr<Event> event) {
    switch (event->type()) {
        case STREAM_EOS:
            if (image_) break;
            return handleStreamEos(std::move(event));
        case INFER_RESULT: return handleInferResult(std::move(event));
        case PIPELINE_INTERNAL_STOPPED: return handleInferStop(std::move(event));
        case GRPC_CANCEL: return handleCut();
        default: break;
    }
    unhandled(event, "unregisted event: ");
}

void QUORRestfulControllerBase::deliver(std::unique_ptr<Event> event) {
    // A cut session posts no further result (an image session's stay with
    // the pipeline's other sessions until its run stops).
    if (event && event->type() == INFER_RESULT && closing_.load()) {
        if (isWork()) ++cut_results_;  // not posted: the final state counts it
        return;
    }
    if (event && event->type() == PIPELINE_INTERNAL_STOPPED) {
        std::lock_guard<std::mutex> lock(start_mutex_);
        if (pending_ > 0) {
            // A request under way (waiting for a start that failed, or being
            // handed on) returns after this: the stop waits for it, so that
            // its images are counted, or a session that took nothing ends
            // without a post, however the threads are scheduled.
            held_stop_ = std::move(event);
            return;
        }
    }
    sendEvent(std::move(event));
}

void QUORRestfulControllerBase::closeSoon() {
    closing_.store(true);
    http_client_.cut();
    {
        std::lock_guard<std::mutex> lock(start_mutex_);
        if (cut_asked_) return;
        cut_asked_ = true;
        if (pending_ > 0) {
            // The requests under way are taken or refused first (settle).
            held_cut_ = true;
            return;
        }
    }
    // Ahead of the results still queued: they are not posted.
    if (isWork()) sendEvent(make_unique_quor<Event>("QUORRestfulInferManager::cut", GRPC_CANCEL));
}

bool QUORRestfulControllerBase::join() {
    std::lock_guard<std::mutex> lock(start_mutex_);
    if (ended_ || !isWork()) return false;
    ++pending_;
    return true;
}

void QUORRestfulControllerBase::leave() { settle(false); }

bool QUORRestfulControllerBase::endedUnserved() {
    std::lock_guard<std::mutex> lock(start_mutex_);
    return ended_ && !served_;
}

bool QUORRestfulControllerBase::start(std::unique_ptr<InferData> data) {
    Refusal refusal;
    const size_t images = data ? data->image_.images_.size() : 0;
    // Counted before they are handed on: their results may come back first.
    if (image_) taken_images_ += images;
    const bool started = startInference(std::move(data), image_, refusal);
    // Its last images were refused: their refusal goes to the caller.
    if (image_) taken_images_ -= started ? std::min<size_t>(refusal.images, images) : images;
    settle(started);
    restoreRefusal(std::move(refusal));
    return started;
}

void QUORRestfulControllerBase::settle(bool taken) {
    std::unique_ptr<Event> stop;
    bool end = false;
    bool cut = false;
    {
        std::lock_guard<std::mutex> lock(start_mutex_);
        --pending_;
        if (taken) served_ = true;
        if (pending_ == 0) {
            stop = std::move(held_stop_);
            cut = held_cut_;
            held_cut_ = false;
            end = !served_ && !ended_;
            if (end) ended_ = true;
        }
    }
    if (end) {
        // No request of the session was taken, and none is under way: it
        // has nothing to post.
        LOG_REPEATED(ERROR, "lines of RESTful sessions that took no request")
            << "The pipeline " << pipeline_identity_.pipeline_id_
            << " took no RESTful inference request of the session; it ends";
        endSession(class_name_, "start", false, !image_, false);
    } else {
        // The pipeline's stop, or the cut, waited for the requests under
        // way; their images are now counted.
        if (stop) sendEvent(std::move(stop));
        if (cut) sendEvent(make_unique_quor<Event>("QUORRestfulInferManager::cut", GRPC_CANCEL));
    }
}

void QUORRestfulControllerBase::handleInferResult(std::unique_ptr<Event> event) {
    std::unique_ptr<InferResult> result = takeResult(
        std::move(event), image_ ? "Receive invalid infer  event!" : "Receive invalid infer inference result event!");
    if (!result) return;
    const std::string& id = pipeline_identity_.pipeline_id_;
    if (closing_.load()) {
        // The pipeline is unloaded: the final state goes out now, not after
        // the posts of every result still queued.
        if (skipped_results_++ == 0) {
            LOG_REPEATED(WARNING, "lines of RESTful sessions whose results are not posted")
                << "Pipeline " << id << " is unloaded: the results still queued for " << quoted(shown_callback_)
                << " are not posted";
        }
        return;
    }
    std::stringstream ss;
    buildMetaData(id, *result, ss);
    ++posts_;
    if (!http_client_.postJsonData(infer_report_url_, infer_report_options_, ss.str())) postFailed();
    ++posted_results_;
    const std::shared_ptr<Image>& image = result->frame_.image_;
    if (!image || closing_.load()) return;
    if (image->size_ > static_cast<uint64_t>(INT_MAX) || (image->size_ > 0 && image->cbuf() == nullptr)) {
        LOG_REPEATED(ERROR, "lines of frames too large to post") << "Frame " << image->id_ << " of pipeline " << id
                                                                 << " (" << image->size_ << " bytes) cannot be posted";
        return;
    }
    ++posts_;
    if (!http_client_.postImageData(infer_image_url_, infer_image_options_, image->cbuf(),
                                    static_cast<int>(image->size_))) {
        postFailed();
    }
}

void QUORRestfulControllerBase::postFailed() {
    // Each failure's own line is bounded; the count comes at the session's
    // end, and every so often while a long session goes on failing.
    const auto now = std::chrono::steady_clock::now();
    if (failed_posts_++ == 0) told_failures_ = now;
    if (now - told_failures_ < kFailureTellPeriod) return;
    told_failures_ = now;
    logFailedPosts("so far");
}

void QUORRestfulControllerBase::logFailedPosts(const char* when) {
    if (failed_posts_ == 0) return;
    LOG_REPEATED(WARNING, "lines counting the failed posts of RESTful sessions")
        << failed_posts_ << " of the " << posts_ << " posts of pipeline " << pipeline_identity_.pipeline_id_ << " to "
        << quoted(shown_callback_) << " have failed " << when;
}

void QUORRestfulControllerBase::postState(const std::string& state, uint64_t unanswered, uint64_t notPosted) {
    if (infer_report_url_.empty()) return;  // no request named a callback yet
    std::stringstream ss;
    buildPipelineInferState(pipeline_identity_.pipeline_id_, state, ss, unanswered, notPosted);
    // Its own bound, also after a cut: the receiver gets the final state
    // whatever became of the posts before it.
    ++posts_;
    if (!http_client_.postLastJson(infer_report_url_, ss.str(), QUORRestfulInferManager::kLastPostMs)) {
        ++failed_posts_;
    }
    logFailedPosts("(the session has ended)");
}

bool QUORRestfulControllerBase::endsServed(const char* handler, const std::function<void()>& hold) {
    bool served;
    {
        std::lock_guard<std::mutex> lock(start_mutex_);
        if (pending_ > 0) {
            // Requests are being handed on: what they come to (taken, and
            // then unanswered, or refused) is known once they return.
            hold();
            return false;
        }
        ended_ = true;
        served = served_;
    }
    // A session the pipeline took no request of (its run failed at start):
    // the refusal told the caller, and nothing is posted.
    if (!served) endSession(class_name_, handler, false, !image_, false);
    return served;
}

void QUORRestfulControllerBase::handleInferStop(std::unique_ptr<Event> event) {
    if (!endsServed("handleInferStop", [&]() { held_stop_ = std::move(event); })) return;
    finish("handleInferStop", event.get(), true);
}

void QUORRestfulControllerBase::handleCut() {
    if (!endsServed("handleCut", [&]() { held_cut_ = true; })) return;
    // How the run ended, when it has: its stop waits behind the results
    // that are now not posted.
    std::unique_ptr<Event> stop = takeQueued(PIPELINE_INTERNAL_STOPPED);
    // The results of an image pipeline that still runs go on reaching its
    // other sessions.
    finish("handleCut", stop.get(), stop || !image_);
}

void QUORRestfulControllerBase::finish(const char* handler, const Event* stop, bool clearResults) {
    // Results still queued are not posted: counted before the loop lets go
    // of them.
    skipped_results_ += queuedResults();
    endSession(class_name_, handler, false, !image_, clearResults);
    skipped_results_ += cut_results_.load();
    const std::string failure = stop ? runFailure(*stop) : std::string();
    if (!failure.empty()) {
        LOG_REPEATED(ERROR, "lines of RESTful sessions whose run failed")
            << "The run of pipeline " << pipeline_identity_.pipeline_id_ << " failed (" << failure
            << "): the RESTful session ends with the state \"failed\"";
    }
    if (skipped_results_ > 0) {
        LOG_REPEATED(WARNING, "lines counting the results RESTful sessions did not post")
            << skipped_results_ << " results of pipeline " << pipeline_identity_.pipeline_id_ << " were not posted to "
            << quoted(shown_callback_) << ": the pipeline was unloaded";
    }
    // A stream session's receiver learns how many results it did not get;
    // an image session's how many of its images got no result, as a gRPC
    // client does.
    const uint64_t notPosted = image_ ? 0 : skipped_results_ + takeDroppedResults();
    const uint64_t taken = taken_images_.load();
    const uint64_t unanswered = image_ && taken > posted_results_ ? taken - posted_results_ : 0;
    // A run that ended by itself, cut before all it made was posted, was
    // stopped for this receiver.
    const bool done = stop && runDone(*stop) && skipped_results_ == 0;
    postState(!failure.empty() ? "failed" : done ? "stream_eos" : "stopped", unanswered, notPosted);
    VLOG(2) << "Exit " << class_name_ << " " << handler;
}

void QUORRestfulControllerBase::handleStreamEos(std::unique_ptr<Event>) {
    {
        std::lock_guard<std::mutex> lock(start_mutex_);
        ended_ = true;
    }
    endSession(class_name_, "handleStreamEos", true, true);
    postState("stream_eos");
    VLOG(2) << "Exit " << class_name_ << " handleStreamEos";
}

QUORRestfulInferManager::Ptr QUORRestfulInferManager::instance() {
    static std::mutex mutex;
    std::lock_guard<std::mutex> lock(mutex);
    if (!s_instances_) {
        std::shared_ptr<QUORRestfulInferManager> manager(new (std::nothrow) QUORRestfulInferManager());
        if (!manager) {
            const std::string message = "Failed to create the restful infer manager!";
            LOG(ERROR) << message;
            throw new Exception(INFER_MANAGER, message);
        }
        std::weak_ptr<QUORRestfulInferManager> weak = manager;
        PipelineMgrImpl::addUnloadListener([weak](const std::string& pipelineId) {
            if (auto self = weak.lock()) self->clear(PipelineIdentity{pipelineId});
        });
        PipelineMgrImpl::addUnloadBeginListener([weak](const std::string& pipelineId) {
            if (auto self = weak.lock()) self->cut(PipelineIdentity{pipelineId});
        });
        s_instances_ = manager;
    }
    return s_instances_;
}

namespace {

// An image session's receiver that is behind holds back that session's next
// images; while it stays kMaxQueuedResults behind for the session's stall
// time, they are refused.
bool waitForReceiver(QUORRestfulControllerBase& controller) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(controller.resultStallMs());
    while (!controller.waitForResultRoom(100)) {
        if (std::chrono::steady_clock::now() >= deadline) {
            refuseRequest("The receiver " + quoted(controller.shownCallback()) + " has had " +
                              std::to_string(QUORInferController::kMaxQueuedResults) + " results waiting for " +
                              std::to_string(controller.resultStallMs()) + " ms: further images are refused",
                          false);
            return false;
        }
    }
    return true;
}

}  // namespace

template <typename Controller>
bool QUORRestfulInferManager::doInfer(const PipelineIdentity& identity, std::unique_ptr<InferData> data) {
    if (!data) {
        LOG(ERROR) << "Receive invalid infer request data!";
        return false;
    }
    std::string callback, fault;
    if (!readCallbackUrl(data->restful_cb_.url_, callback, fault)) {
        refuseRequest(fault);
        return false;
    }
    const std::string& id = identity.pipeline_id_;
    std::shared_ptr<QUORRestfulControllerBase> controller;
    std::shared_ptr<QUORRestfulControllerBase> ended;  // a session this request takes the place of
    bool created = false;
    {
        std::lock_guard<std::mutex> lock(infer_controllers_mutex_);
        auto it = infer_controllers_.find(id);
        // The request joins the session under this lock, so that no session
        // ends between its lookup and the join. A session that has ended
        // (its run ended or failed, or it took nothing) makes room for a
        // new one: the pipeline itself says whether it takes a new run.
        if (it != infer_controllers_.end() && it->second && it->second->join()) {
            controller = it->second;
        } else {
            if (it != infer_controllers_.end()) ended = std::move(it->second);
            controller = std::make_shared<Controller>(identity, callback);
            controller->join();
            infer_controllers_[id] = controller;
            created = true;
        }
    }
    // The ended session may still be posting its final state.
    if (ended) retire(std::move(ended));
    auto forget = [&]() {
        std::lock_guard<std::mutex> lock(infer_controllers_mutex_);
        auto it = infer_controllers_.find(id);
        if (it != infer_controllers_.end() && it->second == controller) infer_controllers_.erase(it);
    };
    if (created && !controller->init()) {
        refuseRequest("There is no pipeline " + publicPipelineId(id) + ": it was never created, or it has been unloaded");
        controller->leave();
        forget();
        return false;
    }
    if (!created) {
        // The running session keeps its callback; a request that would take
        // it over is refused.
        if (!controller->image() || !std::is_same<Controller, QUORRestfulImageInferController>::value) {
            refuseRequest("A RESTful session already runs on pipeline " + publicPipelineId(id) + "; a second one is refused");
            controller->leave();
            return false;
        }
        if (callback != controller->callback()) {
            refuseRequest("The RESTful session of pipeline " + publicPipelineId(id) + " posts to " +
                          quoted(controller->shownCallback()) + "; images for " + shownUrl(callback) +
                          " are refused");
            controller->leave();
            return false;
        }
    }
    if (controller->image() && !waitForReceiver(*controller)) {
        controller->leave();
        return false;
    }
    // The pipeline takes the request, or says why not, while the client
    // waits for the answer; a session that took nothing is gone.
    if (controller->start(std::move(data))) return true;
    if (controller->endedUnserved()) forget();
    return false;
}

bool QUORRestfulInferManager::doStreamInfer(const PipelineIdentity& identity, std::unique_ptr<InferData> data) {
    return doInfer<QUORRestfulStreamInferController>(identity, std::move(data));
}

bool QUORRestfulInferManager::doImageInfer(const PipelineIdentity& identity, std::unique_ptr<InferData> data) {
    return doInfer<QUORRestfulImageInferController>(identity, std::move(data));
}

void QUORRestfulInferManager::clear(const PipelineIdentity& identity) {
    std::shared_ptr<QUORRestfulControllerBase> controller;
    {
        std::lock_guard<std::mutex> lock(infer_controllers_mutex_);
        auto it = infer_controllers_.find(identity.pipeline_id_);
        if (it == infer_controllers_.end()) return;
        controller = std::move(it->second);
        infer_controllers_.erase(it);
    }
    // The unload's start cut the session; let it post its final state
    // before the controller goes.
    if (controller) controller->closeSoon();
    retire(std::move(controller));
}

void QUORRestfulInferManager::cut(const PipelineIdentity& identity) {
    std::shared_ptr<QUORRestfulControllerBase> controller;
    {
        std::lock_guard<std::mutex> lock(infer_controllers_mutex_);
        auto it = infer_controllers_.find(identity.pipeline_id_);
        if (it != infer_controllers_.end()) controller = it->second;
    }
    if (controller) controller->closeSoon();
}

void QUORRestfulInferManager::cutAll() {
    std::vector<std::shared_ptr<QUORRestfulControllerBase>> all;
    {
        std::lock_guard<std::mutex> lock(infer_controllers_mutex_);
        for (const auto& entry : infer_controllers_) {
            if (entry.second) all.push_back(entry.second);
        }
    }
    for (const auto& controller : all) controller->closeSoon();
}

bool QUORRestfulInferManager::waitAll(int ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        bool finished = true;
        {
            std::lock_guard<std::mutex> lock(infer_controllers_mutex_);
            for (const auto& entry : infer_controllers_) {
                finished = finished && (!entry.second || entry.second->finished());
            }
        }
        if (finished) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void QUORRestfulInferManager::retire(std::shared_ptr<QUORRestfulControllerBase> controller) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kDrainMs);
    while (controller && !controller->finished() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

}  // namespace agent
}  // namespace quor
