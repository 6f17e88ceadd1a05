// InferService: stream, image and RESTful inference on a pipeline that
// Create made. The streaming calls own their session controller for the
// length of the call; RESTful sessions belong to the RESTful manager.
#include <glog/logging.h>

#include <atomic>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "services/agent_handler.h"
#include "agent_infer_grpc.h"
#include "agent_infer_restful.h"
#include "services/agent_request.h"
#include "services/agent_service.h"
#include "services/agent_session.h"
#include "RepeatedLog.h"

namespace quor {
namespace agent {

namespace qg = quor::grpcService;

namespace {

const char kStreamSource[] = "InferServiceImpl::StreamInfer";
const char kImageSource[] = "InferServiceImpl::ImageInfer";

enum class Refused { REQUEST, CONTROLLER };

// The answer to a refused request: the refusal recorded on this thread
// (agent_refusal.h) as the request's own fault; for a session controller
// that cannot start, INTERNAL_ERROR "Invalid request!".
qg::InferenceRes refusal(Refused why) {
    qg::InferenceRes res;
    if (why == Refused::CONTROLLER) {
        setInternalError(res.mutable_status(), "Invalid request!");
    } else {
        setRefused(res.mutable_status(), takeRefusal(true));
    }
    return res;
}

const char kNamedByName[] =
    "The request names its pipeline by name and version; name it by the id Create answered";

}  // namespace

grpc::Status InferServiceImpl::StreamInfer(grpc::ServerContext* context, const qg::InferenceReq* request,
                                           grpc::ServerWriter<qg::InferenceRes>* writer) {
    return guardHandler("StreamInfer", [&]() {
        VLOG(2) << "Calling StreamInfer!";
        if (!context || !request || !writer) return invalidArgument();
        auto refuse = [writer](Refused why = Refused::REQUEST) {
            // A refused stream ends at its refusal.
            qg::InferenceRes res = refusal(why);
            res.set_infer_state(qg::STREAM_EOS);
            writer->Write(res);
            return grpc::Status::OK;
        };
        if (request->pipeline_case() != qg::InferenceReq::kId) {
            refuseRequest(kNamedByName);
            return refuse();
        }
        if (request->infer_data().data_case() != qg::InferData::kStream) {
            refuseRequest("StreamInfer takes a stream; images go to ImageInfer or RestfulInfer");
            return refuse();
        }
        PipelineIdentity identity;
        if (!pipelineIdentity(request->id(), identity)) return refuse();
        std::shared_ptr<AuthData> auth;
        if (!authenticate(auth_, context, auth) || !ownsPipeline(auth_, auth, identity.pipeline_id_)) {
            return permissionDenied("Authentication failure!");
        }
        if (!knownPipeline(identity, request->id())) return refuse();
        std::unique_ptr<InferData> data = make_unique_quor<InferData>();
        if (!buildStreamInferData(request->infer_data(), *data)) return refuse();
        QUORStreamInferController controller(identity, context, request, writer);
        if (!controller.init()) {
            LOG_REPEATED(ERROR, "\"Error init the stream infer controller\" lines")
                << "Error init the stream infer controller!";
            return refuse(Refused::CONTROLLER);
        }
        SessionThread loop(controller);
        controller.sendEvent(make_unique_quor<InferRequestEvent>(kStreamSource, std::move(data)));
        SessionPoll poll;
        poll.source = kStreamSource;
        poll.cancelled = "Deadline exceeded or Client cancelled, to abandon!";
        poll.stopping = "Send Stop signal to the pipeline: " + identity.pipeline_id_;
        const bool cancelled = pollSession(controller, context, poll);
        loop.join();
        grpc::Status result = grpc::Status::OK;
        if (cancelled) {
            const char text[] = "Deadline exceeded or Client cancelled, has been abandon!";
            LOG_REPEATED(INFO, "lines of stream calls ended by their clients") << text;
            result = grpc::Status(grpc::StatusCode::CANCELLED, text);
        }
        VLOG(2) << "Calling the StreamInfer Done!";
        return result;
    });
}

grpc::Status InferServiceImpl::ImageInfer(grpc::ServerContext* context,
                                          grpc::ServerReaderWriter<qg::InferenceRes, qg::InferenceReq>* stream) {
    return guardHandler("ImageInfer", [&]() {
        VLOG(2) << "Calling ImageInfer!";
        if (!context || !stream) return invalidArgument();
        std::shared_ptr<AuthData> auth;
        if (!authenticate(auth_, context, auth)) return permissionDenied("Authentication failure!");

        qg::InferenceReq request;
        PipelineIdentity session;
        std::shared_ptr<QUORImageInferController> controller;
        std::unique_ptr<SessionThread> loop;
        auto bstop = std::make_shared<std::atomic<bool>>(false);
        grpc::Status result = grpc::Status::OK;
        // Before a session exists the handler writes its refusals, and an
        // idle call's end is written by a thread of its own (the watcher's
        // thread must not wait on one client's stream): one at a time.
        std::mutex callWrite;
        bool sessionMade = false;  // with callWrite
        bool endedIdle = false;    // with callWrite: the call's last response is written
        std::thread idleEnd;
        struct Joined {
            std::thread& thread;
            ~Joined() {
                if (thread.joinable()) thread.join();
            }
        } idleEndJoined{idleEnd};
        // What a request parsed into is held only while the handler works
        // on it: once it is answered or refused, or its images are copied
        // out, it is dropped (a message read into again keeps every object
        // it has built), and whoever charges it for as long as it is held
        // is told.
        struct Held {
            qg::InferenceReq& request;
            grpc::ServerContext* context;
            const MessageLetGo& letGo;
            Held*& current;
            bool held = true;
            void drop() {
                if (!held) return;
                held = false;
                qg::InferenceReq empty;
                request.Swap(&empty);
                if (letGo) letGo(context);
            }
            ~Held() {
                drop();
                current = nullptr;
            }
        };
        Held* current = nullptr;  // the request being worked on
        // Once the controller exists it writes too: refusals then go through
        // it, so two writes never overlap on the stream. A refusal names the
        // request's images; the request is let go of before it is answered,
        // so that a client that sends its next one on the answer finds it
        // no longer charged.
        auto refuse = [&](Refused why = Refused::REQUEST) {
            qg::InferenceRes res;
            if (why == Refused::CONTROLLER) {
                setInternalError(res.mutable_status(), "Invalid request!");
            } else {
                Refusal reason = takeRefusal(true);
                std::vector<uint64_t> ids;
                for (const auto& image : request.infer_data().images().images()) ids.push_back(image.id());
                nameRefusedImages(reason, ids);
                setRefused(res.mutable_status(), reason);
            }
            if (current != nullptr) current->drop();
            if (controller) {
                controller->writeResponse(res);
                return;
            }
            std::lock_guard<std::mutex> lock(callWrite);
            if (!endedIdle) stream->Write(res);
        };
        // A client that opens the call and sends nothing (or only requests
        // that are refused) would hold one of the server's threads for as
        // long as it likes. Declared after idleEnd: its watch has stopped
        // before that thread is joined.
        IdleWatch idle(context, idle_ms_, "ImageInfer");
        // Until the call has a session, its idle end is told here.
        idle.onIdle(nullptr, [&, context, stream](const std::string& reason) {
            try {
                idleEnd = std::thread([&, context, stream, reason]() {
                    {
                        std::lock_guard<std::mutex> lock(callWrite);
                        // The session tells it, or the call has ended.
                        if (sessionMade || endedIdle) return;
                        endedIdle = true;
                        stream->Write(callEndResponse(reason));
                    }
                    context->TryCancel();
                });
            } catch (const std::system_error&) {
                context->TryCancel();  // no thread to tell it: the call just ends
            }
        });
        // Every request is read and answered, also after the session has
        // ended (the pipeline stopped, was unloaded or its run failed): the
        // pipeline's refusal then says why. A request the call cannot serve
        // (it names no pipeline, or one that is not there or not the
        // session's) is refused alone, in its place among the answers. The
        // call ends when the client has sent all and each of its images is
        // answered, cancels or stays idle.
        while (stream->Read(&request)) {
            Held held{request, context, letGo_, current};
            current = &held;
            takeRefusal();  // each request is answered for itself
            if (request.pipeline_case() != qg::InferenceReq::kId) {
                refuseRequest(kNamedByName);
                refuse();
                continue;
            }
            PipelineIdentity identity;
            if (!pipelineIdentity(request.id(), identity)) {
                refuse();
                continue;
            }
            if (!ownsPipeline(auth_, auth, identity.pipeline_id_)) {
                result = permissionDenied("Authentication failure!");
                break;
            }
            // Before its images are taken in: a request for a pipeline that
            // is not there (which would keep the session, and so the call,
            // open with nothing to end it), or not the session's.
            if (!controller && !knownPipeline(identity, request.id())) {
                refuse();
                continue;
            }
            if (controller && identity.pipeline_id_ != session.pipeline_id_) {
                refuseRequest("One ImageInfer call feeds one pipeline; " + quoted(request.id()) +
                              " is not the pipeline of its first image");
                refuse();
                continue;
            }
            // A refused image is answered and starts no session: a call whose
            // images are all refused ends once the client has sent them.
            if (request.infer_data().data_case() != qg::InferData::kImages) {
                refuseRequest("ImageInfer takes images; a stream goes to StreamInfer or RestfulInfer");
                refuse();
                continue;
            }
            std::unique_ptr<InferData> data = make_unique_quor<InferData>();
            // Taking the request's images in (a copy, a decode) is the
            // agent's time, not the client's.
            idle.busy(true);
            const bool built = buildImageInferData(request.infer_data(), *data, true, budget_);
            idle.busy(false);
            if (!built) {
                refuse();
                continue;
            }
            // The session's thread decodes the images while this call lasts
            // (it is joined before the handler returns).
            data->abandoned_ = [context]() { return context->IsCancelled(); };
            if (!controller) {
                {
                    std::lock_guard<std::mutex> lock(callWrite);
                    if (endedIdle) break;  // the call has been ended as idle
                    sessionMade = true;
                }
                session.pipeline_id_ = identity.pipeline_id_;
                controller = std::make_shared<QUORImageInferController>(session, context, stream);
                if (!controller->init()) {
                    LOG_REPEATED(ERROR, "\"Error init the image infer controller\" lines")
                        << "Error init the image infer controller!";
                    controller.reset();
                    refuse(Refused::CONTROLLER);
                    continue;
                }
                controller->registerEvent(PIPELINE_INTERNAL_STOPPED, [bstop](std::unique_ptr<Event> event) {
                    if (event && event->type() == PIPELINE_INTERNAL_STOPPED) bstop->store(true);
                });
                // Its results reaching the session, and the client taking
                // them, are activity; its images in the pipeline keep it
                // from being idle. The controller outlives the watch
                // (stopped before the loop is joined).
                QUORImageInferController* own = controller.get();
                controller->setActivity(idle.toucher());
                idle.onIdle([own]() { return own->imagesInPipeline() > 0; },
                            [own](const std::string& reason) {
                                own->sendEvent(make_unique_quor<SessionEndEvent>(kImageSource, reason));
                            });
                loop = std::make_unique<SessionThread>(*controller);
            }
            // Its images are copied out: the pipeline takes them from `data`.
            held.drop();
            // The session's results wait for this client alone: while it has
            // not taken them, no further image is handed on (nor read). A
            // client that takes none for -idle_ms is ended like an idle one.
            while (controller->isWork() && !controller->waitForResultRoom(100) && !context->IsCancelled()) {
            }
            // Fed on this thread: the session's loop writes the results
            // made meanwhile, whatever this request waits for.
            // The time the pipeline takes to start or to make room is
            // the agent's, not the client's; a request it refuses is no
            // activity of the client's.
            idle.busy(true);
            const bool taken = controller->feed(std::move(data));
            idle.busy(false);
            if (taken) idle.touch();
        }
        if (controller) {
            SessionPoll poll;
            poll.source = kImageSource;
            poll.cancelled = "Deadline exceeded or Client cancelled, to abandon!";
            poll.stopping = "Send Stop signal to the pipeline: " + session.pipeline_id_;
            if (!result.ok()) {
                // The caller lost its right to the pipeline: end the session.
                controller->sendEvent(make_unique_quor<Event>(kImageSource, GRPC_CANCEL));
            } else if (!bstop->load()) {
                // The session ends once every image the client sent has its
                // answer, or at once when the pipeline has stopped (its last
                // message then counts what was not answered); a client that
                // cancels, goes away or stays idle meanwhile ends it.
                controller->sendEvent(make_unique_quor<Event>(kImageSource, INFER_NOMORE_REQUEST));
                pollSession(*controller, context, poll);
            }
            idle.stop();
            loop->join();
            VLOG(2) << "Calling clear image infer callback!";
            controller->clearEvent(PIPELINE_INTERNAL_STOPPED);
        }
        idle.stop();
        if (!controller && result.ok() && !context->IsCancelled()) {
            // A call without a session (it sent nothing, or only requests
            // that were refused and answered) ends with its last message
            // too: nothing of it is left unanswered.
            std::lock_guard<std::mutex> lock(callWrite);
            if (!endedIdle) {
                endedIdle = true;
                stream->Write(callEndResponse(""));
            }
        }
        VLOG(2) << "Calling ImageInfer Done!";
        return result;
    });
}

grpc::Status InferServiceImpl::RestfulInfer(grpc::ServerContext* context, const qg::InferenceReq* request,
                                            qg::InferenceRes* reply) {
    return guardHandler("RestfulInfer", [&]() {
        if (!context || !request || !reply) return invalidArgument();
        std::shared_ptr<AuthData> auth;
        if (!authenticate(auth_, context, auth)) return permissionDenied("Authentication failure!");
        qg::ResStatus* status = reply->mutable_status();
        // A refusal of images names them.
        std::vector<uint64_t> ids;
        for (const auto& image : request->infer_data().images().images()) ids.push_back(image.id());
        auto refuse = [status, &ids](bool requestFault, Refusal refusal = Refusal()) {
            if (refusal.reason.empty()) refusal = takeRefusal(requestFault);
            nameRefusedImages(refusal, ids);
            setRefused(status, refusal);
            return grpc::Status::OK;
        };
        if (request->pipeline_case() != qg::InferenceReq::kId) {
            refuseRequest(kNamedByName);
            return refuse(true);
        }
        PipelineIdentity identity;
        if (!pipelineIdentity(request->id(), identity)) return refuse(true);
        if (!ownsPipeline(auth_, auth, identity.pipeline_id_)) return permissionDenied("Authentication failure!");
        if (!knownPipeline(identity, request->id())) return refuse(true);
        QUORRestfulInferManager::Ptr manager = QUORRestfulInferManager::instance();
        if (!manager) {
            LOG_REPEATED(ERROR, "\"Error get the restful infer manager\" lines")
                << "Error get the restful infer manager!";
            setInternalError(status);
            return grpc::Status::OK;
        }
        std::unique_ptr<InferData> data = make_unique_quor<InferData>();
        bool started = false;
        switch (request->infer_data().data_case()) {
            case qg::InferData::kStream:
                if (!buildStreamInferData(request->infer_data(), *data)) return refuse(true);
                started = manager->doStreamInfer(identity, std::move(data));
                break;
            case qg::InferData::kImages:
                if (!buildImageInferData(request->infer_data(), *data, true, budget_)) return refuse(true);
                // Handed to the pipeline while this call waits (which may
                // wait for its run to start): a caller that goes ends it.
                data->abandoned_ = [context]() { return context->IsCancelled(); };
                started = manager->doImageInfer(identity, std::move(data));
                break;
            default:
                refuseRequest("The request holds neither a stream nor images");
                return refuse(true);
        }
        if (!started) return refuse(false);
        // The pipeline took the request's first images only: the answer
        // refuses the others (the taken ones are posted).
        Refusal partial = takeRefusal();
        if (partial.images > 0) return refuse(false, partial);
        setOk(status);
        return grpc::Status::OK;
    });
}

}  // namespace agent
}  // namespace quor
