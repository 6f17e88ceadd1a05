// The base of every inference session controller: an event queue with its
// priority rule, the loop that hands events one at a time to the session's
// handler on a single thread, the work flag, and the EventService registry.
//
// Calling order of one session: construct; init; run on a thread; sendEvent
// from any thread (events sent before run starts wait in the queue); isWork
// polled by the owner; the owner joins the thread; destroy. The destructor
// neither stops nor joins a loop.
//
// Queue order: requests, results, end of stream and the pipeline's own stop
// keep their arrival order; cancel, heartbeat, benchmark and no-more-request
// events go to the front (the one sent last first). Control events are never
// dropped.
//
// Results are back-pressured: at most kMaxQueuedResults wait, and the
// pipeline thread that sends a further one waits until the session takes one
// (so a slow client slows the pipeline down and loses nothing). The wait ends
// at once when the session ends. A session that takes no result for
// resultStallMs() (a client that stopped reading, a receiver that does not
// answer) holds the pipeline back no longer: until it takes one again, each
// further result drops the oldest queued one, with a warning, and the next
// result a gRPC session writes tells its client how many were dropped
// (takeDroppedResults). Memory stays bounded either way, and a stop or
// unload of the pipeline never waits longer than that on a session.
//
// An image session shares its pipeline (and the thread that delivers every
// session's results) with other sessions, so its results never wait:
// setResultsWait(false) queues them at once, and the session's own handler
// holds back further requests instead (waitForResultRoom), which leaves a
// slow client to slow down itself only.
//
// Callbacks that the controller hands to the pipeline manager (bound to
// sendEvent) turn into no-ops once the controller is destroyed, so a
// pipeline that still holds one never reaches a freed controller.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "agent_pipeline.h"
#include "agent_types.h"

namespace quor {
namespace agent {

class QUORInferController : public EventService {
public:
    static constexpr size_t kMaxQueuedResults = 128;
    static constexpr int kResultStallMs = 2000;

    explicit QUORInferController(PipelineIdentity identity);
    ~QUORInferController() override;

    // The registry is kept for whoever expects an EventService; the
    // controller never calls what is registered. Both return true.
    bool registerEvent(EventType type, EventCallback cb) override;
    bool clearEvent(EventType type) override;

    // Prepares the session (registers its pipeline events; RESTful
    // controllers also start their thread).
    virtual bool init() = 0;
    // The event loop; returns once the work flag is false.
    virtual void run();

    // Queues `event` by its type and wakes the loop; true when it was queued.
    // A null event, an event sent after the session ended and an unknown
    // type are logged and dropped (false).
    bool sendEvent(std::unique_ptr<Event> event);
    // True while the session works.
    bool isWork() const { return bwork_.load(); }
    int resultStallMs() const { return result_stall_ms_; }
    // Waits up to `ms` milliseconds while kMaxQueuedResults results wait in
    // the queue; true when there is room or the session has ended.
    bool waitForResultRoom(int ms);
    // Results the session has taken so far (it moves while the client reads).
    uint64_t takenResults();
    // INFER_REQUEST events waiting in the queue.
    size_t queuedRequests();
    // PIPELINE_INTERNAL_STOPPED events waiting in the queue (behind results:
    // how the run ended is told there).
    size_t queuedStops();
    // INFER_RESULT events waiting in the queue.
    size_t queuedResults();
    // Results that have reached the session so far (queued, taken or not).
    uint64_t arrivedResults() const { return arrived_results_.load(); }
    // Before the session starts: called, on the thread that delivers it,
    // whenever a result reaches the session (and by subclasses whenever
    // their client takes one); must be cheap and take no lock of the
    // controller's.
    void setActivity(std::function<void()> activity) { activity_ = std::move(activity); }

protected:
    virtual void handleEvent(std::unique_ptr<Event> event) = 0;

    using Delivery = std::function<void(std::unique_ptr<Event>)>;
    // An EventCallback that hands to the delivery while the controller
    // exists.
    EventCallback selfCallback();
    // What an event from the pipeline (through selfCallback) meets on the
    // pipeline's thread, at once: sendEvent unless a subclass sets its own
    // here, in its constructor. It is no virtual call: a callback may come
    // while the controller is being destroyed, before it is detached.
    void setDelivery(Delivery deliver);
    // Ends the loop and lets no callback reach the controller any more; a
    // subclass that sets a delivery calls it first in its destructor.
    void detachCallbacks();
    // The pipeline manager, or null (logged) when it cannot be built.
    static PipelineMgr::Ptr manager();

    // Request skeleton: the request payload, or null after logging.
    std::unique_ptr<InferData> takeRequest(std::unique_ptr<Event> event, const std::string& trace);
    // Hands the request to the pipeline manager (stream or image form); when
    // it is refused, `refusal` says why (no reason when none was given). A
    // request the pipeline took in part is started, and `refusal` covers
    // its last refusal.images images.
    bool startInference(std::unique_ptr<InferData> data, bool image, InferRefusal& refusal);
    // Result skeleton: the result, or null after logging.
    std::unique_ptr<InferResult> takeResult(std::unique_ptr<Event> event, const char* wrongEventText);
    // End skeleton: clears the work flag, unregisters INFER_RESULT (unless
    // `clearResult` is false), PIPELINE_INTERNAL_STOPPED and (with
    // `streamEos`) STREAM_EOS, and stops the pipeline when asked. `cls` and
    // `handler` name the trace. A session whose request the pipeline refused
    // keeps its hands off the result callback, which another session may own.
    void endSession(const std::string& cls, const std::string& handler, bool stopPipeline, bool streamEos,
                    bool clearResult = true);
    // Clears the work flag and wakes a loop that waits on an empty queue.
    void stopLoop();
    // With event_queue_mutex_ held by `lock`: waits while the queue holds
    // kMaxQueuedResults results (see above); false when the session ended.
    bool waitForRoom(std::unique_lock<std::mutex>& lock);
    // The number of results dropped since the last call (0 when none).
    size_t takeDroppedResults();
    // Takes the first event of `type` out of the queue (null when none
    // waits): for an end that overtakes the events before it.
    std::unique_ptr<Event> takeQueued(EventType type);
    // Before the session starts: whether a result waits for room (default)
    // or is queued at once.
    void setResultsWait(bool wait) { results_wait_ = wait; }
    // Warning for a type the subclass does not handle.
    static void unhandled(const std::unique_ptr<Event>& event, const char* text);

    std::deque<std::unique_ptr<Event>> event_queue_;
    std::mutex event_queue_mutex_;
    std::condition_variable event_queue_cond_;
    const PipelineIdentity pipeline_identity_;
    std::map<EventType, EventCallback> event_cbs_;
    std::mutex event_cbs_mutex_;
    std::atomic<bool> bwork_;
    int result_stall_ms_ = kResultStallMs;  // set before the session starts
    std::function<void()> activity_;        // set before the session starts

private:
    struct Forwarder;
    std::shared_ptr<Forwarder> forwarder_;
    // With event_queue_mutex_:
    size_t queued_results_ = 0;   // INFER_RESULT events in the queue
    size_t queued_requests_ = 0;  // INFER_REQUEST events in the queue
    size_t queued_stops_ = 0;     // PIPELINE_INTERNAL_STOPPED events in the queue
    size_t dropped_results_ = 0;
    size_t announced_drops_ = 0;  // of dropped_results_, already told by takeDroppedResults
    uint64_t taken_results_ = 0;  // results the loop has taken
    std::atomic<uint64_t> arrived_results_{0};
    bool stalled_ = false;        // no result taken for result_stall_ms_; cleared by the next one
    bool results_wait_ = true;    // set before the session starts
    std::condition_variable room_cond_;  // a result was taken or the session ended
};

}  // namespace agent
}  // namespace quor
