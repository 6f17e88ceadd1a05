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
// answers a refused image the same way and goes on when the pipeline took an
// earlier one.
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

// The bidirectional image session: stays open after the client's last
// request until the pipeline stops or the call is cancelled.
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

    // Writes one response on the call's stream, never at the same time as
    // the controller's own writes: the handler's refusals go through here.
    // False when the call is cancelled or the write fails.
    bool writeResponse(const quor::grpcService::InferenceRes& res);
    // Hands a request's images to the pipeline on the calling thread (the
    // call's handler), while the session's loop goes on writing the results
    // made meanwhile: a result never waits behind its own session's
    // requests. A refused request is answered at once, and the session goes
    // on. Every image is answered (a result or a refusal) or counted by the
    // last response as unanswered: a request that comes after the last
    // response is answered with its refusal. True when the pipeline took the
    // request.
    bool feed(std::unique_ptr<InferData> data);
    // Whether the pipeline has taken a request of this session.
    bool served() const { return served_.load(); }
    // Images of this session the pipeline has taken and not yet answered
    // (their results have not reached the session). Any thread.
    uint64_t imagesInPipeline() const;
    // Ends a session whose requests the pipeline all refused, once the
    // client has sent them: nothing of it waits for an answer.
    void endUnserved();

protected:
    void handleEvent(std::unique_ptr<Event> event) override;

private:
    void handleInferRequest(std::unique_ptr<Event> event);
    void handleInferResult(std::unique_ptr<Event> event);
    void handleInferHeartBeat(std::unique_ptr<Event> event);
    void handleInferStop(std::unique_ptr<Event> event);
    void handleGrpcCancel(std::unique_ptr<Event> event);
    // The call's own end (a SessionEndEvent, such as -idle_ms): the last
    // response, with its reason, then the call is cancelled so that its
    // handler's read returns.
    void handleSessionEnd(std::unique_ptr<Event> event);
    // The last response of the session: the end of stream, counting what
    // the client did not get; `reason` (may be empty) comes first.
    void writeLast(const std::string& failure, const std::string& reason);
    // A failed write ends the session as a cancel does. `answers` images
    // are counted as answered when it is written (under write_mutex_).
    void write(const quor::grpcService::InferenceRes& res, bool errorLog, size_t answers = 0);

    grpc::ServerContext* vg_server_context_;
    grpc::ServerReaderWriter<quor::grpcService::InferenceRes, quor::grpcService::InferenceReq>* vg_stream_;
    // Serialises writes; the last response and a refusal also count the
    // answers under it, so that no image is both refused and counted as
    // unanswered.
    std::mutex write_mutex_;
    std::atomic<bool> served_{false};  // the pipeline took a request of this session
    std::atomic<uint64_t> taken_images_{0};  // images of the requests the pipeline took
    size_t sent_images_ = 0;      // images fed before the last response (write_mutex_)
    size_t answered_images_ = 0;  // results and refused images (write_mutex_)
    bool last_written_ = false;   // the last response is written (write_mutex_)
};

}  // namespace agent
}  // namespace quor
