// PipelineInferService and MicroBenchmark: each call builds a temporary
// pipeline from the description in its request, runs one session on it and
// unloads it before the call ends, on every path out.
#include <glog/logging.h>

#include "services/agent_handler.h"
#include "agent_http_client.h"
#include "agent_infer_grpc.h"
#include "model_check/agent_model_check.h"
#include "services/agent_request.h"
#include "services/agent_service.h"
#include "services/agent_session.h"
#include "storage/agent_storage_use.h"
#include "RepeatedLog.h"

namespace quor {
namespace agent {

namespace qg = quor::grpcService;

namespace {

// What tells the two handlers apart.
template <typename Request, typename Response, typename Controller>
struct TemporaryCall {
    const char* rpc;            // in the exception line
    std::string enterTrace;
    std::string exitTrace;
    const char* source;         // of every event sent
    // This event type is sent to the controller after every kTickPolls polls while the session
    // runs.
    EventType tick;
    // Passed to createPipeline as the pipeline's callback. DoBenchmark sets it to null.
    const qg::RestfulCB* callback;
    const char* ownerFailure;   // logged when setResourceOwnerShip fails
    const char* removeFailure;  // logged when removeResource fails
    // When true, a failed removeResource returns at once and the exit trace is skipped. When
    // false, the error is returned after the exit trace is logged.
    bool removeFailureAtOnce;   // return at once (no exit trace) when it does
};

// The function checks arguments and authentication, insists on stream data, builds the InferData
// and creates the pipeline. It then runs the controller on a SessionThread while this thread polls
// for cancellation. Refusals and init failures are written as a single reply on the stream, and
// the call returns gRPC OK.
template <typename Request, typename Response, typename Controller>
grpc::Status runTemporary(const TemporaryCall<Request, Response, Controller>& call, const std::shared_ptr<AuthOp>& op,
                          const CreateParts& parts, grpc::ServerContext* context, const Request* request,
                          grpc::ServerWriter<Response>* writer) {
    return guardHandler(call.rpc, [&]() {
        VLOG(2) << call.enterTrace;
        if (!context || !request || !writer) return invalidArgument();
        std::shared_ptr<AuthData> auth;
        if (!authenticate(op, context, auth)) return permissionDenied("Authentication failure!");

        Response reply;
        qg::ResStatus* status = reply.mutable_status();
        PipelineWorkStatus workStatus;
        // Only a stream payload is accepted. Any other data case is refused before anything is
        // built or created.
        if (request->infer_data().data_case() != qg::InferData::kStream) {
            refuseRequest("The request holds no stream: this call runs a stream");
            setRefused(status, takeRefusal(true));
            writer->Write(reply);
            return grpc::Status::OK;
        }
        std::unique_ptr<InferData> data = make_unique_quor<InferData>();
        if (!buildStreamInferData(request->infer_data(), *data)) {
            setRefused(status, takeRefusal(true));
            writer->Write(reply);
            return grpc::Status::OK;
        }
        CreateFailure failure = CreateFailure::NONE;
        const DownloadCancelScope downloads([context]() { return context->IsCancelled(); });
        // Its model checks and what it places in storage count against its client's shares.
        const std::string client = clientOf(context, auth);
        const ModelCheckClient checks(client);
        const StorageClient storage(client);
        if (!createPipeline(request->pipeline(), call.callback, &request->attributes(), parts, workStatus, &failure)) {
            // CreateFailure::REQUEST means the description itself was at fault, so
            // descriptionRefusal is used. Any other failure takes the pending refusal instead.
            setRefused(status, failure == CreateFailure::REQUEST ? descriptionRefusal() : takeRefusal());
            writer->Write(reply);
            return grpc::Status::OK;
        }
        const std::string id = workStatus.id_;
        TemporaryPipeline pipeline(id);
        // With a null auth, no owner is recorded.
        if (auth && !pipeline.own(op, auth)) return permissionDenied(call.ownerFailure);

        PipelineIdentity identity{id};
        grpc::Status result = grpc::Status::OK;
        // The controller receives the writer, so it writes the session's replies itself.
        Controller controller(identity, context, request, writer);
        if (!controller.init()) {
            LOG_REPEATED(ERROR, "\"Error when init the stream infer controller for pipeline\" lines")
                << "Error when init the stream infer controller for pipeline: " << id;
            setInternalError(status, "Invalid request!");
            writer->Write(reply);
            return grpc::Status::OK;
        }
        {
            // SessionThread runs controller.run() on its own thread. If the block is left early,
            // its destructor sends GRPC_CANCEL to a controller still at work and joins. Either
            // way, the session has ended before pipeline.unload().
            SessionThread loop(controller);
            // The stream's data is the session's first event, sent under call.source.
            controller.sendEvent(make_unique_quor<InferRequestEvent>(call.source, std::move(data)));
            SessionPoll poll;
            poll.source = call.source;
            poll.cancelled = "Deadline exceeded or Client cancelled, to abandon pipeline: " + id;
            poll.stopping = "Send stop signal to the pipeline: " + id;
            poll.tick = call.tick;
            poll.tickPolls = kTickPolls;
            // pollSession sleeps about 1 ms per poll and returns true only after it has seen the
            // call cancelled and sent GRPC_CANCEL. The result becomes CANCELLED, but the code
            // still joins, unloads and disowns.
            if (pollSession(controller, context, poll)) {
                const std::string text = "Deadline exceeded or Client cancelled, has abandon the pipeline: " + id;
                LOG_REPEATED(INFO, "lines of pipeline stream calls ended by their clients") << text;
                result = grpc::Status(grpc::StatusCode::CANCELLED, text);
            }
            loop.join();
        }
        // The unload runs only after the session thread has joined. Ownership is removed after the
        // unload.
        pipeline.unload();
        if (!pipeline.disown()) {
            result = permissionDenied(call.removeFailure);
            if (call.removeFailureAtOnce) return result;
        }
        VLOG(2) << call.exitTrace;
        return result;
    });
}

}  // namespace

grpc::Status PipelineInferServiceImpl::StreamInfer(grpc::ServerContext* context,
                                                   const qg::PipelineInferenceReq* request,
                                                   grpc::ServerWriter<qg::InferenceRes>* writer) {
    // The request is guarded here because pipeline_cb is read before runTemporary's own null
    // check.
    const TemporaryCall<qg::PipelineInferenceReq, qg::InferenceRes, QUORStreamInfer2Controller> call{
        "StreamInfer",
        "Calling PipelineInferServiceImpl StreamInfer!",
        "Calling the PipelineInferServiceImpl StreamInfer Done!",
        "PipelineInferServiceImpl::StreamInfer",
        INFER_HEARBTEAT,
        request ? &request->pipeline_cb() : nullptr,
        "Authentication failure!",
        "remove resource failure!",
        true};
    return runTemporary(call, auth_, create_, context, request, writer);
}

grpc::Status MicroBenchmarkImpl::DoBenchmark(grpc::ServerContext* context, const qg::BenchmarkReq* request,
                                             grpc::ServerWriter<qg::BenchmarkRes>* writer) {
    // DoBenchmark passes no callback. When ownership removal fails, it still logs its exit trace
    // before returning the error.
    const TemporaryCall<qg::BenchmarkReq, qg::BenchmarkRes, QUORMicroBenchmarkController> call{
        "DoBenchmark",
        "Calling DoBenchmark",
        "Done to call DoBenchmark",
        "DoBenchmark",
        BENCHMARK_DATA,
        nullptr,
        "remove resource failure!",
        "Authentication failure!",
        false};
    return runTemporary(call, auth_, create_, context, request, writer);
}

}  // namespace agent
}  // namespace quor
