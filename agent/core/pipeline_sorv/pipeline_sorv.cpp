#include "pipeline_sorv.h"

#include <glog/logging.h>

#include <chrono>
#include <climits>
#include <new>
#include <thread>

#include "agent_utils.h"
#include "pipeline_output.h"
#include "RepeatedLog.h"

namespace quor {
namespace agent {

namespace {
// How many frames before the newest output a frame's image id is kept.
constexpr int kImageIdWindow = 4096;
// What a client whose run failed does: a Create uses a stored file again for
// the url it came from, so a file fixed at its url needs a new version.
constexpr char kFixedFilesAdvice[] =
    "; unload the pipeline and create it again, giving a file you fixed a new version (a stored file is used again "
    "for the URL it came from)";
}  // namespace

PipelineSORVImpl::PipelineSORVImpl(const std::string& id, const PipelineGraph& graph)
    : PipelineImpl(id), graph_(graph), hook_owner_(std::make_shared<sorv::HookOwner>(graph.hook_files_)) {}

PipelineSORVImpl::~PipelineSORVImpl() {
    unload();
}

void PipelineSORVImpl::setState(PipelineState state) {
    std::lock_guard<std::mutex> lock(state_mutex_);
    pipeline_state_ = state;
}

PipelineState PipelineSORVImpl::getState() {
    std::lock_guard<std::mutex> lock(state_mutex_);
    return pipeline_state_;
}

PipelineType PipelineSORVImpl::type() {
    std::lock_guard<std::mutex> lock(state_mutex_);
    return pipeline_type_;
}

sorv::ExecutorIF::Ptr PipelineSORVImpl::currentExecutor() {
    std::lock_guard<std::mutex> lock(state_mutex_);
    return executor_;
}

bool PipelineSORVImpl::create(const PipelineConfig& config) {
    VLOG(2) << "Pipeline::create Enter!";
    std::lock_guard<std::mutex> lock(state_mutex_);
    if (config.pipeline_type_ == SORV_STREAM || config.pipeline_type_ == SORV_IMAGE) {
        pipeline_type_ = config.pipeline_type_;
        pipeline_state_ = READY;
        return true;
    }
    LOG(ERROR) << "Invalid template value: " << config.pipeline_type_;
    pipeline_state_ = UNAVAIABLE;
    return false;
}

void PipelineSORVImpl::beginUnload() {
    std::lock_guard<std::mutex> lock(state_mutex_);
    unloading_ = true;
}

bool PipelineSORVImpl::refuseUnloaded() {
    std::lock_guard<std::mutex> lock(state_mutex_);
    if (!unloading_ && pipeline_state_ != UNLOADING && pipeline_state_ != DESTROY) return false;
    refuseInference("Pipeline " + publicId() + " has been unloaded", true);
    return true;
}

std::string PipelineSORVImpl::publicId() const { return publicPipelineId(pipeline_id_); }

bool PipelineSORVImpl::unloadingNow() {
    std::lock_guard<std::mutex> lock(state_mutex_);
    return unloading_;
}

std::string PipelineSORVImpl::noMoreImages(bool passesDone) const {
    return "Pipeline " + publicId() +
           (passesDone ? " has done its passes ([System] iter_num passes of [System] time images)"
                       : " has been stopped") +
           " and takes no more images; unload the pipeline and create it again";
}

bool PipelineSORVImpl::stopAsked() {
    std::lock_guard<std::mutex> lock(state_mutex_);
    return stop_asked_;
}

size_t PipelineSORVImpl::promiseFrames(const sorv::ExecutorIF& executor, size_t images) {
    const int limit = executor.inputFrames();
    if (limit < 0) return images;
    std::lock_guard<std::mutex> lock(m_mframenumsLock);
    const size_t left = static_cast<size_t>(limit - std::min(limit, promised_frames_));
    const size_t taken = std::min(images, left);
    promised_frames_ += static_cast<int>(taken);
    if (taken == images) return images;
    // The run's last frames go to the request that comes for them: a run
    // never waits for images that a refused request held.
    refuseInference("Pipeline " + publicId() + " takes " + std::to_string(limit) +
                    " images in all ([System] iter_num passes of [System] time images) and has been sent " +
                    std::to_string(promised_frames_) +
                    ": it takes no more images; unload the pipeline and create it again");
    return taken;
}

bool PipelineSORVImpl::unload() {
    VLOG(2) << "PipelineSORVImpl::unload Enter";
    beginUnload();
    if (getState() == WORK && !stop()) {
        LOG(ERROR) << "Failed to stop the pipeline! ";
        return false;
    }
    std::shared_ptr<sorv::HookOwner> hooks;
    {
        std::lock_guard<std::mutex> lock(state_mutex_);
        pipeline_state_ = UNLOADING;
        hooks.swap(hook_owner_);
    }
    // Its hook modules no other pipeline uses are released here.
    hooks.reset();
    setState(DESTROY);
    VLOG(2) << "PipelineSORVImpl::unload Exit";
    return true;
}

bool PipelineSORVImpl::stop() {
    VLOG(2) << "PipelineSORVImpl::stop Enter";
    {
        std::lock_guard<std::mutex> lock(infer_cb_mutex_);
        if (internal_infer_cb_) internal_infer_cb_(nullptr);
    }
    // A stage that never gives its frame back (a hook that does not
    // return) keeps the run from finishing: the stop waits for it this long.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(stopWaitMs());
    auto remainingMs = [&deadline]() {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        return static_cast<int>(std::max<int64_t>(0, left.count()));
    };
    sorv::ExecutorIF::Ptr executor;
    bool running = false;
    bool starting = false;
    PipelineType kind;
    {
        std::lock_guard<std::mutex> lock(state_mutex_);
        pipeline_state_ = STOPPING;
        stop_asked_ = true;
        if (hooks_stop_) hooks_stop_->store(true);
        executor = executor_;
        running = executor_running_;
        starting = starting_;
        kind = pipeline_type_;
    }
    run_done_cv_.notify_all();  // requests waiting for the start give up
    if (executor && starting) {
        // Its stages are still being made: the executor is asked nothing
        // meanwhile (making them holds it), and its run's thread stops it
        // once they are made. A hook load waiting for an import gives up at
        // the stop, so only a stage that is slow to make holds this up.
        std::unique_lock<std::mutex> lock(state_mutex_);
        if (!run_done_cv_.wait_for(lock, std::chrono::milliseconds(remainingMs()),
                                   [&]() { return finished_run_ == executor.get(); })) {
            lock.unlock();
            LOG(ERROR) << "Pipeline " << pipeline_id_ << " has not made its stages " << stopWaitMs()
                       << " ms after it was asked to stop (a get-object hook that does not return?); it stays "
                          "PIPELINE_STOPPING until they are made";
            // Its sessions wait no longer: their images will not be answered.
            notifyEvent(PIPELINE_INTERNAL_STOPPED, "pipeline_" + pipeline_id_);
            stopTold(executor.get());
            return false;
        }
    } else if (executor) {
        VLOG(2) << "PipelineSORVImpl to stop executor";
        // Only a running image executor waits for its "eos"; one that never
        // started would refuse it anyway.
        if (kind == SORV_IMAGE && running) {
            sorv::BufferMap eos{{"eos", nullptr}};
            int frame;
            {
                std::lock_guard<std::mutex> lock(m_mframenumsLock);
                frame = frame_nums_;
            }
            executor->addInput(frame, eos, -1);
            VLOG(2) << "PipelineSORVImpl SORV_IMAGE send eos to executor";
        }
        if (!executor->stopWithin(remainingMs())) {
            LOG(ERROR) << "Pipeline " << pipeline_id_ << " has not stopped " << stopWaitMs()
                       << " ms after it was asked to: a stage still works on a frame (a hook that does not "
                          "return?); it stays PIPELINE_STOPPING until its run ends";
            // Its sessions wait no longer: their images will not be answered.
            notifyEvent(PIPELINE_INTERNAL_STOPPED, "pipeline_" + pipeline_id_);
            stopTold(executor.get());
            return false;
        }
        // The frame in work when the stop came still reaches the session
        // (which counts it as dropped when it can take no more): the result
        // callback is let go only once the executor has stopped.
        // The executor's stop may return before its run has called back;
        // the session learns of the end only from that call.
        if (running) {
            std::unique_lock<std::mutex> lock(state_mutex_);
            if (!run_done_cv_.wait_for(lock, std::chrono::milliseconds(std::max(remainingMs(), 1000)),
                                       [&]() { return finished_run_ == executor.get(); }))
                LOG(ERROR) << "The run of pipeline " << pipeline_id_ << " did not report its end in time";
        }
    }
    {
        std::lock_guard<std::mutex> lock(infer_cb_mutex_);
        internal_infer_cb_ = nullptr;
    }
    setState(STOPPED);
    VLOG(2) << "PipelineSORVImpl stop Exit";
    return true;
}

FpsStats PipelineSORVImpl::getFpsStats() {
    return FpsStats();
}

std::unique_ptr<PipelineBenchmarkData> PipelineSORVImpl::getBenchmark() {
    VLOG(2) << "PipelineSORVImpl::getBenchmark Enter";
    auto data = make_unique_quor<PipelineBenchmarkData>();
    sorv::ExecutorIF::Ptr executor = currentExecutor();
    std::unique_ptr<sorv::BenchmarkData> sample = executor ? executor->getBenchmarkData() : nullptr;
    if (sample) {
        data->ts_ = static_cast<int64_t>(sample->timeStamp);
        data->frame_id_ = -1;
        for (const auto& module : sample->moduleDatas) {
            LatencyData latency;
            latency.name_ = module.first;
            try {
                latency.latency_ = std::stof(module.second);
            } catch (const std::exception& e) {
                LOG(ERROR) << "Exception when parse benchmark data, exception: " << e.what();
                break;
            }
            data->latency_datas_.push_back(std::move(latency));
        }
    }
    VLOG(2) << "PipelineSORVImpl::getBenchmark exit";
    return data;
}

void PipelineSORVImpl::setInferCallback(InferCallback cb) {
    std::lock_guard<std::mutex> lock(infer_cb_mutex_);
    internal_infer_cb_ = std::move(cb);
}

bool PipelineSORVImpl::resumeIfStopped() {
    const PipelineState state = getState();
    if ((state == STOPPING || state == STOPPED) && !doResumePipeline()) {
        LOG(ERROR) << "Failed to resume the pipeline!";
        return false;
    }
    return true;
}

bool PipelineSORVImpl::startExecutor() {
    VLOG(1) << "Making the executor of pipeline " << pipeline_id_;
    std::map<std::string, std::string> config = graph_.config_;
    sorv::ExecutorIF::Ptr executor = sorv::ExecutorManager::getExecutorManager()->getExecutor(config);
    if (!executor) {
        LOG_REPEATED(ERROR, "\"Failed to create the executor\" lines")
            << "Failed to create the executor for pipeline: " << pipeline_id_;
        return false;
    }
    std::shared_ptr<sorv::HookOwner> hooks;
    auto hooksStop = std::make_shared<std::atomic<bool>>(false);
    {
        std::lock_guard<std::mutex> lock(state_mutex_);
        if (pipeline_state_ != READY || !hook_owner_) {
            LOG(ERROR) << "Pipeline " << pipeline_id_ << " was stopped or unloaded while its executor started";
            return false;
        }
        executor_ = executor;
        executor_running_ = false;
        stop_asked_ = false;
        starting_ = true;
        pipeline_state_ = WORK;
        hooks = hook_owner_;
        hooks_stop_ = hooksStop;
    }
    // Output made after an error is no result the client may trust, and a
    // stage failing on every frame must not keep the session waiting.
    executor->setStopAtFirstError(true);
    // Pictures whose size is known only once they arrive (a network
    // stream's) are held to the budget then.
    if (graph_.picture_check_) executor->setPictureCheck(graph_.picture_check_());
    VLOG(1) << "Making the stages of pipeline " << pipeline_id_;
    std::weak_ptr<PipelineSORVImpl> weak = weak_from_this();
    auto output = [weak](int tag, int frame, sorv::BufferMap buffers) {
        if (auto self = weak.lock()) self->PipelineOutputCallback(tag, frame, std::move(buffers));
    };
    // The stages are made (and their hook files imported) on the run's own
    // thread, never on a caller's: a hook file whose import does not return
    // then holds that thread only, and the pipeline's stop, its sessions and
    // their calls end in bounded time all the same.
    std::thread([executor, weak, output, hooks, hooksStop]() {
        // The hooks its stages make (here and at each pass) are the
        // pipeline's, and a stop ends their loads' waits.
        sorv::HookOwner::Scope hookScope(hooks.get(), hooksStop.get());
        sorv::ErrorRecord initErrors;
        bool initialised;
        {
            sorv::ErrorRecord::Scope scope(&initErrors);
            initialised = executor->init(nullptr, output);
        }
        const sorv::ExecutorIF* raw = executor.get();
        {
            std::shared_ptr<PipelineSORVImpl> self = weak.lock();
            if (!self) {
                executor->stop();
                return;
            }
            if (!self->runStarted(executor, initialised, initErrors.first())) return;
        }
        executor->run([weak, raw]() {
            if (auto self = weak.lock()) self->onRunFinished(raw, raw->firstError());
        });
    }).detach();
    return true;
}

bool PipelineSORVImpl::runStarted(const sorv::ExecutorIF::Ptr& executor, bool initialised, const std::string& error) {
    // A run that cannot start has failed (its sessions are told why, and the
    // pipeline refuses what follows with that reason); one a stop overtook
    // has stopped. Settled with the start's end, so that no request sees a
    // start that is over but not yet failed.
    const std::string failure =
        initialised ? std::string()
                    : (error.empty() ? std::string("its stages could not be made (the agent's log says why)") : error);
    bool run = false;
    bool stopped = false;
    RunEnd end;
    {
        std::lock_guard<std::mutex> lock(state_mutex_);
        const bool current = executor_ == executor;
        stopped = stop_asked_;
        if (current) starting_ = false;
        if (initialised && current && !stop_asked_ && pipeline_state_ == WORK) {
            executor_running_ = true;
            run = true;
        } else {
            end = settleRunEnd(executor.get(), failure);
        }
    }
    run_done_cv_.notify_all();  // requests waiting for the start go on
    if (run) {
        VLOG(1) << "The executor of pipeline " << pipeline_id_ << " runs";
        return true;
    }
    // A client can start a run that fails at once as often as it likes.
    if (!initialised && stopped) {
        LOG_REPEATED(INFO, "lines of pipelines stopped while they made their stages")
            << "Pipeline " << pipeline_id_ << " was stopped while it made its stages";
    } else if (!initialised) {
        LOG_REPEATED(ERROR, "\"Failed to init the executor\" lines")
            << "Failed to init the executor for pipeline: " << pipeline_id_;
    }
    executor->stop();
    reportRunEnd(executor.get(), end, failure);
    return false;
}

PipelineSORVImpl::StartWait PipelineSORVImpl::waitStarted(const InferData& data, const sorv::ExecutorIF* executor) {
    enum class Outcome { STARTED, GONE, CUT, FAILED } outcome = Outcome::STARTED;
    {
        std::unique_lock<std::mutex> lock(state_mutex_);
        if (starting_ && executor_.get() == executor) {
            VLOG(2) << "A request for pipeline " << pipeline_id_ << " waits for its run to start";
        }
        while (starting_ && executor_.get() == executor && !stop_asked_ && !unloading_) {
            if (data.abandoned_ && data.abandoned_()) {
                outcome = Outcome::GONE;
                break;
            }
            run_done_cv_.wait_for(lock, std::chrono::milliseconds(50));
        }
        if (outcome != Outcome::GONE) {
            if (unloading_ || executor_.get() != executor || stop_asked_) {
                outcome = Outcome::CUT;
            } else if (!failure_.empty()) {
                outcome = Outcome::FAILED;
            }
        }
        if (outcome == Outcome::CUT || outcome == Outcome::FAILED) {
            // The sessions hear of the run's end (the stop, or the failed
            // start) before the requests waiting for its start return: a
            // session then knows, whatever the threads' pace, that such a
            // request was under way when the run ended, and counts its
            // images (or, refused, that it took nothing) before it ends.
            // A stop tells them within its own bound.
            run_done_cv_.wait_for(lock, std::chrono::milliseconds(stopWaitMs() + 1000), [&]() {
                return finished_run_ == executor || told_stop_ == executor;
            });
        }
    }
    switch (outcome) {
        case Outcome::STARTED: return StartWait::RUNS;
        case Outcome::CUT: return StartWait::CUT;
        case Outcome::GONE:
            refuseInference("The caller of the request for pipeline " + publicId() +
                            " has gone (cancelled or past its deadline) while the pipeline started its run");
            return StartWait::REFUSED;
        case Outcome::FAILED: refuseInference("Pipeline " + publicId() + failureText()); return StartWait::REFUSED;
    }
    return StartWait::REFUSED;
}

PipelineSORVImpl::RunEnd PipelineSORVImpl::settleRunEnd(const sorv::ExecutorIF* executor,
                                                        const std::string& failure) {
    RunEnd end;
    // A run that ended after the pipeline moved on to a new executor
    // belongs to no current session.
    end.current = executor_.get() == executor;
    // A run that a stop ended has not failed (its stages' errors after the
    // stop are not recorded); one that failed leaves the pipeline unusable
    // until it is unloaded.
    if (end.current && !failure.empty() && pipeline_state_ == WORK) {
        pipeline_state_ = UNAVAIABLE;
        failure_ = failure;
        end.failed = true;
    } else if (end.current && pipeline_state_ == WORK) {
        // Its passes are done (a stream has ended): STOPPED, as after a
        // stop, says what a new request meets: a new stream starts a new
        // run; images are refused, saying so.
        pipeline_state_ = STOPPED;
        end.done = true;
    } else if (end.current && pipeline_state_ == STOPPING && stop_asked_) {
        // A stop that gave up waiting for this run: it has stopped now, and
        // an unload waiting for that goes ahead.
        pipeline_state_ = STOPPED;
    }
    return end;
}

void PipelineSORVImpl::reportRunEnd(const sorv::ExecutorIF* executor, const RunEnd& end, const std::string& failure) {
    // The failure may quote a hook's traceback: one line, at a bounded rate.
    if (end.failed) {
        LOG_REPEATED(ERROR, "lines of failed runs") << "The run of pipeline " << pipeline_id_ << " failed: " << failure;
    }
    if (end.current) {
        notifyEvent(PIPELINE_INTERNAL_STOPPED, "pipeline_" + pipeline_id_, end.failed ? failure : "", end.done);
    }
    {
        std::lock_guard<std::mutex> lock(state_mutex_);
        finished_run_ = executor;
    }
    run_done_cv_.notify_all();
}

void PipelineSORVImpl::stopTold(const sorv::ExecutorIF* executor) {
    {
        std::lock_guard<std::mutex> lock(state_mutex_);
        told_stop_ = executor;
    }
    run_done_cv_.notify_all();
}

void PipelineSORVImpl::onRunFinished(const sorv::ExecutorIF* executor, const std::string& failure) {
    RunEnd end;
    {
        std::lock_guard<std::mutex> lock(state_mutex_);
        end = settleRunEnd(executor, failure);
    }
    reportRunEnd(executor, end, failure);
}

bool PipelineSORVImpl::doStreamInferAsync(std::unique_ptr<InferData> data, InferCallback cb) {
    VLOG(2) << "PipelineSORVImpl::doPipelineInferAsync Enter";
    if (!data) {
        LOG(WARNING) << "The infer data is empty!";
        return false;
    }
    std::lock_guard<std::mutex> serial(infer_start_mutex_);
    if (type() != SORV_STREAM) {
        refuseInference("Pipeline " + publicId() + " takes images, not a stream", true);
        return false;
    }
    if (refuseUnloaded()) return false;
    if (!resumeIfStopped()) return false;
    if (getState() != READY) {
        const std::string failure = failureText();
        refuseInference("Pipeline " + publicId() +
                        (failure.empty() ? " serves another stream session; a new stream is taken once it has ended"
                                         : failure));
        return false;
    }
    setInferCallback(std::move(cb));
    if (!startExecutor()) {
        refuseInference("Pipeline " + publicId() + " failed to start its executor");
        return false;
    }
    VLOG(2) << "PipelineSORVImpl::doPipelineInferAsync Exit";
    return true;
}

std::string PipelineSORVImpl::failureText() {
    std::lock_guard<std::mutex> lock(state_mutex_);
    if (failure_.empty()) return "";
    return " failed in its run: " + failure_ + kFixedFilesAdvice;
}

bool PipelineSORVImpl::doImageInferAsync(std::unique_ptr<InferData> data, InferCallback cb) {
    VLOG(2) << "PipelineSORVImpl::doImageInferAsync Enter";
    if (!data) {
        LOG(WARNING) << "The infer data is empty!";
        return false;
    }
    std::vector<ConvertedImage> images;
    if (!startImages(*data, images)) return false;
    // Fed without the start lock: a push may wait for room in the first
    // stage, and other sessions' requests must not wait behind it.
    // Only a session whose images are taken hears of the pipeline's stop.
    sorv::ExecutorIF::Ptr executor = currentExecutor();
    if (!executor) {
        refuseInference(noMoreImages(false));
        return false;
    }
    switch (waitStarted(*data, executor.get())) {
        case StartWait::RUNS: break;
        case StartWait::CUT:
            // Sent before the stop: its images are the session's to count
            // as unanswered, not a refusal of the request.
            LOG_REPEATED(WARNING, "lines of requests cut by a stop") << "Pipeline " << pipeline_id_
                << " was stopped before its run started: " << images.size() << " images are not answered";
            return true;
        case StartWait::REFUSED: return false;
    }
    const size_t taken = promiseFrames(*executor, images.size());
    if (taken == 0) return false;
    // The run takes the request's first images up to its total: the rest,
    // the request's last ones, are refused (promiseFrames said why).
    size_t refused = images.size() - taken;
    while (images.size() > taken) images.pop_back();
    const size_t handed = feedImages(images, executor, cb, data->budget_hold_);
    if (handed > 0) setInferCallback(std::move(cb));
    if (handed < taken) {
        // The run ended while they were handed on. Stopped or unloaded: the
        // others were sent before that and go unanswered; failed (or done,
        // which the promise rules out): they are refused with its reason.
        const std::string failure = executor->firstError();
        if (!failure.empty() || (!unloadingNow() && !stopAsked())) {
            refuseInference(failure.empty() ? noMoreImages(true)
                                            : "Pipeline " + publicId() + " failed in its run: " + failure +
                                                  kFixedFilesAdvice);
            if (handed == 0) return false;
            refused += taken - handed;
        } else {
            LOG_REPEATED(WARNING, "lines of requests cut by a stop") << "Pipeline " << pipeline_id_
                << " was stopped while " << taken - handed << " images were handed on: they are not answered";
        }
    }
    if (refused > 0) limitRefusal(refused);
    VLOG(2) << "PipelineSORVImpl::doImageInferAsync Exit";
    return true;
}

bool PipelineSORVImpl::startImages(const InferData& data, std::vector<ConvertedImage>& images) {
    std::lock_guard<std::mutex> serial(infer_start_mutex_);
    if (type() != SORV_IMAGE) {
        refuseInference("Pipeline " + publicId() + " takes a stream, not images", true);
        return false;
    }
    // Image ids travel to the executor as (int) frame numbers.
    for (const auto& image : data.image_.images_) {
        if (image && image->id_ > static_cast<uint64_t>(INT_MAX)) {
            refuseInference("Invalid image id " + std::to_string(image->id_) + " for pipeline " + publicId() +
                                ": image ids must be 0 to " + std::to_string(INT_MAX),
                            true);
            return false;
        }
    }
    if (refuseUnloaded()) return false;
    {
        // An image pipeline's executor serves one run: once it has ended
        // (its passes done, or stopped) the pipeline takes no more images,
        // and its status stays what it is.
        std::lock_guard<std::mutex> lock(state_mutex_);
        if ((pipeline_state_ == STOPPING || pipeline_state_ == STOPPED) && executor_) {
            refuseInference(noMoreImages(!stop_asked_));
            return false;
        }
    }
    if (!resumeIfStopped()) return false;
    const PipelineState state = getState();
    if (state != READY && state != WORK) {
        const std::string failure = failureText();
        refuseInference("Pipeline " + publicId() + (failure.empty() ? " is not ready for images" : failure));
        return false;
    }
    // Every image is read before anything starts: a request is taken whole
    // or refused whole, and a refused one starts no executor.
    if (!convertImages(data, images)) return false;
    if (state == READY) {
        if (currentExecutor()) {
            refuseInference("Pipeline " + publicId() +
                            " has been stopped and takes no more images; unload the pipeline and create it again");
            return false;
        }
        VLOG(2) << "Try to getExecutor ";
        if (!startExecutor()) {
            refuseInference("Pipeline " + publicId() + " failed to start its executor");
            return false;
        }
    }
    return true;
}

bool PipelineSORVImpl::convertImages(const InferData& data, std::vector<ConvertedImage>& images) {
    const size_t count = data.image_.images_.size();
    images.reserve(count);
    for (const auto& image : data.image_.images_) {
        if (data.abandoned_ && data.abandoned_()) {
            refuseInference("The caller of the request for pipeline " + publicId() +
                            " has gone (cancelled or past its deadline): decoding stopped after " +
                            std::to_string(images.size()) + " of its " + std::to_string(count) + " images");
            return false;
        }
        ConvertedImage converted;
        converted.id = image ? image->id_ : 0;
        try {
            std::string fault = "not an image of its format and size";
            if (!transferToVppBGR4<char>(std::make_shared<InferImageData>(static_cast<int>(converted.id), image),
                                         converted.pixels, converted.width, converted.height, &fault) ||
                converted.pixels == nullptr) {
                refuseInference("Image " + std::to_string(converted.id) + " for pipeline " + publicId() +
                                    " cannot be read: " + fault,
                                true);
                return false;
            }
        } catch (const std::bad_alloc&) {
            // The agent's memory, not the request, is at fault; the request
            // fails and whatever it had been given is freed.
            refuseInference("Image " + std::to_string(converted.id) + " for pipeline " + publicId() +
                            " cannot be converted: the agent has no memory for its pixels now");
            return false;
        }
        images.push_back(std::move(converted));
    }
    return true;
}

size_t PipelineSORVImpl::feedImages(std::vector<ConvertedImage>& images, const sorv::ExecutorIF::Ptr& executor,
                                    const InferCallback& cb, const std::shared_ptr<void>& budgetHold) {
    size_t handed = 0;
    for (ConvertedImage& image : images) {
        const int width = image.width, height = image.height;
        int frame;
        {
            std::lock_guard<std::mutex> lock(m_mframenumsLock);
            frame = frame_nums_++;
            image_ids_[frame] = ImageOrigin{image.id, cb};
        }
        // transferToVppBGR4 allocates with new char[] (makeOwnedArrayBuffer
        // frees uint8_t arrays): the last holder frees the pixels as chars.
        // The picture keeps its request's share of the budget until it is freed.
        sorv::ExecuteBuffer::Ptr frameBuf(new sorv::ExecuteBuffer(image.pixels, width * 4 * height),
                                          [hold = budgetHold](sorv::ExecuteBuffer* b) {
                                              delete[] static_cast<char*>(b->m_buf);
                                              delete b;
                                          });
        image.pixels = nullptr;
        sorv::describePicture(*frameBuf, sorv::RGB4, width, height);
        // The padding transferToVppBGR4 leaves after the pixels: the scaling
        // stage reads them where they lie, and keeps no copy of them.
        frameBuf->m_padding = sorv::kPicturePadding;
        // A plain 12-byte buffer: width, height, 0.
        const int32_t size[3] = {width, height, 0};
        sorv::ExecuteBuffer::Ptr resolution = sorv::makeOwnedCopy(size, sizeof(size));
        sorv::BufferMap buffers;
        buffers["dec_output_" + std::to_string(width) + "x" + std::to_string(height)] = frameBuf;
        buffers["origin_resolution"] = resolution;
        if (!executor->addInput(frame, buffers, -1)) break;  // its run has ended meanwhile
        ++handed;
    }
    return handed;
}

bool PipelineSORVImpl::clearImageInferCB() {
    VLOG(2) << "PipelineSORVImpl::clearImageInferCB Enter";
    {
        std::lock_guard<std::mutex> lock(infer_cb_mutex_);
        internal_infer_cb_ = nullptr;
        std::lock_guard<std::mutex> frames(m_mframenumsLock);
        for (auto& origin : image_ids_) origin.second.cb = nullptr;
    }
    VLOG(2) << "PipelineSORVImpl::clearImageInferCB Exit";
    return true;
}

bool PipelineSORVImpl::doResumePipeline() {
    VLOG(2) << "PipelineSORVImpl::doResumePipeline Enter";
    setState(READY);
    VLOG(2) << "PipelineSORVImpl::doResumePipeline Exit";
    return true;
}

void PipelineSORVImpl::doInferResultCallback(std::shared_ptr<DataBuffer>) {}

void PipelineSORVImpl::PipelineOutputCallback(int tag, int frame, sorv::BufferMap buffers) {
    VLOG(2) << "tag: " << tag << " frameNo:" << frame;
    // The end-of-stream marker that follows the last frame is no frame.
    for (const auto& entry : buffers) {
        if (sorv::isEosKey(entry.first)) return;
    }
    // The executor forwards no output made after an error that stopped the
    // run; what it forwards was made before or despite a failed input.
    std::unique_ptr<InferResult> result = buildInferResult(frame, buffers);
    std::lock_guard<std::mutex> delivering(infer_cb_mutex_);
    if (type() == SORV_IMAGE) {
        InferCallback cb;
        {
            std::lock_guard<std::mutex> lock(m_mframenumsLock);
            auto it = image_ids_.find(frame);
            if (it != image_ids_.end()) {
                result->frame_.frame_id_ = it->second.id;
                if (result->frame_.image_) result->frame_.image_->id_ = it->second.id;
                cb = it->second.cb;
            }
            // Every output stage reports a frame soon after the image input
            // took it; numbers far behind the newest are done with.
            image_ids_.erase(image_ids_.begin(), image_ids_.lower_bound(frame - kImageIdWindow));
        }
        if (cb) cb(std::move(result));
        return;
    }
    if (internal_infer_cb_) internal_infer_cb_(std::move(result));
}

}  // namespace agent
}  // namespace quor
