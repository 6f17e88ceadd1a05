// The session controllers of the streaming gRPC calls. Each turns the events
// of one call into the responses of that call, writing them on its own loop
// thread: StreamInfer of InferService (QUORStreamInferController) and of
// PipelineInferService (QUORStreamInfer2Controller, whose responses carry
// the internal pipeline id), DoBenchmark (QUORMicroBenchmarkController) and
// ImageInfer (QUORImageInferController).
//
// The call's handler constructs the controller with the call's context,
// request and writer (owned by the call, which must outlive the controller:
// the handler joins the loop before returning), calls init, runs `run` on a
// new thread, posts the request and its control events, and joins the thread
// once isWork() is false (or after posting a cancel).
//
// What ends a session: the pipeline's own stop (a STREAM_EOS response),
// STREAM_EOS (the pipeline is stopped, then a STREAM_EOS response), a cancel
// (nothing written; a stream session stops its pipeline, which serves it
// alone, while an image session leaves its pipeline to the other sessions
// and to later ones), a write that fails (as a cancel), and a request the
// pipeline refuses (one response whose status is INTERNAL_ERROR "Internal
// error!", or INVALID_REQ "Invalid request!" when the request is at fault,
// followed by the reason; the pipeline is left as it is). An image session
// answers a refused request the same way, naming its images, and goes on;
// it ends, with a STREAM_EOS response, once its client has sent all and
// each image has its answer (or the pipeline has stopped), or when its call
// is ended as idle; never before the client has sent all (see below).
//
// The last response accounts for what the client did not get: the
// STREAM_EOS status message counts the results dropped since the last one
// written and the images the pipeline took but never answered. When the
// pipeline's run failed, the last response is a STREAM_EOS whose status is
// INTERNAL_ERROR, "Internal error!" followed by "The run of pipeline <id>
// failed: " and the run's first error.
#pragma once

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <string>

#include "agent_infer.h"
#include "quor_agent.grpc.pb.h"

namespace quor {
namespace agent {

// The two StreamInfer sessions; `Request` is the call's request type.
template <typename Request>
class QUORStreamControllerBase : public QUORInferController {
public:
    QUORStreamControllerBase(PipelineIdentity identity, grpc::ServerContext* context, const Request* request,
                             grpc::ServerWriter<quor::grpcService::InferenceRes>* writer, std::string className,
                             bool withId)
        : QUORInferController(std::move(identity)), vg_server_context_(context), vg_req_(request),
          vg_writer_(writer), class_name_(std::move(className)), with_id_(withId) {}

    // Registers STREAM_EOS and PIPELINE_INTERNAL_STOPPED; always true.
    bool init() override;

protected:
    void handleEvent(std::unique_ptr<Event> event) override;

private:
    void handleInferRequest(std::unique_ptr<Event> event);
    void handleInferResult(std::unique_ptr<Event> event);
    void handleInferHeartBeat(std::unique_ptr<Event> event);
    void handleInferStop(std::unique_ptr<Event> event);
    void handleStreamEos(std::unique_ptr<Event> event);
    void handleGrpcCancel(std::unique_ptr<Event> event);
    void write(const quor::grpcService::InferenceRes& res);
    // The pipeline id for results and the last response, or empty.
    std::string responseId() const;

    grpc::ServerContext* vg_server_context_;
    const Request* vg_req_;
    grpc::ServerWriter<quor::grpcService::InferenceRes>* vg_writer_;
    const std::string class_name_;
    const bool with_id_;  // results and the last response carry the pipeline id
};

class QUORStreamInferController : public QUORStreamControllerBase<quor::grpcService::InferenceReq> {
public:
    QUORStreamInferController(PipelineIdentity identity, grpc::ServerContext* context,
                              const quor::grpcService::InferenceReq* request,
                              grpc::ServerWriter<quor::grpcService::InferenceRes>* writer)
        : QUORStreamControllerBase(std::move(identity), context, request, writer, "QUORStreamInferController",
                                   false) {}
};

class QUORStreamInfer2Controller : public QUORStreamControllerBase<quor::grpcService::PipelineInferenceReq> {
public:
    QUORStreamInfer2Controller(PipelineIdentity identity, grpc::ServerContext* context,
                               const quor::grpcService::PipelineInferenceReq* request,
                               grpc::ServerWriter<quor::grpcService::InferenceRes>* writer)
        : QUORStreamControllerBase(std::move(identity), context, request, writer, "QUORStreamInfer2Controller",
                                   true) {}
};

// Streams one BenchmarkRes per benchmark tick, and one last at the end of the
// run (with the run's failure when it failed); results are discarded.
class QUORMicroBenchmarkController : public QUORInferController {
public:
    QUORMicroBenchmarkController(PipelineIdentity identity, grpc::ServerContext* context,
                                 const quor::grpcService::BenchmarkReq* request,
                                 grpc::ServerWriter<quor::grpcService::BenchmarkRes>* writer)
        : QUORInferController(std::move(identity)), vg_server_context_(context), vg_req_(request),
          vg_writer_(writer) {}

    bool init() override;

protected:
    void handleEvent(std::unique_ptr<Event> event) override;

private:
    void handleInferRequest(std::unique_ptr<Event> event);
    void handleInferBenchmark(std::unique_ptr<Event> event);
    // Ends the session; a failed run is told with its reason.
    void handleInferStop(std::unique_ptr<Event> event);
    void endWith(const char* handler, bool stopPipeline, bool cancelTrace);
    // Adds the pipeline's latency record to `res`; false when it has none.
    bool latencyRecord(quor::grpcService::BenchmarkRes& res);

protected:
    grpc::ServerContext* vg_server_context_;
    const quor::grpcService::BenchmarkReq* vg_req_;
    grpc::ServerWriter<quor::grpcService::BenchmarkRes>* vg_writer_;
};

// The last response of an ImageInfer call that ends for `reason` before it
// has a session (an idle call that sent nothing the pipeline took): the end
// of stream, status OK, the reason as its message.
quor::grpcService::InferenceRes callEndResponse(const std::string& reason);

// The bidirectional image session. Once its client has sent all its
// requests (INFER_NOMORE_REQUEST) it ends as soon as each image it sent has
// its answer (a result or a refusal), or at once when the pipeline has
// stopped, with the end of stream; before that, when the call is cancelled
// or ended (-idle_ms). The pipeline's stop (its run ended, failed or was
// stopped) ends no call by itself: requests that come after it are answered
// with the pipeline's refusal, and the end of stream, which counts the images
// never answered and carries the run's failure, comes after them. So the
// end of stream is always the call's last response.
//
// Answers keep the order of the requests: a request's refusal is written
// after the results of the images the session had handed to the pipeline
// before it (and of its own images the pipeline took), never before.
class QUORImageInferController : public QUORInferController {
public:
    QUORImageInferController(PipelineIdentity identity, grpc::ServerContext* context,
                             grpc::ServerReaderWriter<quor::grpcService::InferenceRes,
                                                      quor::grpcService::InferenceReq>* stream)
        : QUORInferController(std::move(identity)), vg_server_context_(context), vg_stream_(stream) {
        setResultsWait(false);  // the handler holds back requests instead
    }

    // Registers PIPELINE_INTERNAL_STOPPED; always true.
    bool init() override;

    // Answers a request the handler refused itself, in its place among the
    // session's answers (see above), never at the same time as the
    // controller's own writes. False when the call is cancelled or the
    // write fails.
    bool writeResponse(const quor::grpcService::InferenceRes& res);
    // Hands a request's images to the pipeline on the calling thread (the
    // call's handler), while the session's loop goes on writing the results
    // made meanwhile: a result never waits behind its own session's
    // requests. A refused request (or the part of one the pipeline refused)
    // is answered in its place, naming its images, and the session goes on.
    // Every image is answered (a result or a refusal) or counted by the last
    // response as unanswered: a request that comes after the last response
    // is answered with its refusal. True when the pipeline took the request
    // (or its first images).
    bool feed(std::unique_ptr<InferData> data);
    // Images of this session the pipeline has taken and not yet answered
    // (their results have not reached the session). Any thread.
    uint64_t imagesInPipeline() const;

protected:
    void handleEvent(std::unique_ptr<Event> event) override;

private:
    void handleInferRequest(std::unique_ptr<Event> event);
    void handleInferResult(std::unique_ptr<Event> event);
    void handleInferHeartBeat(std::unique_ptr<Event> event);
    void handleInferStop(std::unique_ptr<Event> event);
    void handleGrpcCancel(std::unique_ptr<Event> event);
    // The client has sent all its requests.
    void handleNoMoreRequests();
    // Once the client has sent all, ends the session when every image it
    // sent has its answer. Loop thread.
    void endIfAnswered();
    // Answers `images` of the session's images (0: a request of no image)
    // with the refusal `res`, in its place (see the class); false when the
    // write failed.
    bool answerInPlace(const quor::grpcService::InferenceRes& res, size_t images);
    // With write_mutex_ held: writes the held refusals whose place has come
    // (all of them with `all`); false when a write failed.
    bool flushHeld(bool all);
    // The call's own end (a SessionEndEvent, such as -idle_ms): the last
    // response, with its reason, then the call is cancelled so that its
    // handler's read returns.
    void handleSessionEnd(std::unique_ptr<Event> event);
    // The last response of the call: the end of stream, counting what the
    // client did not get, with the run's failure when it failed; `reason`
    // (may be empty) comes first.
    void writeLast(const std::string& reason);
    // A failed write ends the session as a cancel does. `answers` images
    // are counted as answered when it is written (under write_mutex_).
    void write(const quor::grpcService::InferenceRes& res, bool errorLog, size_t answers = 0);

    grpc::ServerContext* vg_server_context_;
    grpc::ServerReaderWriter<quor::grpcService::InferenceRes, quor::grpcService::InferenceReq>* vg_stream_;
    // Serialises writes; the last response and a refusal also count the
    // answers under it, so that no image is both refused and counted as
    // unanswered.
    std::mutex write_mutex_;
    std::atomic<uint64_t> taken_images_{0};  // images of the requests the pipeline took
    size_t sent_images_ = 0;      // images fed before the last response (write_mutex_)
    size_t answered_images_ = 0;  // results and refused images (write_mutex_)
    uint64_t results_written_ = 0;  // results written (write_mutex_)
    bool last_written_ = false;   // the last response is written (write_mutex_)
    // The pipeline has stopped (its run ended, failed or was stopped): no
    // result comes any more (set under write_mutex_; read by any thread).
    std::atomic<bool> over_{false};
    std::string run_failure_;     // the run's failure, when over_ (write_mutex_)
    // Refusals waiting for the results of the images taken before them
    // (write_mutex_): each is written once `after` results are.
    struct HeldRefusal {
        quor::grpcService::InferenceRes res;
        size_t images;   // the session's images it answers
        uint64_t after;  // results written before it
    };
    std::deque<HeldRefusal> held_refusals_;
    bool no_more_requests_ = false;  // loop thread
};

}  // namespace agent
}  // namespace quor
