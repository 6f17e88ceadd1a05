// RESTful inference sessions: results are not streamed back on a call but
// posted by HTTP to the callback URL of the request. The process-wide
// QUORRestfulInferManager keeps one controller per pipeline; each runs its
// loop on a thread of its own and posts, one at a time:
//   the result meta-data JSON to <url>/metadata/<pipeline id>,
//   each encoded frame as base64 text to <url>/image/<pipeline id>,
//   and at the end {"pipline_id", "state"} to <url>/metadata/<pipeline id>,
//   with the state "stopped" (the pipeline stopped by itself or was
//   unloaded), "stream_eos" (end of stream: the pipeline is stopped) or
//   "failed" (its run failed).
// The final state is always posted, within kLastPostMs of its own (also when
// the session ended by itself: a receiver that answers it late holds up
// neither an unload nor the session that replaces it). An unload of the
// pipeline, or the agent's stop, cuts the session as it begins, whether or
// not the run then stops: the post in flight is cut, the results still
// waiting are not posted, and the final state goes out at once. It is
// "stream_eos" when the run ended by itself (an image pipeline's passes
// done, a stream's end) and the session posted all it made, "stopped" after
// a stop, or a cut that left results unposted, "failed" when the run
// failed; an image session's also counts the images the pipeline took and
// no result was posted for ("unanswered"), a stream session's the results
// the pipeline made that it did not post ("not_posted": those a cut left,
// and those dropped while its receiver took none, see agent_infer.h).
// Each request is handed to the pipeline while its RestfulInfer call waits,
// so a request the pipeline refuses is refused to its client, with the
// reason; a session that the pipeline took no request of posts nothing, and
// a request refused while others of its session are being handed on (at the
// run's total) leaves their session as it is.
// A session posts to the callback URL of the request that started it, as
// readCallbackUrl (agent_callback_url.h) reads it: "metadata/<id>" and
// "image/<id>" join its path with one '/' (whatever it ends with), before
// its query; a fragment is dropped. A post is sent once, also when its
// receiver closes the connection without answering (agent_http_client.h). A
// controller lives until its pipeline is unloaded; a session that has ended
// refuses later requests for the same pipeline, and a working one refuses
// requests that would take it over: a second stream request, or images for
// another callback URL.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "agent_http_client.h"
#include "agent_infer.h"

namespace quor {
namespace agent {

class QUORRestfulControllerBase : public QUORInferController {
public:
    // Reads the pipeline's configuration (false when the pipeline manager
    // holds no such pipeline), registers PIPELINE_INTERNAL_STOPPED and
    // starts the loop thread.
    bool init() override;
    // Ends and joins the loop; must not run on the loop's own thread.
    ~QUORRestfulControllerBase() override;

    // Joins a request to the session: false once the session has ended or
    // is ending (the caller then makes a new session). Every join is
    // followed by start() or leave(). Requests of one session may be joined
    // and started on several threads at once.
    bool join();
    // A joined request that is refused before it reaches the pipeline.
    void leave();
    // Hands one joined request to the pipeline on the calling thread. False
    // when the pipeline refuses it, with the refusal recorded for the caller
    // (agent_refusal.h). True when it took the request, or its first
    // images: the refusal of the others is then recorded (its images
    // count). A session ends without a post when no request of it was
    // taken once none is under way; one that has taken a request ends only
    // at its pipeline's stop, after every request under way has been taken
    // or refused, and then posts its final state.
    bool start(std::unique_ptr<InferData> data);
    // The session has ended without taking any request: it posts nothing.
    bool endedUnserved();
    // True once the loop thread has returned (its last post done).
    bool finished() const { return finished_.load(); }
    bool image() const { return image_; }
    // The pipeline is being unloaded, or the agent stops: the post in
    // flight is cut, results still queued are not posted (they are counted
    // in the log and the final state), and the session ends at once with
    // its final state, whether or not the run stops; requests under way
    // are first taken or refused (see start()). Any thread; once is enough.
    void closeSoon();
    // The callback URL as readCallbackUrl gave it, and as it may be shown.
    const std::string& callback() const { return callback_; }
    const std::string& shownCallback() const { return shown_callback_; }

protected:
    QUORRestfulControllerBase(PipelineIdentity identity, std::string callback, bool image, std::string className);
    void handleEvent(std::unique_ptr<Event> event) override;
    // The pipeline's stop, when requests are being handed on, waits for
    // them from the moment it comes (see start()).
    void deliver(std::unique_ptr<Event> event);

private:
    void handleInferResult(std::unique_ptr<Event> event);
    void handleInferStop(std::unique_ptr<Event> event);
    void handleStreamEos(std::unique_ptr<Event> event);
    // closeSoon()'s end of the session (a GRPC_CANCEL event: a RESTful
    // session has no call of its own to cancel).
    void handleCut();
    // Whether the session ends now with its final state: false when
    // requests are under way (`hold`, run under start_mutex_, keeps the end
    // for settle()), or when it took none (it ends at once, posting nothing).
    bool endsServed(const char* handler, const std::function<void()>& hold);
    // Ends a session that took a request: its final state, from how the run
    // ended (`stop`, null when it has not) and what was not posted;
    // `clearResults` takes the pipeline's result callback away.
    void finish(const char* handler, const Event* stop, bool clearResults);
    void postState(const std::string& state, uint64_t unanswered = 0, uint64_t notPosted = 0);
    // Counts a failed post, and says now and then how many have failed.
    void postFailed();
    // The line that counts the session's failed posts (none when none).
    void logFailedPosts(const char* when);
    // A joined request has been taken (`taken`) or refused; see start().
    void settle(bool taken);

    const bool image_;
    const std::string callback_;  // the callback URL of the request that made the session
    const std::string shown_callback_;  // callback_ without its password
    const std::string class_name_;
    // The client whose request made the session: what the loop thread logs
    // counts against its share of the log.
    const std::string log_source_;
    std::shared_ptr<std::thread> thread_;
    std::atomic<bool> finished_{false};
    std::atomic<bool> closing_{false};
    std::atomic<uint64_t> cut_results_{0};  // results that came after the cut, while the session worked
    // Requests joined and not yet taken or refused, and what they decide.
    std::mutex start_mutex_;
    int pending_ = 0;                        // start_mutex_
    bool served_ = false;                    // start_mutex_: the pipeline took a request of this session
    bool ended_ = false;                     // start_mutex_: no request joins any more
    std::unique_ptr<Event> held_stop_;       // start_mutex_: the pipeline's stop, waiting for pending_
    bool cut_asked_ = false;                 // start_mutex_: closeSoon() came
    bool held_cut_ = false;                  // start_mutex_: the cut waits for pending_
    size_t skipped_results_ = 0;  // loop thread only
    uint64_t posted_results_ = 0;  // loop thread only
    uint64_t posts_ = 0;           // loop thread only: posts made
    uint64_t failed_posts_ = 0;    // loop thread only: of them, those that failed
    std::chrono::steady_clock::time_point told_failures_{};  // loop thread only
    std::atomic<uint64_t> taken_images_{0};  // images of the requests the pipeline took
    QUORHttpClient http_client_;
    std::string infer_report_url_;  // where results and the final state go: <callback>/metadata/<id>
    std::string state_report_url_;
    std::string infer_image_url_;   // where frames go: <callback>/image/<id>
    std::map<std::string, std::string> infer_report_options_;
    std::map<std::string, std::string> state_report_options_;
    std::map<std::string, std::string> infer_image_options_;
};

class QUORRestfulStreamInferController : public QUORRestfulControllerBase {
public:
    QUORRestfulStreamInferController(PipelineIdentity identity, std::string callback)
        : QUORRestfulControllerBase(std::move(identity), std::move(callback), false,
                                    "QUORRestfulStreamInferController") {}
};

class QUORRestfulImageInferController : public QUORRestfulControllerBase {
public:
    // Results never wait (the pipeline's other sessions share the thread
    // that delivers them); the manager holds back this session's images
    // instead while its receiver is behind.
    QUORRestfulImageInferController(PipelineIdentity identity, std::string callback)
        : QUORRestfulControllerBase(std::move(identity), std::move(callback), true,
                                    "QUORRestfulImageInferController") {
        setResultsWait(false);
    }
};

class QUORRestfulInferManager {
public:
    using Ptr = std::shared_ptr<QUORRestfulInferManager>;

    // The manager, made once (concurrent first calls get the same one). When
    // it cannot be made, throws a pointer to a new Exception (INFER_MANAGER).
    static Ptr instance();

    // Hands one request to the pipeline's session, making the session at the
    // first request. False when the callback URL (its restful_cb_) is not an
    // http or https URL readCallbackUrl takes, when the pipeline manager
    // holds no such pipeline,
    // when the pipeline's session has ended, when a working session would be
    // taken over (see above) and when the pipeline refuses the request; the
    // reason is recorded for the caller (agent_refusal.h). True, with the
    // refusal of its last images recorded, when the pipeline took a
    // request's first images only.
    bool doStreamInfer(const PipelineIdentity& identity, std::unique_ptr<InferData> data);
    bool doImageInfer(const PipelineIdentity& identity, std::unique_ptr<InferData> data);
    // Drops the pipeline's controller, after letting a session that is still
    // posting finish (bounded by kDrainMs). Called when a pipeline is
    // unloaded; not from a controller's own thread.
    void clear(const PipelineIdentity& identity);
    // Cuts the pipeline's session (closeSoon): called as its unload begins.
    void cut(const PipelineIdentity& identity);
    // The agent stops: cuts every session, so each posts its final state
    // at once whatever its pipeline's run does.
    void cutAll();
    // Waits up to `ms` milliseconds for every session to have made its last
    // post; false when one has not.
    bool waitAll(int ms);

    static constexpr int kDrainMs = 5000;
    // The bound of a session's last post (its final state), within kDrainMs
    // with the second a cut post may take to end.
    static constexpr long kLastPostMs = 3000;

private:
    // Lets `controller`'s loop finish its last posts (bounded by kDrainMs)
    // and drops this reference to it; with no lock held.
    static void retire(std::shared_ptr<QUORRestfulControllerBase> controller);

    template <typename Controller>
    bool doInfer(const PipelineIdentity& identity, std::unique_ptr<InferData> data);

    std::map<std::string, std::shared_ptr<QUORRestfulControllerBase>> infer_controllers_;
    std::mutex infer_controllers_mutex_;
    static std::shared_ptr<QUORRestfulInferManager> s_instances_;
};

}  // namespace agent
}  // namespace quor
