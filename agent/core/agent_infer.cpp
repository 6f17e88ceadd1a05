/*
 * Implements the controller base that every session builds on. Events from client calls and
 * pipeline callbacks enter through sendEvent, which files them into one deque under
 * event_queue_mutex_ and keeps per-type counters. run pops them from the front on the session
 * thread and passes each to handleEvent with the mutex released. Results are throttled through
 * room_cond_: a sender waits in waitForRoom until the loop takes a result, or until the session is
 * marked stalled, after which the oldest queued result is dropped instead. Pipeline callbacks pass
 * through a shared Forwarder, so detachCallbacks can cut them off before the controller is freed.
 */
#include "agent_infer.h"

#include <glog/logging.h>

#include <chrono>

#include "RepeatedLog.h"

namespace quor {
namespace agent {

// Lets callbacks reach the controller only while it exists.
struct QUORInferController::Forwarder {
    // Held for the whole delivery, so detachCallbacks cannot clear the controller while a callback
    // is still inside deliver.
    std::mutex mutex;
    // Non-null until detached; selfCallback's lambda does nothing once this is null.
    QUORInferController* controller;
    QUORInferController::Delivery deliver;
};

QUORInferController::QUORInferController(PipelineIdentity identity)
    : pipeline_identity_(std::move(identity)), bwork_(true), forwarder_(std::make_shared<Forwarder>()) {
    forwarder_->controller = this;
    // The lambda captures this, so it may only run while controller is non-null, which the
    // Forwarder mutex guarantees.
    forwarder_->deliver = [this](std::unique_ptr<Event> event) { sendEvent(std::move(event)); };
}

// Only detaches and ends the loop; it does not join the thread that runs it.
QUORInferController::~QUORInferController() { detachCallbacks(); }

void QUORInferController::detachCallbacks() {
    stopLoop();  // a pipeline thread waiting for room returns and lets go of the forwarder
    // Blocks until any delivery in flight has returned before clearing both fields.
    std::lock_guard<std::mutex> lock(forwarder_->mutex);
    forwarder_->controller = nullptr;
    forwarder_->deliver = nullptr;
}

void QUORInferController::setDelivery(Delivery deliver) {
    std::lock_guard<std::mutex> lock(forwarder_->mutex);
    forwarder_->deliver = std::move(deliver);
}

EventCallback QUORInferController::selfCallback() {
    // The lambda holds its own shared_ptr, so the Forwarder outlives the controller; the pointer
    // inside tells whether the controller still exists.
    std::shared_ptr<Forwarder> forwarder = forwarder_;
    return [forwarder](std::unique_ptr<Event> event) {
        std::lock_guard<std::mutex> lock(forwarder->mutex);
        if (forwarder->controller) forwarder->deliver(std::move(event));
    };
}

bool QUORInferController::registerEvent(EventType type, EventCallback cb) {
    std::lock_guard<std::mutex> lock(event_cbs_mutex_);
    // Replaces any earlier callback for the type; nothing in this file reads the map.
    event_cbs_[type] = std::move(cb);
    return true;
}

bool QUORInferController::clearEvent(EventType type) {
    std::lock_guard<std::mutex> lock(event_cbs_mutex_);
    // Stores an empty callback rather than erasing, so the key stays in the map.
    event_cbs_[type] = EventCallback();
    return true;
}

bool QUORInferController::sendEvent(std::unique_ptr<Event> event) {
    if (!event) {
        LOG(WARNING) << "Invalide event!";
        return false;
    }
    if (!bwork_.load()) {
        // Results and ticks keep coming for a while after a client's
        // session has ended.
        LOG_REPEATED(WARNING, "\"QUOR infer has been exited\" lines") << "QUOR infer has been exited!";
        return false;
    }
    std::unique_ptr<Event> dropped;  // destroyed after the lock is released
    // Read before the event is moved into the queue; used after the lock is released to count the
    // arrival and call activity_, which must take no controller lock.
    const bool result = event->type() == INFER_RESULT;
    {
        std::unique_lock<std::mutex> lock(event_queue_mutex_);
        switch (event->type()) {
            case INFER_REQUEST:
                ++queued_requests_;
                event_queue_.push_back(std::move(event));
                break;
            case PIPELINE_INTERNAL_STOPPED:  // after the results the pipeline made before it stopped
                ++queued_stops_;
                event_queue_.push_back(std::move(event));
                break;
            case STREAM_EOS:
                event_queue_.push_back(std::move(event));
                break;
            case INFER_RESULT:
                // With waiting off, a result is appended with no bound check and nothing is
                // dropped.
                if (!results_wait_) {
                    event_queue_.push_back(std::move(event));
                    ++queued_results_;
                    break;
                }
                // The wait releases the mutex, so other senders and the loop may change the queue
                // before this returns.
                if (!waitForRoom(lock)) {
                    LOG_REPEATED(WARNING, "\"QUOR infer has been exited\" lines") << "QUOR infer has been exited!";
                    return false;
                }
                // The queue can still be full here only when stalled_ is set. Example: 128 results
                // queued and stalled, so the oldest is removed (127), then the new one is pushed
                // back (128).
                if (queued_results_ >= kMaxQueuedResults) {
                    for (auto it = event_queue_.begin(); it != event_queue_.end(); ++it) {
                        if (*it && (*it)->type() == INFER_RESULT) {
                            dropped = std::move(*it);
                            event_queue_.erase(it);
                            --queued_results_;
                            break;
                        }
                    }
                    // Post-increment, so the 1st, 101st, 201st and later drops log, and the
                    // message shows the count after the increment (1, 101 and so on).
                    if (dropped_results_++ % 100 == 0) {
                        LOG_REPEATED(WARNING, "lines of sessions whose results are dropped")
                            << "Pipeline " << pipeline_identity_.pipeline_id_ << ": the session took no result for "
                            << result_stall_ms_ << " ms; dropped the oldest of " << kMaxQueuedResults
                            << " queued results (" << dropped_results_ << " dropped so far)";
                    }
                }
                event_queue_.push_back(std::move(event));
                ++queued_results_;
                break;
            case GRPC_CANCEL:
            case INFER_NOMORE_REQUEST:
            case INFER_HEARBTEAT:
            case BENCHMARK_DATA:
                // Pushing to the front lets control events overtake queued requests and results.
                event_queue_.push_front(std::move(event));
                break;
            default:
                LOG(WARNING) << "Unregisted event: " << static_cast<int>(event->type());
                return false;
        }
        // Notifies while the lock is held, so run cannot check the predicate and then miss this
        // wakeup.
        event_queue_cond_.notify_all();
    }
    if (result) {
        ++arrived_results_;
        if (activity_) activity_();
    }
    return true;
}

bool QUORInferController::waitForRoom(std::unique_lock<std::mutex>& lock) {
    using Clock = std::chrono::steady_clock;
    // Progress is measured by taken_results_. Example: with a 2000 ms stall, a take at 1500 ms
    // moves the deadline to 3500 ms. A timeout with no take sets stalled_, which also lets later
    // senders skip the wait until run takes a result.
    uint64_t seen = taken_results_;
    Clock::time_point stallEnd = Clock::now() + std::chrono::milliseconds(result_stall_ms_);
    while (queued_results_ >= kMaxQueuedResults && bwork_.load() && !stalled_) {
        if (room_cond_.wait_until(lock, stallEnd) == std::cv_status::timeout && taken_results_ == seen) {
            stalled_ = true;
        } else if (taken_results_ != seen) {
            seen = taken_results_;
            stallEnd = Clock::now() + std::chrono::milliseconds(result_stall_ms_);
        }
    }
    // True means there is room or the session is stalled; false means the session ended.
    return bwork_.load();
}

bool QUORInferController::waitForResultRoom(int ms) {
    std::unique_lock<std::mutex> lock(event_queue_mutex_);
    // Ignores stalled_, so this waits the full ms while the queue is full and the session works.
    return room_cond_.wait_for(lock, std::chrono::milliseconds(ms), [this]() {
        return queued_results_ < kMaxQueuedResults || !bwork_.load();
    });
}

size_t QUORInferController::queuedRequests() {
    std::lock_guard<std::mutex> lock(event_queue_mutex_);
    return queued_requests_;
}

size_t QUORInferController::queuedStops() {
    std::lock_guard<std::mutex> lock(event_queue_mutex_);
    return queued_stops_;
}

size_t QUORInferController::queuedResults() {
    std::lock_guard<std::mutex> lock(event_queue_mutex_);
    return queued_results_;
}

// Scans from the front. Taking a result here wakes room waiters, but it does not add to
// taken_results_, so it does not restart a stall deadline.
std::unique_ptr<Event> QUORInferController::takeQueued(EventType type) {
    std::lock_guard<std::mutex> lock(event_queue_mutex_);
    for (auto it = event_queue_.begin(); it != event_queue_.end(); ++it) {
        if (!*it || (*it)->type() != type) continue;
        std::unique_ptr<Event> event = std::move(*it);
        event_queue_.erase(it);
        if (type == INFER_REQUEST) --queued_requests_;
        if (type == PIPELINE_INTERNAL_STOPPED) --queued_stops_;
        if (type == INFER_RESULT) {
            --queued_results_;
            room_cond_.notify_all();
        }
        return event;
    }
    return nullptr;
}

uint64_t QUORInferController::takenResults() {
    std::lock_guard<std::mutex> lock(event_queue_mutex_);
    return taken_results_;
}

size_t QUORInferController::takeDroppedResults() {
    std::lock_guard<std::mutex> lock(event_queue_mutex_);
    // Zero when nothing was dropped since the last call; each drop is reported once.
    const size_t fresh = dropped_results_ - announced_drops_;
    announced_drops_ = dropped_results_;
    return fresh;
}

void QUORInferController::run() {
    // The flag is true from construction; an ended session is not revived
    // (a RESTful controller may be destroyed before its thread gets here).
    while (bwork_.load()) {
        std::unique_ptr<Event> event;
        {
            std::unique_lock<std::mutex> lock(event_queue_mutex_);
            // After stopLoop, at most the event popped in this pass is handled; the rest stay
            // queued.
            event_queue_cond_.wait(lock, [this]() { return !event_queue_.empty() || !bwork_.load(); });
            if (event_queue_.empty()) return;
            event = std::move(event_queue_.front());
            event_queue_.pop_front();
            if (event && event->type() == INFER_REQUEST) --queued_requests_;
            if (event && event->type() == PIPELINE_INTERNAL_STOPPED) --queued_stops_;
            // Taking a result is progress: it clears the stall and wakes senders that are waiting
            // for room.
            if (event && event->type() == INFER_RESULT) {
                --queued_results_;
                ++taken_results_;
                stalled_ = false;
                room_cond_.notify_all();
            }
        }
        if (!event) {
            // sendEvent refuses null events, so this is a fault of ours: log
            // it rather than end the controller's thread with an exception.
            LOG(ERROR) << "Event is empty!";
            continue;
        }
        // Runs without the queue mutex, so handlers may call sendEvent, the counters and
        // takeQueued.
        handleEvent(std::move(event));
    }
}

void QUORInferController::stopLoop() {
    bwork_.store(false);
    // The flag is set before the lock is taken, and the notify happens under it, so a waiter
    // between its predicate check and its wait cannot miss the wakeup.
    std::lock_guard<std::mutex> lock(event_queue_mutex_);
    event_queue_cond_.notify_all();
    room_cond_.notify_all();
}

PipelineMgr::Ptr QUORInferController::manager() {
    try {
        return PipelineMgr::instance();
    } catch (Exception* e) {
        LOG(ERROR) << "No pipeline manager: " << e->Message();
        delete e;
        return nullptr;
    }
}

void QUORInferController::unhandled(const std::unique_ptr<Event>& event, const char* text) {
    LOG_REPEATED(WARNING, "lines of events a session does not handle") << text << static_cast<int>(event->type());
}

std::unique_ptr<InferData> QUORInferController::takeRequest(std::unique_ptr<Event> event, const std::string& trace) {
    VLOG(2) << trace;
    // Null when an event of INFER_REQUEST type is not an InferRequestEvent.
    auto* request = dynamic_cast<InferRequestEvent*>(event.get());
    if (!request) {
        LOG(ERROR) << "Receive invalid infer request event!";
        return nullptr;
    }
    std::unique_ptr<InferData> data = request->data();
    if (!data) LOG(ERROR) << "Receive invalid infer request data!";
    return data;
}

bool QUORInferController::startInference(std::unique_ptr<InferData> data, bool image, InferRefusal& refusal) {
    PipelineMgr::Ptr mgr = manager();
    if (!mgr) return false;
    takeRefusal();  // nothing left over from an earlier request of this thread
    const bool started = image ? mgr->doImageInferAsync(&pipeline_identity_, std::move(data), selfCallback())
                               : mgr->doStreamInferAsync(&pipeline_identity_, std::move(data), selfCallback());
    // Collects what the manager noted while handling this request.
    refusal = takeRefusal();
    // Taken whole: nothing is refused (whatever was noted on the way).
    if (started && refusal.images == 0) refusal = InferRefusal();
    return started;
}

std::unique_ptr<InferResult> QUORInferController::takeResult(std::unique_ptr<Event> event,
                                                             const char* wrongEventText) {
    auto* resultEvent = dynamic_cast<InferResultEvent*>(event.get());
    if (!resultEvent) {
        LOG(ERROR) << wrongEventText;
        return nullptr;
    }
    std::unique_ptr<InferResult> result = resultEvent->data();
    if (!result) {
        LOG(WARNING) << "Receive empty infer inference result from: " << event->source();
        return nullptr;
    }
    VLOG(2) << "Get Infer inference result and Send out";
    return result;
}

void QUORInferController::endSession(const std::string& cls, const std::string& handler, bool stopPipeline,
                                     bool streamEos, bool clearResult) {
    VLOG(2) << "Calling " << cls << " " << handler;
    // Ends the loop first, so later sendEvent calls are refused while the pipeline events are
    // unregistered.
    stopLoop();
    PipelineMgr::Ptr mgr = manager();
    if (!mgr) return;
    // With clearResult false, the INFER_RESULT registration is left as it was.
    if (clearResult) mgr->clearEvent(&pipeline_identity_, INFER_RESULT, this);
    mgr->clearEvent(&pipeline_identity_, PIPELINE_INTERNAL_STOPPED, this);
    if (streamEos) mgr->clearEvent(&pipeline_identity_, STREAM_EOS, this);
    if (stopPipeline) {
        // Filled by stopPipeline and not read afterwards.
        std::vector<PipelineWorkStatus> status;
        mgr->stopPipeline(&pipeline_identity_, status);
    }
}

}  // namespace agent
}  // namespace quor
