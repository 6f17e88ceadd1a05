// The pipeline on the framework's executor. At an inference request it asks
// sorv::ExecutorManager for an executor built from the graph's configuration
// map, initialises and runs it on a detached thread of its own; executor
// outputs become InferResults for the session's result callback, the end of
// a run (a start that fails included) becomes a PIPELINE_INTERNAL_STOPPED
// event, and stop ends the executor.
//
// Must be created by std::make_shared: the run thread's completion callback
// and the executor's output callback hold only weak references, so a
// pipeline released by the manager is never touched afterwards. State and
// executor are guarded; inference requests on one pipeline are serialised.
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ExecutorManagerIF.h"
#include "HookOwner.h"
#include "wexl.h"
#include "pipeline.h"

namespace quor {
namespace agent {

class PipelineSORVImpl : public PipelineImpl, public std::enable_shared_from_this<PipelineSORVImpl> {
public:
    PipelineSORVImpl(const std::string& id, const PipelineGraph& graph);
    ~PipelineSORVImpl() override;

    bool create(const PipelineConfig& config) override;
    void beginUnload() override;
    bool unload() override;
    bool stop() override;
    PipelineState getState() override;
    FpsStats getFpsStats() override;
    std::unique_ptr<PipelineBenchmarkData> getBenchmark() override;
    // Stream pipelines: a new executor per session; refused unless READY
    // (STOPPING and STOPPED are resumed first). True once the start has
    // begun: a start that fails is the run's failure.
    bool doStreamInferAsync(std::unique_ptr<InferData> data, InferCallback cb) override;
    // Image pipelines: the first request starts the executor, every request
    // hands its images to it once it has made its stages (image id = frame
    // number, 0 to 2147483647). A resumed pipeline keeps its stopped executor
    // and refuses images; a start that fails fails the run (UNAVAIABLE), and
    // the requests waiting for it are refused with its error. A request the
    // pipeline has begun to take when a stop or an unload comes (waiting for
    // the start, or being handed on) is taken: its images not handed on by
    // then go unanswered, as those in the stages do. Images are numbered in
    // the order they are handed on, over every pass of the run; a request
    // that brings more images than the run's passes still take (iter_num x
    // time in all) has its first ones taken and the others refused (the
    // refusal noted with limitRefusal: the result is true), a request that
    // comes when they have all been taken is refused whole.
    bool doImageInferAsync(std::unique_ptr<InferData> data, InferCallback cb) override;
    bool clearImageInferCB() override;
    void doInferResultCallback(std::shared_ptr<DataBuffer> buffer) override;
    bool doResumePipeline() override;

    // The executor's output callback: one result per call, to the session
    // (none for the end-of-stream marker after the last frame).
    void PipelineOutputCallback(int tag, int frame, sorv::BufferMap buffers);

private:
    void setState(PipelineState state);
    // The id Create answered, by which refusals name the pipeline.
    std::string publicId() const;
    // Refuses a request (true) once an unload has begun.
    bool refuseUnloaded();
    bool unloadingNow();
    // The refusal of an image after the executor's run has ended.
    std::string noMoreImages(bool passesDone) const;
    // Whether a stop was asked for (else a run that ended did its passes).
    bool stopAsked();
    // Promises up to `images` more frames of the run of `executor` to a
    // request: how many its passes still take (the request's first ones),
    // with the refusal of the others noted when that is fewer.
    size_t promiseFrames(const sorv::ExecutorIF& executor, size_t images);
    sorv::ExecutorIF::Ptr currentExecutor();
    PipelineType type();
    // Resumes a STOPPING or STOPPED pipeline; false when that fails.
    bool resumeIfStopped();
    // Makes a new executor (kept in executor_) for a READY pipeline, which
    // becomes WORK, and starts a detached thread that initialises it (its
    // stages and their hooks are made there) and runs it. False, with
    // nothing changed, when no executor can be made or the pipeline is no
    // longer READY.
    bool startExecutor();
    // On the start's thread once `executor`'s init has returned: true when
    // its run is to go ahead. Otherwise the executor is stopped and its
    // run's end reported: a failed init (`error` is its first error) fails
    // the run, a stop that came meanwhile ends it.
    bool runStarted(const sorv::ExecutorIF::Ptr& executor, bool initialised, const std::string& error);
    // Waits until `executor` has made its stages (its init has returned),
    // without a lock held. RUNS: the run goes on; CUT: a stop or unload came
    // meanwhile (the request was sent before it: its images are taken and
    // go unanswered); REFUSED, with the refusal noted: its start failed or
    // the request's caller went. A request cut or refused for the run's end
    // returns once the sessions have been told of that end (within the
    // stop's bound).
    enum class StartWait { RUNS, CUT, REFUSED };
    StartWait waitStarted(const InferData& data, const sorv::ExecutorIF* executor);
    // Run thread's completion: the event, when `executor` is still current;
    // `failure` (the run's first error, empty when none) makes a working
    // pipeline UNAVAIABLE and goes with the event.
    void onRunFinished(const sorv::ExecutorIF* executor, const std::string& failure);
    // A stop that gave up waiting for `executor`'s run has told the
    // sessions: the requests waiting for its start may return.
    void stopTold(const sorv::ExecutorIF* executor);
    // onRunFinished in two steps: the state the end of `executor`'s run
    // leaves (with state_mutex_ held), then the event and the record of the
    // end (without).
    struct RunEnd {
        bool current = false;  // `executor` is the pipeline's
        bool failed = false;
        bool done = false;     // its passes are done
    };
    RunEnd settleRunEnd(const sorv::ExecutorIF* executor, const std::string& failure);
    void reportRunEnd(const sorv::ExecutorIF* executor, const RunEnd& end, const std::string& failure);
    // " failed in its run: <reason>; ..." for refusals, or empty.
    std::string failureText();
    void setInferCallback(InferCallback cb);
    // One image converted for the executor's image input; frees its pixels
    // unless they were handed on.
    struct ConvertedImage {
        uint64_t id = 0;
        char* pixels = nullptr;
        int width = 0;
        int height = 0;
        ConvertedImage() = default;
        ConvertedImage(const ConvertedImage&) = delete;
        ConvertedImage(ConvertedImage&& other) noexcept
            : id(other.id), pixels(other.pixels), width(other.width), height(other.height) {
            other.pixels = nullptr;
        }
        ~ConvertedImage() { delete[] pixels; }
    };
    // Under the start lock: checks the request and the pipeline's state,
    // converts the images and starts the executor when none runs yet (false,
    // with the refusal noted, when any of it fails).
    bool startImages(const InferData& data, std::vector<ConvertedImage>& images);
    // Converts every image of the request (false, refused with the image
    // named, when one cannot be read or its pixels cannot be allocated; or
    // when the request's caller has gone before all are converted).
    bool convertImages(const InferData& data, std::vector<ConvertedImage>& images);
    // Hands the images to the executor in turn, each with the callback of
    // the session that sent it and a copy of `budgetHold` (InferData): how
    // many it took. Once it refuses one (its run has ended meanwhile) the
    // others are not handed on.
    size_t feedImages(std::vector<ConvertedImage>& images, const sorv::ExecutorIF::Ptr& executor,
                      const InferCallback& cb, const std::shared_ptr<void>& budgetHold);

    PipelineGraph graph_;
    std::mutex m_mframenumsLock;
    int frame_nums_ = 0;  // images handed to the executor: the next frame number
    int promised_frames_ = 0;  // frames promised to requests (with m_mframenumsLock)
    // Frame number -> the id the client gave the image and the result
    // callback of the session that sent it. The executor's image input reads
    // frames 0, 1, 2, ... in turn, so images are numbered as they are handed
    // over, and their results carry the client's id again and go to that
    // session only, whatever other session works on the pipeline.
    struct ImageOrigin {
        uint64_t id = 0;
        InferCallback cb;
    };
    std::map<int, ImageOrigin> image_ids_;
    // The owner of the hook modules its runs load (with state_mutex_): the
    // pipeline's every run gets the modules its first one loaded, from the
    // hook files its Create stored (PipelineGraph::hook_files_), and they
    // are given back when it is unloaded.
    std::shared_ptr<sorv::HookOwner> hook_owner_;
    // Set by a stop for the current executor's start and run (with
    // state_mutex_): a hook load waiting for an import gives up, so that a
    // hook file whose import does not return keeps no stage from ending.
    std::shared_ptr<std::atomic<bool>> hooks_stop_;
    sorv::ExecutorIF::Ptr executor_;
    bool executor_running_ = false;  // the current executor's run was started
    bool starting_ = false;  // the current executor's init has not returned yet
    // The last executor whose run has delivered its completion (compared
    // only, never dereferenced); stop waits for it so that the stopped event
    // reaches the session before an unload can free the pipeline.
    const sorv::ExecutorIF* finished_run_ = nullptr;
    // The last executor whose sessions a stop told of its end without its
    // run having ended (it gave up waiting; compared only).
    const sorv::ExecutorIF* told_stop_ = nullptr;
    std::condition_variable run_done_cv_;  // with state_mutex_; also a start's end and a stop's beginning
    std::mutex infer_cb_mutex_;
    PipelineState pipeline_state_ = PIPELINE_STATE_END;
    PipelineType pipeline_type_ = PIPELINE_TEMPLATE_END;
    std::string failure_;  // the failed run's first error (with state_mutex_)
    bool unloading_ = false;  // an unload has begun (with state_mutex_)
    bool stop_asked_ = false;  // stop was called since the current executor started (with state_mutex_)
    InferCallback internal_infer_cb_;
    std::mutex state_mutex_;  // pipeline_state_, pipeline_type_, executor_, executor_running_, starting_, finished_run_
    // One inference request starts at a time; never held while images are
    // handed to the executor.
    std::mutex infer_start_mutex_;
};

}  // namespace agent
}  // namespace quor
