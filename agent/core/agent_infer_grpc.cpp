#include "agent_infer_grpc.h"

#include <glog/logging.h>

#include <algorithm>
#include <vector>

#include "agent_infer_result.h"
#include "agent_utils.h"
#include "RepeatedLog.h"

namespace quor {
namespace agent {

namespace qg = quor::grpcService;

namespace {

const char* kUnregistered = "Unregisted event: ";

// The lines a client's calls can make at will are bounded (RepeatedLog): a
// session's loop counts them against the client of its call. A refused
// request writes its one line as it is answered (setRefused).
void logBrokenStream(const PipelineIdentity& id) {
    LOG_REPEATED(WARNING, "lines of gRPC streams that could not be written")
        << "Failed to write to the gRPC stream of pipeline " << id.pipeline_id_ << "; the session ends as on a cancel";
}

// Writes `res` unless the call is cancelled (then logged, at error level
// when `errorLog`); false only when the write itself failed.
template <typename Writer, typename Response>
bool guardedWrite(grpc::ServerContext* context, Writer* writer, const Response& res, bool errorLog) {
    if (context->IsCancelled()) {
        if (errorLog) {
            LOG_REPEATED(ERROR, "\"The gRPC connection has been canceled\" lines")
                << "The gRPC connection has been canceled!";
        } else {
            LOG_REPEATED(WARNING, "\"The grpc calling has been canceled\" lines")
                << "The grpc calling has been canceled";
        }
        return true;
    }
    return writer->Write(res);
}

// The responses of the InferenceRes sessions; each carries `id` unless it is
// empty. A frame the pipeline failed on is answered with its number (the
// image's id) and an INTERNAL_ERROR status that says why.
qg::InferenceRes resultResponse(const InferResult& result, const std::string& id, const PipelineIdentity& pipeline) {
    qg::InferenceRes res;
    const int detections = buildMtcnnResult(result, *res.add_infer_results());
    res.set_infer_state(detections > 0 ? qg::SUCCESS : qg::EMPTY);
    if (result.failure_.empty()) {
        setOk(res.mutable_status());
    } else {
        const uint64_t frame = result.frame_.image_ ? result.frame_.image_->id_ : result.frame_.frame_id_;
        setInternalError(res.mutable_status());
        res.mutable_status()->set_message(res.status().message() + " Image " + std::to_string(frame) +
                                          " failed in pipeline " + publicPipelineId(pipeline.pipeline_id_) + ": " +
                                          result.failure_);
    }
    if (!id.empty()) res.set_id(id);
    return res;
}

// A result written after `dropped` others were dropped says so in its
// status message: the client learns what it did not get.
std::string droppedText(size_t dropped, int stallMs) {
    return std::to_string(dropped) + " results before this one were dropped: the client took none for " +
           std::to_string(stallMs) + " ms while " + std::to_string(QUORInferController::kMaxQueuedResults) +
           " waited";
}

void tellDropped(qg::InferenceRes& res, size_t dropped, int stallMs) {
    if (dropped == 0) return;
    const std::string& told = res.status().message();
    res.mutable_status()->set_message(told + (told.empty() ? "" : "; ") + droppedText(dropped, stallMs));
}

qg::InferenceRes stateResponse(qg::InferState state, const std::string& id) {
    qg::InferenceRes res;
    res.set_infer_state(state);
    setOk(res.mutable_status());
    if (!id.empty()) res.set_id(id);
    return res;
}

// The status of a session whose pipeline's run failed: the reason is the
// run's first error.
void setRunFailed(qg::ResStatus* status, const PipelineIdentity& id, const std::string& failure) {
    setInternalError(status);
    status->set_message(status->message() + " The run of pipeline " + publicPipelineId(id.pipeline_id_) +
                        " failed: " + clientText(failure));
}

// The last response of a session: the end of stream, which says what the
// client did not get (results dropped since the last one written, images
// the pipeline took and never answered), with, when the run failed, an
// INTERNAL_ERROR status and the reason first.
// `reason`, when given, is why the call itself ends (the pipeline goes on,
// unless `pipelineEnded`).
qg::InferenceRes lastResponse(const PipelineIdentity& pipeline, const std::string& id, const std::string& failure,
                              size_t dropped, size_t unanswered, int stallMs, const std::string& reason = "",
                              bool pipelineEnded = true) {
    qg::InferenceRes res = stateResponse(qg::STREAM_EOS, id);
    std::string told;
    if (!failure.empty()) {
        setRunFailed(res.mutable_status(), pipeline, failure);
        told = res.status().message();
    }
    auto add = [&told](const std::string& text) { told += (told.empty() ? "" : "; ") + text; };
    if (!reason.empty()) add(reason);
    if (dropped > 0) {
        add(droppedText(dropped, stallMs));
    }
    if (unanswered > 0) {
        add(std::to_string(unanswered) + " images were not answered: " +
            (!pipelineEnded ? std::string("the call ended before their results were sent")
                            : std::string("the pipeline ") + (failure.empty() ? "stopped" : "failed") +
                                  " before their results"));
    }
    res.mutable_status()->set_message(told);
    return res;
}

}  // namespace

qg::InferenceRes callEndResponse(const std::string& reason) {
    qg::InferenceRes res = stateResponse(qg::STREAM_EOS, "");
    res.mutable_status()->set_message(reason);
    return res;
}

// ---- StreamInfer sessions -------------------------------------------------

template <typename Request>
bool QUORStreamControllerBase<Request>::init() {
    VLOG(2) << "Calling " << class_name_ << " Init";
    PipelineMgr::Ptr mgr = PipelineMgr::instance();
    mgr->registerEvent(&pipeline_identity_, STREAM_EOS, selfCallback(), this);
    mgr->registerEvent(&pipeline_identity_, PIPELINE_INTERNAL_STOPPED, selfCallback(), this);
    VLOG(2) << "Exit from " << class_name_ << " Init";
    return true;
}

template <typename Request>
void QUORStreamControllerBase<Request>::handleEvent(std::unique_ptr<Event> event) {
    switch (event->type()) {
        case STREAM_EOS: return handleStreamEos(std::move(event));
        case GRPC_CANCEL: return handleGrpcCancel(std::move(event));
        case INFER_REQUEST: return handleInferRequest(std::move(event));
        case INFER_RESULT: return handleInferResult(std::move(event));
        case PIPELINE_INTERNAL_STOPPED: return handleInferStop(std::move(event));
        case INFER_HEARBTEAT: return handleInferHeartBeat(std::move(event));
        default: unhandled(event, kUnregistered);
    }
}

template <typename Request>
void QUORStreamControllerBase<Request>::write(const qg::InferenceRes& res) {
    if (guardedWrite(vg_server_context_, vg_writer_, res, false) || !isWork()) return;
    logBrokenStream(pipeline_identity_);
    endSession(class_name_, "handleGrpcCancel", true, true);
    VLOG(2) << "Exit " << class_name_ << " handleGrpcCancel!";
}

template <typename Request>
std::string QUORStreamControllerBase<Request>::responseId() const {
    return with_id_ ? pipeline_identity_.pipeline_id_ : std::string();
}

template <typename Request>
void QUORStreamControllerBase<Request>::handleInferRequest(std::unique_ptr<Event> event) {
    std::unique_ptr<InferData> data = takeRequest(std::move(event), "Receive infer request ");
    InferRefusal refusal;
    if (!data || startInference(std::move(data), false, refusal)) return;
    endSession(class_name_, "handleInferRequest", false, true, false);
    // The refusal is the stream's last response: it ends the stream.
    qg::InferenceRes res = stateResponse(qg::STREAM_EOS, responseId());
    setRefused(res.mutable_status(), refusal);
    write(res);
    VLOG(2) << "Exit " << class_name_ << " handleInferRequest";
}

template <typename Request>
void QUORStreamControllerBase<Request>::handleInferResult(std::unique_ptr<Event> event) {
    std::unique_ptr<InferResult> result = takeResult(std::move(event), "Receive invalid infer inference result event!");
    if (!result) return;
    qg::InferenceRes res = resultResponse(*result, responseId(), pipeline_identity_);
    tellDropped(res, takeDroppedResults(), resultStallMs());
    write(res);
}

template <typename Request>
void QUORStreamControllerBase<Request>::handleInferHeartBeat(std::unique_ptr<Event>) {
    VLOG(5) << "Send infer heartbeat!";
    write(stateResponse(qg::HEARTBEAT, pipeline_identity_.pipeline_id_));
}

template <typename Request>
void QUORStreamControllerBase<Request>::handleInferStop(std::unique_ptr<Event> event) {
    endSession(class_name_, "handleInferStop", false, true);
    write(lastResponse(pipeline_identity_, responseId(), runFailure(*event), takeDroppedResults(), 0,
                       resultStallMs()));
    VLOG(2) << "Exit " << class_name_ << " handleInferStop";
}

template <typename Request>
void QUORStreamControllerBase<Request>::handleStreamEos(std::unique_ptr<Event>) {
    endSession(class_name_, "handleStreamEos", true, true);
    write(lastResponse(pipeline_identity_, "", "", takeDroppedResults(), 0, resultStallMs()));
    VLOG(2) << "Exit " << class_name_ << " handleStreamEos";
}

template <typename Request>
void QUORStreamControllerBase<Request>::handleGrpcCancel(std::unique_ptr<Event>) {
    endSession(class_name_, "handleGrpcCancel", true, true);
    VLOG(2) << "Exit " << class_name_ << " handleGrpcCancel!";
}

template class QUORStreamControllerBase<qg::InferenceReq>;
template class QUORStreamControllerBase<qg::PipelineInferenceReq>;

// ---- DoBenchmark session ----------------------------------------------------

namespace {
const char* kBenchmark = "QUORMicroBenchmarkController";
}

bool QUORMicroBenchmarkController::init() {
    VLOG(2) << "Calling " << kBenchmark << " Init";
    PipelineMgr::Ptr mgr = PipelineMgr::instance();
    mgr->registerEvent(&pipeline_identity_, STREAM_EOS, selfCallback(), this);
    mgr->registerEvent(&pipeline_identity_, PIPELINE_INTERNAL_STOPPED, selfCallback(), this);
    VLOG(2) << "Exit from " << kBenchmark << " Init";
    return true;
}

void QUORMicroBenchmarkController::handleEvent(std::unique_ptr<Event> event) {
    switch (event->type()) {
        case STREAM_EOS: return endWith("handleStreamEos", true, false);
        case GRPC_CANCEL: return endWith("handleGrpcCancel", true, true);
        case INFER_REQUEST: return handleInferRequest(std::move(event));
        case INFER_RESULT:
            if (!dynamic_cast<InferResultEvent*>(event.get())) {
                LOG(ERROR) << "Receive invalid infer inference result event!";
            }
            return;  // results are not sent by a benchmark session
        case PIPELINE_INTERNAL_STOPPED: return handleInferStop(std::move(event));
        case BENCHMARK_DATA: return handleInferBenchmark(std::move(event));
        default: unhandled(event, kUnregistered);
    }
}

void QUORMicroBenchmarkController::endWith(const char* handler, bool stopPipeline, bool cancelTrace) {
    endSession(kBenchmark, handler, stopPipeline, true);
    VLOG(2) << "Exit " << kBenchmark << " " << handler << (cancelTrace ? "!" : "");
}

void QUORMicroBenchmarkController::handleInferStop(std::unique_ptr<Event> event) {
    endWith("handleInferStop", false, false);
    // The run's last record ends the session, also after a run shorter than
    // the sampling period; a failed run's says why it failed.
    qg::BenchmarkRes res;
    latencyRecord(res);
    const std::string failure = runFailure(*event);
    if (failure.empty()) {
        setOk(res.mutable_status());
    } else {
        setRunFailed(res.mutable_status(), pipeline_identity_, failure);
    }
    guardedWrite(vg_server_context_, vg_writer_, res, true);
}

bool QUORMicroBenchmarkController::latencyRecord(qg::BenchmarkRes& res) {
    PipelineMgr::Ptr mgr = manager();
    if (!mgr) return false;
    std::unique_ptr<PipelineBenchmarkData> data = mgr->getBenchmark(&pipeline_identity_);
    // An executor that has not finished its first pass gives an empty sample.
    if (!data || (data->ts_ == 0 && data->latency_datas_.empty())) return false;
    qg::LatencyData* latency = res.add_latency();
    latency->set_ts(data->ts_);
    for (const auto& module : data->latency_datas_) {
        qg::LatencyData_Latency* one = latency->add_latency();
        one->set_name(module.name_);
        one->set_time(module.latency_);
    }
    return true;
}

void QUORMicroBenchmarkController::handleInferRequest(std::unique_ptr<Event> event) {
    std::unique_ptr<InferData> data = takeRequest(std::move(event), "Receive infer request ");
    InferRefusal refusal;
    if (!data || startInference(std::move(data), false, refusal)) return;
    endSession(kBenchmark, "handleInferRequest", false, true, false);
    qg::BenchmarkRes res;
    setRefused(res.mutable_status(), refusal);
    guardedWrite(vg_server_context_, vg_writer_, res, true);
}

void QUORMicroBenchmarkController::handleInferBenchmark(std::unique_ptr<Event>) {
    VLOG(5) << "Calling handleInferBenchmark!";
    qg::BenchmarkRes res;
    if (!latencyRecord(res)) return;  // nothing to send yet
    setOk(res.mutable_status());
    if (!guardedWrite(vg_server_context_, vg_writer_, res, true) && isWork()) {
        logBrokenStream(pipeline_identity_);
        endWith("handleGrpcCancel", true, true);
    }
}

// ---- ImageInfer session ---------------------------------------------------

namespace {
const char* kImage = "QUORImageInferController";
}

bool QUORImageInferController::init() {
    VLOG(2) << "Calling " << kImage << " Init";
    PipelineMgr::instance()->registerEvent(&pipeline_identity_, PIPELINE_INTERNAL_STOPPED, selfCallback(), this);
    VLOG(2) << "Exit from " << kImage << " Init";
    return true;
}

void QUORImageInferController::handleEvent(std::unique_ptr<Event> event) {
    switch (event->type()) {
        case GRPC_CANCEL: return handleGrpcCancel(std::move(event));
        case INFER_REQUEST: return handleInferRequest(std::move(event));
        case INFER_RESULT: return handleInferResult(std::move(event));
        case INFER_NOMORE_REQUEST: return handleNoMoreRequests();
        case STREAM_EOS:
            if (dynamic_cast<SessionEndEvent*>(event.get())) return handleSessionEnd(std::move(event));
            break;
        case PIPELINE_INTERNAL_STOPPED: return handleInferStop(std::move(event));
        case INFER_HEARBTEAT: return handleInferHeartBeat(std::move(event));
        default: break;
    }
    unhandled(event, kUnregistered);
}

uint64_t QUORImageInferController::imagesInPipeline() const {
    // Once the pipeline has stopped, none of them is in it any more.
    if (over_.load()) return 0;
    const uint64_t taken = taken_images_.load();
    const uint64_t arrived = arrivedResults();
    return taken > arrived ? taken - arrived : 0;
}

bool QUORImageInferController::writeResponse(const qg::InferenceRes& res) {
    if (vg_server_context_->IsCancelled()) return false;
    return answerInPlace(res, 0);
}

bool QUORImageInferController::flushHeld(bool all) {
    bool written = true;
    while (!held_refusals_.empty() && (all || held_refusals_.front().after <= results_written_)) {
        HeldRefusal& held = held_refusals_.front();
        answered_images_ += held.images;
        if (written) written = guardedWrite(vg_server_context_, vg_stream_, held.res, true);
        held_refusals_.pop_front();
    }
    return written;
}

bool QUORImageInferController::answerInPlace(const qg::InferenceRes& res, size_t images) {
    // The session's images handed on so far, this request's taken ones
    // included: the refusal comes after their results.
    const uint64_t after = taken_images_.load();
    std::lock_guard<std::mutex> lock(write_mutex_);
    // Nothing follows the call's last response (the call is being ended).
    if (last_written_) return true;
    // Once the pipeline has stopped no further result comes: nothing to wait for.
    if (!over_.load() && (results_written_ < after || !held_refusals_.empty())) {
        held_refusals_.push_back(HeldRefusal{res, images, after});
        return true;
    }
    answered_images_ += images;
    return guardedWrite(vg_server_context_, vg_stream_, res, true);
}

void QUORImageInferController::write(const qg::InferenceRes& res, bool errorLog, size_t answers) {
    {
        std::lock_guard<std::mutex> lock(write_mutex_);
        answered_images_ += answers;
        results_written_ += answers;
        bool written = guardedWrite(vg_server_context_, vg_stream_, res, errorLog);
        // The client took an answer: it is not idle.
        if (written && answers > 0 && activity_) activity_();
        if (written) written = flushHeld(false);
        if (written || !isWork()) return;
    }
    logBrokenStream(pipeline_identity_);
    endSession(kImage, "handleGrpcCancel", false, false, false);
    VLOG(2) << "Exit " << kImage << " handleGrpcCancel!";
}

void QUORImageInferController::handleInferRequest(std::unique_ptr<Event> event) {
    std::unique_ptr<InferData> data = takeRequest(std::move(event), "QUORImageInferController Receive infer request ");
    if (data) feed(std::move(data));
    endIfAnswered();
}

bool QUORImageInferController::feed(std::unique_ptr<InferData> data) {
    std::vector<uint64_t> ids;
    for (const auto& image : data->image_.images_) ids.push_back(image ? image->id_ : 0);
    const size_t images = ids.size();
    bool counted = false;  // the last response will count these images
    {
        std::lock_guard<std::mutex> lock(write_mutex_);
        if (!last_written_) {
            sent_images_ += images;
            counted = true;
        }
    }
    // Counted before they are handed on: their results may come back before
    // the pipeline returns.
    taken_images_ += images;
    InferRefusal refusal;
    const bool started = startInference(std::move(data), true, refusal);
    const size_t refused = started ? std::min(refusal.images, images) : images;
    if (refused == 0) return true;
    taken_images_ -= refused;
    // A refused request, or the part of it the pipeline did not take, is
    // answered; the session goes on for the client's other requests.
    nameRefusedImages(refusal, ids);
    qg::InferenceRes res;
    setRefused(res.mutable_status(), refusal);
    {
        std::lock_guard<std::mutex> lock(write_mutex_);
        if (counted && last_written_) return started;  // the last response counted them
    }
    if (answerInPlace(res, counted ? refused : 0) || !isWork()) return started;
    logBrokenStream(pipeline_identity_);
    endSession(kImage, "handleGrpcCancel", false, false, false);
    return started;
}

void QUORImageInferController::handleInferResult(std::unique_ptr<Event> event) {
    std::unique_ptr<InferResult> result = takeResult(std::move(event), "Receive invalid infer inference result event!");
    if (!result) return;
    qg::InferenceRes res = resultResponse(*result, "", pipeline_identity_);
    tellDropped(res, takeDroppedResults(), resultStallMs());
    write(res, true, 1);
    endIfAnswered();
}

void QUORImageInferController::handleNoMoreRequests() {
    no_more_requests_ = true;
    endIfAnswered();
}

void QUORImageInferController::endIfAnswered() {
    // The end of the requests overtakes the ones still queued (a control
    // event): those count too, and so does the pipeline's stop queued behind
    // them (a request refused because the run failed has been answered, but
    // the last response must still say that the run failed).
    if (!no_more_requests_ || !isWork() || queuedRequests() > 0 || queuedStops() > 0) return;
    {
        std::lock_guard<std::mutex> lock(write_mutex_);
        if (last_written_) return;
        // Once the pipeline has stopped, what is not answered never will be:
        // the last response counts it.
        if (!over_.load() && (!held_refusals_.empty() || answered_images_ < sent_images_)) return;
    }
    // The client has sent all and has every answer: the call is over; the
    // pipeline goes on for its other sessions.
    endSession(kImage, "handleNoMoreRequests", false, false, false);
    writeLast("");
    VLOG(2) << "Exit " << kImage << " handleNoMoreRequests";
}

void QUORImageInferController::handleInferHeartBeat(std::unique_ptr<Event>) {
    VLOG(5) << "Send infer heartbeat!";
    write(stateResponse(qg::HEARTBEAT, pipeline_identity_.pipeline_id_), false);
}

void QUORImageInferController::writeLast(const std::string& reason) {
    std::lock_guard<std::mutex> lock(write_mutex_);
    flushHeld(true);  // refusals are answers: they come before the end
    const size_t unanswered = sent_images_ > answered_images_ ? sent_images_ - answered_images_ : 0;
    guardedWrite(vg_server_context_, vg_stream_,
                 lastResponse(pipeline_identity_, "", run_failure_, takeDroppedResults(), unanswered, resultStallMs(),
                              reason, reason.empty() || over_.load()),
                 false);
    last_written_ = true;
}

void QUORImageInferController::handleInferStop(std::unique_ptr<Event> event) {
    VLOG(2) << "Calling " << kImage << " handleInferStop";
    // The session's part in the pipeline is over, not its call: requests
    // the client sends meanwhile are answered with the pipeline's refusal,
    // and the call's last response, which counts what was not answered,
    // comes once the client has sent all (or the call is ended), after
    // every answer.
    PipelineMgr::Ptr mgr = manager();
    if (mgr) mgr->clearEvent(&pipeline_identity_, PIPELINE_INTERNAL_STOPPED, this);
    bool written;
    {
        std::lock_guard<std::mutex> lock(write_mutex_);
        run_failure_ = runFailure(*event);
        over_.store(true);
        // No result comes any more: the refusals held for results go out.
        written = flushHeld(true);
    }
    if (!written && isWork()) {
        logBrokenStream(pipeline_identity_);
        endSession(kImage, "handleGrpcCancel", false, false, false);
        return;
    }
    endIfAnswered();
    VLOG(2) << "Exit " << kImage << " handleInferStop";
}

void QUORImageInferController::handleSessionEnd(std::unique_ptr<Event> event) {
    // The pipeline serves other sessions: only this call ends.
    endSession(kImage, "handleSessionEnd", false, false, false);
    writeLast(static_cast<SessionEndEvent*>(event.get())->reason_);
    vg_server_context_->TryCancel();
    VLOG(2) << "Exit " << kImage << " handleSessionEnd";
}

void QUORImageInferController::handleGrpcCancel(std::unique_ptr<Event>) {
    // The pipeline serves other sessions (and later ones): a departing
    // client ends its own call only.
    endSession(kImage, "handleGrpcCancel", false, false, false);
    VLOG(2) << "Exit " << kImage << " handleGrpcCancel!";
}

}  // namespace agent
}  // namespace quor
