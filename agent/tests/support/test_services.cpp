/*
 * Implements the test gRPC services by driving the agent's session controllers directly.
 * StreamInfer on both services and DoBenchmark share runSession: the caller builds and initialises
 * the controller, a SessionThread is made for it, the request event is posted, pollSession watches
 * for the end or the client's cancel while posting a periodic tick, and the thread is joined
 * before a status is returned. ImageInfer instead reads requests one at a time, builds its
 * controller and loop thread on the first valid one, feeds each request's images, and posts
 * INFER_NOMORE_REQUEST when input ends. A LoopGate taken at the start of that call holds the
 * session's first event until a test opens it.
 */
#include "test_services.h"

#include <chrono>
#include <thread>

#include "agent_infer_grpc.h"
#include "services/agent_session.h"
#include "agent_utils.h"

namespace quor_test {

using namespace quor::agent;
namespace qg = quor::grpcService;

namespace {

// The refusal travels as one stream message with an invalid-request status while the call itself
// returns OK, so the client reads it from the stream.
grpc::Status refuse(grpc::ServerWriter<qg::InferenceRes>* writer) {
    qg::InferenceRes res;
    setInvalidRequest(res.mutable_status());
    writer->Write(res);
    return grpc::Status::OK;
}

// Runs one server-streaming session to its end with the handlers' own loop
// thread and poll: the request is posted, then every millisecond the
// session's end or the client's cancel is looked for; every `tickPolls`
// polls a `tick` event is posted (when tickPolls > 0).
grpc::Status runSession(QUORInferController& controller, grpc::ServerContext* context,
                        std::unique_ptr<InferData> data, const char* source, EventType tick, int tickPolls) {
    // The SessionThread exists before the request is posted and is joined only after polling ends.
    SessionThread loop(controller);
    controller.sendEvent(make_unique_quor<InferRequestEvent>(source, std::move(data)));
    SessionPoll poll;
    poll.source = source;
    poll.cancelled = "Deadline exceeded or Client cancelled";
    poll.stopping = "Send stop signal to the pipeline";
    poll.tick = tick;
    poll.tickPolls = tickPolls;
    const bool cancelled = pollSession(controller, context, poll);
    loop.join();
    // A cancel seen while polling becomes CANCELLED; every other ending returns OK.
    if (cancelled) return grpc::Status(grpc::StatusCode::CANCELLED, "Deadline exceeded or Client cancelled, has been abandon!");
    return grpc::Status::OK;
}

// Only the stream's url and name are carried over from the wire request.
std::unique_ptr<InferData> streamData(const qg::InferData& wire) {
    auto data = make_unique_quor<InferData>();
    data->infer_type_ = STREAM;
    data->stream_.url_ = wire.stream().url();
    data->stream_.name_ = wire.stream().name();
    return data;
}

}  // namespace

grpc::Status TestInferService::StreamInfer(grpc::ServerContext* context, const qg::InferenceReq* request,
                                           grpc::ServerWriter<qg::InferenceRes>* writer) {
    // Only requests naming the pipeline by id and carrying stream data are served.
    if (request->pipeline_case() != qg::InferenceReq::kId ||
        request->infer_data().data_case() != qg::InferData::kStream) {
        return refuse(writer);
    }
    std::string agent;
    PipelineIdentity identity;
    // The id has the form "<agent>-<internal id>"; the agent part is split off and unused.
    if (!splitPipelineId(request->id(), agent, identity.pipeline_id_)) return refuse(writer);
    QUORStreamInferController controller(identity, context, request, writer);
    controller.init();
    // Read once per call. Above 0, STREAM_EOS is posted every that many polls; otherwise the tick
    // is a heartbeat with a count of 0, which posts none.
    const int eosPolls = streamEosPolls.load();
    return runSession(controller, context, streamData(request->infer_data()), "InferServiceImpl::StreamInfer",
                      eosPolls > 0 ? STREAM_EOS : INFER_HEARBTEAT, eosPolls);
}

namespace {

// An image session whose first event waits for its gate.
class GatedImageController : public QUORImageInferController {
public:
    GatedImageController(PipelineIdentity identity, grpc::ServerContext* context,
                         grpc::ServerReaderWriter<qg::InferenceRes, qg::InferenceReq>* stream,
                         std::shared_ptr<LoopGate> gate)
        : QUORImageInferController(std::move(identity), context, stream), gate_(std::move(gate)) {}

protected:
    // Only the first event waits on the gate; passed_ is touched only by the loop thread, so it
    // needs no lock.
    void handleEvent(std::unique_ptr<Event> event) override {
        if (!passed_) {
            passed_ = true;
            gate_->opened.wait();
        }
        QUORImageInferController::handleEvent(std::move(event));
    }

private:
    std::shared_ptr<LoopGate> gate_;
    bool passed_ = false;  // loop thread
};

}  // namespace

grpc::Status TestInferService::ImageInfer(grpc::ServerContext* context,
                                          grpc::ServerReaderWriter<qg::InferenceRes, qg::InferenceReq>* stream) {
    std::shared_ptr<LoopGate> gate;
    {
        std::lock_guard<std::mutex> lock(gate_mutex_);
        // Moving the gate out under the lock means only this call is gated; the next call gets
        // none unless another gate is set.
        gate = std::move(gate_);
    }
    qg::InferenceReq request;
    std::shared_ptr<QUORImageInferController> controller;
    std::unique_ptr<std::thread> loop;
    // Ends when the client half-closes; an invalid request also ends input, after which the
    // session is told no more requests are coming.
    while (stream->Read(&request)) {
        std::string agent;
        PipelineIdentity identity;
        if (request.pipeline_case() != qg::InferenceReq::kId ||
            !splitPipelineId(request.id(), agent, identity.pipeline_id_)) {
            break;
        }
        // Created on the first valid request and reused after it; later requests' identities are
        // not applied.
        if (!controller) {
            if (gate) {
                controller = std::make_shared<GatedImageController>(identity, context, stream, gate);
            } else {
                controller = std::make_shared<QUORImageInferController>(identity, context, stream);
            }
            controller->init();
            // The lambda holds a shared_ptr, so the controller outlives nothing its loop thread
            // still uses.
            loop = std::make_unique<std::thread>([controller]() { controller->run(); });
            if (gate) {
                gate->session = controller.get();
                // This heartbeat is the event the gate holds, so every image fed after it queues
                // behind it.
                controller->sendEvent(make_unique_quor<Event>("InferServiceImpl::ImageInfer", INFER_HEARBTEAT));
            }
        }
        auto data = make_unique_quor<InferData>();
        data->infer_type_ = IMAGE;
        for (const auto& wire : request.infer_data().images().images()) {
            auto image = std::make_shared<Image>();
            image->id_ = wire.id();
            image->name_ = wire.name();
            mapImageFormat(wire.format(), image->format_);
            image->width_ = wire.resolution().width();
            image->height_ = wire.resolution().height();
            const std::string& bytes = wire.buf().bbuf().value();
            // resize returns the writable buffer, which receives a copy of the request's bytes.
            std::copy(bytes.begin(), bytes.end(), image->resize(bytes.size()));
            data->image_.images_.push_back(image);
        }
        controller->feed(std::move(data));
    }
    if (controller) controller->sendEvent(make_unique_quor<Event>("InferServiceImpl::ImageInfer", INFER_NOMORE_REQUEST));
    // drained is set before the join because the join waits for the loop, which stays blocked
    // until a test opens the gate.
    if (gate) gate->drained = true;
    if (loop) loop->join();
    // Cleared only after the join, so the pointer stays valid while the loop runs.
    if (gate) gate->session = nullptr;
    return grpc::Status::OK;
}

grpc::Status TestPipelineInferService::StreamInfer(grpc::ServerContext* context,
                                                   const qg::PipelineInferenceReq* request,
                                                   grpc::ServerWriter<qg::InferenceRes>* writer) {
    // A request without an "id" attribute gets an empty pipeline id.
    PipelineIdentity identity{request->attributes().count("id") ? request->attributes().at("id") : ""};
    QUORStreamInfer2Controller controller(identity, context, request, writer);
    controller.init();
    return runSession(controller, context, streamData(request->infer_data()), "PipelineInferServiceImpl::StreamInfer",
                      INFER_HEARBTEAT, heartbeatPolls.load());
}

grpc::Status TestBenchmarkService::DoBenchmark(grpc::ServerContext* context, const qg::BenchmarkReq* request,
                                               grpc::ServerWriter<qg::BenchmarkRes>* writer) {
    PipelineIdentity identity{request->attributes().count("id") ? request->attributes().at("id") : ""};
    QUORMicroBenchmarkController controller(identity, context, request, writer);
    controller.init();
    return runSession(controller, context, streamData(request->infer_data()), "MicroBenchmarkImpl::DoBenchmark",
                      BENCHMARK_DATA, tickPolls.load());
}

TestGrpcServer::TestGrpcServer() {
    grpc::ServerBuilder builder;
    // Port 0 lets the system choose; BuildAndStart writes the chosen port into port_.
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    // The same 64 MiB limit is set on the client channel, so large image requests and results fit
    // both ways.
    builder.SetMaxReceiveMessageSize(64 * 1024 * 1024);
    builder.RegisterService(&infer);
    builder.RegisterService(&pipelineInfer);
    builder.RegisterService(&benchmark);
    server_ = builder.BuildAndStart();
}

TestGrpcServer::~TestGrpcServer() {
    // Calls still running after the 5-second deadline are cancelled, which pollSession reports as
    // a client cancel; Wait then blocks until every handler has returned.
    server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(5));
    server_->Wait();
}

std::shared_ptr<grpc::Channel> TestGrpcServer::channel() const {
    grpc::ChannelArguments args;
    args.SetMaxReceiveMessageSize(64 * 1024 * 1024);
    return grpc::CreateCustomChannel(address(), grpc::InsecureChannelCredentials(), args);
}

}  // namespace quor_test
