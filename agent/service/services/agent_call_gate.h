// The call gate: the five services' methods registered under their wire
// names, each behind the bounds of limits/agent_calls.h. A request message
// larger than its method takes (requestRule) is refused from its byte
// count before it is parsed; a long call (Create, StreamInfer, ImageInfer,
// DoBenchmark) runs only while its client holds one of the long calls
// (LongCall), else it is refused at once. What a call logs counts against
// its client's share of the log (RepeatedLog).
#pragma once

#include <grpcpp/grpcpp.h>

#include <deque>
#include <functional>
#include <string>

#include "services/agent_service.h"

namespace quor {
namespace agent {

// Who a call's client is, for its shares (a text; calls of one client give
// the same). Called on the call's thread, before its handler runs.
using ClientKey = std::function<std::string(grpc::ServerContext*)>;
// Told of every call's handler, on the call's thread: `began` before it
// runs (false: the call is over, its client gone, and the handler returns
// CANCELLED at once), `ended` once it has returned. Either may be empty.
struct CallWatch {
    std::function<bool(grpc::ServerContext*)> began;
    std::function<void(grpc::ServerContext*)> ended;
};

// The five services behind the gate. Register it on a server builder in
// place of the services; it must outlive the server, and so must the
// services it was made from. `client` names the client of each call: its
// share of the long calls, and of the log lines of what the call logs.
class CallGate : public grpc::Service {
public:
    CallGate(AgentServiceImpl& agent, PipelineServiceImpl& pipeline, InferServiceImpl& infer,
             PipelineInferServiceImpl& pipelineInfer, MicroBenchmarkImpl& benchmark, ClientKey client,
             CallWatch watch = CallWatch());

private:
    // The wire name "/<service>/<method>", kept for the life of the gate.
    const char* methodName(const char* service, const char* method);

    // Runs `call` for the client of `context` when it may (long calls
    // within their bounds); otherwise the refusal. Tells watch_ when the
    // handler begins and ends.
    template <class Call>
    grpc::Status gated(grpc::ServerContext* context, bool longCall, const char* method, Call&& call) const;
    template <class Call>
    grpc::Status admitted(grpc::ServerContext* context, bool longCall, const char* method, Call&& call) const;

    template <class Svc, class Req, class Resp>
    void unary(const char* service, const char* method, Svc* svc,
               grpc::Status (Svc::*fn)(grpc::ServerContext*, const Req*, Resp*));
    template <class Svc, class Req, class Resp>
    void serverStreaming(const char* service, const char* method, Svc* svc,
                         grpc::Status (Svc::*fn)(grpc::ServerContext*, const Req*, grpc::ServerWriter<Resp>*));
    template <class Svc, class Req, class Resp>
    void bidiStreaming(const char* service, const char* method, Svc* svc,
                       grpc::Status (Svc::*fn)(grpc::ServerContext*, grpc::ServerReaderWriter<Resp, Req>*));

    std::deque<std::string> names_;
    const ClientKey client_;
    const CallWatch watch_;
};

}  // namespace agent
}  // namespace quor
