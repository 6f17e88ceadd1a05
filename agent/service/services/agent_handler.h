// The pieces of the skeleton every gRPC handler of the agent follows:
// argument check, optional authentication and ownership, the two layers of
// status (the call's gRPC status and the reply's ResStatus) and the guard
// that turns an escaping exception into a status. Handlers stay thin:
// translate, check, call the core, pack the reply.
#pragma once

#include <glog/logging.h>
#include <grpcpp/grpcpp.h>

#include <exception>
#include <memory>
#include <string>

#include "auth/agent_auth.h"
#include "agent_types.h"
#include "agent_utils.h"  // setOk, setInvalidRequest, setInternalError: the reply's status
#include "quor_agent.pb.h"

namespace quor {
namespace agent {

// INVALID_ARGUMENT "Invalid Argument!" after logging "Invalid input params".
grpc::Status invalidArgument();
// PERMISSION_DENIED "Invalid Request!" after logging `reason` as the call's
// refusal (logRefusal).
grpc::Status permissionDenied(const std::string& reason, const char* file = __builtin_FILE(),
                              int line = __builtin_LINE());

// Without an operator (authentication off): true, `auth` left empty. With
// `op`: a new record in `auth`, and whether the gate admits the caller.
bool authenticate(const std::shared_ptr<AuthOp>& op, grpc::ServerContext* context, std::shared_ptr<AuthData>& auth);
// Who the caller is, for the shares of what all clients use: its address
// (an IPv6 one by its /64), or a principal's token the auth service has
// verified; never a token this agent issued (limits/agent_client.h).
std::string clientOf(grpc::ServerContext* context, const std::shared_ptr<AuthData>& auth);
// True when authentication is off (no `op`), or the caller of `auth` (made
// by authenticate) owns the pipeline of internal id `id`.
bool ownsPipeline(const std::shared_ptr<AuthOp>& op, const std::shared_ptr<AuthData>& auth, const std::string& id);

// Splits a public pipeline id into the internal id of `identity`: the
// number after the first '-', 1 to 20 digits. False after recording the
// refusal (agent_refusal.h) of any other id.
bool pipelineIdentity(const std::string& publicId, PipelineIdentity& identity);
// True when the pipeline manager holds the pipeline; otherwise false after
// recording the refusal of a request that names a pipeline that is not
// there. Throws the manager's Exception pointer when it cannot be built.
bool knownPipeline(const PipelineIdentity& identity, const std::string& publicId);

// Logs "Exception when calling <rpc>, exception: <text>", within its
// client's share of the log.
void logHandlerException(const char* rpc, const std::string& text);

// Runs `body` (returning a grpc::Status). A std::exception becomes INTERNAL
// "internal error!" after the line "Exception when calling <rpc>,
// exception: <text>"; the agent's Exception pointer (a singleton that cannot
// be built) becomes UNKNOWN, as gRPC itself answers an escaping exception,
// after its message is logged and the object freed.
// A refusal recorded before (on this thread, for another call) is dropped
// first.
template <typename Body>
grpc::Status guardHandler(const char* rpc, Body&& body) {
    takeRefusal();
    try {
        return body();
    } catch (const std::exception& e) {
        logHandlerException(rpc, e.what());
        return grpc::Status(grpc::StatusCode::INTERNAL, "internal error!");
    } catch (Exception* e) {
        logHandlerException(rpc, e ? e->Message() : std::string());
        delete e;
        return grpc::Status(grpc::StatusCode::UNKNOWN, "Unexpected error in RPC handling");
    }
}

}  // namespace agent
}  // namespace quor
