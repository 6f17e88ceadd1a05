/*
 * Wraps the five services' handlers so every call goes through gated(). There the watch is told
 * when a handler begins and ends, and a long call must get its client's LongCall slot before the
 * service method runs. Unary and server-streaming requests are size-checked from their byte count
 * before parsing, against requestRule's limit for the method. The constructor registers each
 * method under its wire name with AddMethod, and names_ keeps those names alive for the gate's
 * life.
 */
#include "services/agent_call_gate.h"

#include <grpc/byte_buffer.h>
#include <grpcpp/support/method_handler.h>

#include <memory>
#include <utility>

#include "RepeatedLog.h"
#include "agent_refusal.h"
#include "limits/agent_calls.h"

namespace quor {
namespace agent {

namespace qg = quor::grpcService;

namespace {

// A method's handler that refuses a request message larger than `limit`
// bytes before it is parsed; otherwise the handler `inner`'s.
class SizeLimitedHandler : public grpc::internal::MethodHandler {
public:
    // From here on this handler owns `inner`, which the gate allocates fresh for it.
    SizeLimitedHandler(grpc::internal::MethodHandler* inner, size_t limit, const char* method)
        : inner_(inner), limit_(limit), method_(method) {}

    void RunHandler(const HandlerParameter& param) override { inner_->RunHandler(param); }

    void* Deserialize(grpc_call* call, grpc_byte_buffer* req, grpc::Status* status, void** data) override {
        if (req != nullptr) {
            const size_t bytes = grpc_byte_buffer_length(req);
            // The check uses the raw buffer length, so an oversized message is never parsed: with
            // a limit of 1024, a 1025-byte request is refused and a 1024-byte one passes.
            if (bytes > limit_) {
                *status = requestTooLarge(bytes, limit_, quoted(method_));
                // The buffer is destroyed here because it is not handed on to the inner handler.
                grpc_byte_buffer_destroy(req);
                return nullptr;
            }
        }
        return inner_->Deserialize(call, req, status, data);
    }

private:
    std::unique_ptr<grpc::internal::MethodHandler> inner_;
    const size_t limit_;
    const char* method_;
};

}  // namespace

template <class Call>
grpc::Status CallGate::gated(grpc::ServerContext* context, bool longCall, const char* method, Call&& call) const {
    // An empty `began` lets every call through. When `began` refuses, neither admission nor
    // `ended` happens.
    if (watch_.began && !watch_.began(context)) {
        // gRPC had the call queued for a thread when its client went: the
        // gate no longer counts it, and nothing of it is done.
        return grpc::Status(grpc::StatusCode::CANCELLED, "The call was cancelled before its handler began");
    }
    const grpc::Status status = admitted(context, longCall, method, std::forward<Call>(call));
    // `ended` follows every handler that began, whether it was admitted, refused or failed.
    if (watch_.ended) watch_.ended(context);
    return status;
}

template <class Call>
grpc::Status CallGate::admitted(grpc::ServerContext* context, bool longCall, const char* method, Call&& call) const {
    // What the call logs counts against its client's share of the log,
    // and names the call.
    const ServedCall served(method);
    if (!longCall) {
        // A short call leaves the client key to the log source's lambda rather than computing it
        // up front.
        const sorv::RepeatedLog::Source logSource([this, context]() { return client_(context); });
        return call();
    }
    // A long call computes the key once and shares it between the log source and its slot.
    const std::string client = client_(context);
    const sorv::RepeatedLog::Source logSource([&client]() { return client; });
    // The slot lives until after call() returns, so it covers the whole handler.
    const LongCall slot(client);
    const grpc::Status admitted = slot.admission(method);
    if (!admitted.ok()) return admitted;
    return call();
}

const char* CallGate::methodName(const char* service, const char* method) {
    // push_back on a std::deque leaves existing elements in place, so every pointer handed out
    // earlier stays valid.
    names_.push_back("/" + std::string(service) + "/" + method);
    return names_.back().c_str();
}

template <class Svc, class Req, class Resp>
void CallGate::unary(const char* service, const char* method, Svc* svc,
                     grpc::Status (Svc::*fn)(grpc::ServerContext*, const Req*, Resp*)) {
    const char* name = methodName(service, method);
    // Which calls are long is the message gate's rule too (it refuses one
    // past a client's share before gRPC sees it).
    const bool longCall = requestRule(name).longCall;
    // The inner handler calls the service method through gated(). SizeLimitedHandler then owns it,
    // and the registered method passes to the gate through AddMethod.
    auto* inner = new grpc::internal::RpcMethodHandler<Svc, Req, Resp>(
        [this, fn, longCall, name](Svc* s, grpc::ServerContext* context, const Req* request, Resp* reply) {
            return gated(context, longCall, name, [&]() { return (s->*fn)(context, request, reply); });
        },
        svc);
    AddMethod(new grpc::internal::RpcServiceMethod(name, grpc::internal::RpcMethod::NORMAL_RPC,
                                                   new SizeLimitedHandler(inner, requestRule(name).limit, name)));
}

template <class Svc, class Req, class Resp>
void CallGate::serverStreaming(const char* service, const char* method, Svc* svc,
                               grpc::Status (Svc::*fn)(grpc::ServerContext*, const Req*, grpc::ServerWriter<Resp>*)) {
    const char* name = methodName(service, method);
    const bool longCall = requestRule(name).longCall;
    auto* inner = new grpc::internal::ServerStreamingHandler<Svc, Req, Resp>(
        [this, fn, name, longCall](Svc* s, grpc::ServerContext* context, const Req* request,
                                   grpc::ServerWriter<Resp>* writer) {
            return gated(context, longCall, name, [&]() { return (s->*fn)(context, request, writer); });
        },
        svc);
    AddMethod(new grpc::internal::RpcServiceMethod(name, grpc::internal::RpcMethod::SERVER_STREAMING,
                                                   new SizeLimitedHandler(inner, requestRule(name).limit, name)));
}

template <class Svc, class Req, class Resp>
void CallGate::bidiStreaming(const char* service, const char* method, Svc* svc,
                             grpc::Status (Svc::*fn)(grpc::ServerContext*, grpc::ServerReaderWriter<Resp, Req>*)) {
    const char* name = methodName(service, method);
    const bool longCall = requestRule(name).longCall;
    // Its messages are read by the handler, each up to the server's
    // receive limit.
    AddMethod(new grpc::internal::RpcServiceMethod(
        name, grpc::internal::RpcMethod::BIDI_STREAMING,
        new grpc::internal::BidiStreamingHandler<Svc, Req, Resp>(
            [this, fn, name, longCall](Svc* s, grpc::ServerContext* context,
                                       grpc::ServerReaderWriter<Resp, Req>* stream) {
                // No size wrapper here: gated() and admission are the only checks before the
                // stream handler runs.
                return gated(context, longCall, name, [&]() { return (s->*fn)(context, stream); });
            },
            svc)));
}

CallGate::CallGate(AgentServiceImpl& agent, PipelineServiceImpl& pipeline, InferServiceImpl& infer,
                   PipelineInferServiceImpl& pipelineInfer, MicroBenchmarkImpl& benchmark, ClientKey client,
                   CallWatch watch)
    : client_(std::move(client)), watch_(std::move(watch)) {
    // Methods with the same name under different services, such as the two StreamInfer, get
    // distinct wire names from their service prefix.
    const char* agentName = qg::AgentService::service_full_name();
    unary(agentName, "SystemInfo", &agent, &AgentServiceImpl::SystemInfo);
    unary(agentName, "DevicesMetrics", &agent, &AgentServiceImpl::DevicesMetrics);
    unary(agentName, "AgentStatus", &agent, &AgentServiceImpl::AgentStatus);
    const char* pipelineName = qg::PipelineService::service_full_name();
    unary(pipelineName, "PipelineStatus", &pipeline, &PipelineServiceImpl::PipelineStatus);
    unary(pipelineName, "Create", &pipeline, &PipelineServiceImpl::Create);
    unary(pipelineName, "Unload", &pipeline, &PipelineServiceImpl::Unload);
    const char* inferName = qg::InferService::service_full_name();
    serverStreaming(inferName, "StreamInfer", &infer, &InferServiceImpl::StreamInfer);
    bidiStreaming(inferName, "ImageInfer", &infer, &InferServiceImpl::ImageInfer);
    unary(inferName, "RestfulInfer", &infer, &InferServiceImpl::RestfulInfer);
    serverStreaming(qg::PipelineInferService::service_full_name(), "StreamInfer", &pipelineInfer,
                    &PipelineInferServiceImpl::StreamInfer);
    serverStreaming(qg::MicroBenchmark::service_full_name(), "DoBenchmark", &benchmark,
                    &MicroBenchmarkImpl::DoBenchmark);
}

}  // namespace agent
}  // namespace quor
