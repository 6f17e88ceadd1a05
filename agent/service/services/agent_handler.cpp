/*
 * Shared helpers for the agent's gRPC handlers: logging an escaped exception or a bad argument,
 * turning a refusal into PERMISSION_DENIED, checking a public pipeline id and asking the pipeline
 * manager for it, and the optional authentication and ownership gate. When no operator is given,
 * authentication is off, so authenticate and ownsPipeline both answer true. clientOf falls back to
 * the peer address alone when no valid credential is held.
 */
#include "services/agent_handler.h"

#include "front/agent_listener.h"
#include "limits/agent_client.h"
#include "agent_pipeline.h"
#include "RepeatedLog.h"

namespace quor {
namespace agent {

void logHandlerException(const char* rpc, const std::string& text) {
    LOG_REPEATED(ERROR, "\"Exception when calling\" lines")
        << "Exception when calling " << rpc << ", exception: " << text;
}

grpc::Status invalidArgument() {
    LOG_REPEATED(ERROR, "\"Invalid input params\" lines") << "Invalid input params";
    return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "Invalid Argument!");
}

grpc::Status permissionDenied(const std::string& reason, const char* file, int line) {
    Refusal refusal;
    refusal.reason = reason;
    refusal.invalidRequest = true;
    logRefusal(refusal, file, line);
    return grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "Invalid Request!");
}

namespace {
// The most digits of a pipeline's number: nanoseconds since the epoch.
constexpr size_t kPipelineNumberDigits = 20;
}  // namespace

// Succeeds only when the split works and the number is 1 to 20 digits, all decimal; a number
// holding a letter, or one of 21 digits, is refused even after a good split.
bool pipelineIdentity(const std::string& publicId, PipelineIdentity& identity) {
    std::string agentId;
    // The number is checked here, where the id enters: past this point the
    // agent logs and looks up only numbers it could have made.
    if (splitPipelineId(publicId, agentId, identity.pipeline_id_) &&
        identity.pipeline_id_.size() <= kPipelineNumberDigits &&
        identity.pipeline_id_.find_first_not_of("0123456789") == std::string::npos) {
        return true;
    }
    // Cleared so that a refused id never leaves a partly parsed number in `identity` for the
    // caller to use.
    identity.pipeline_id_.clear();
    refuseRequest(quoted(publicId) + " is not a pipeline id: expected the id Create answered, <agent id>-<number>");
    return false;
}

bool knownPipeline(const PipelineIdentity& identity, const std::string& publicId) {
    std::vector<PipelineWorkStatus> status;
    // The status vector is filled only as a side effect; all that counts here is whether the
    // manager knows the id.
    if (PipelineMgr::instance()->getPipelineStatus(&identity, status)) return true;
    recordRefusal("There is no pipeline " + quoted(publicId) + ": it was never created, or it has been unloaded");
    return false;
}

bool authenticate(const std::shared_ptr<AuthOp>& op, grpc::ServerContext* context, std::shared_ptr<AuthData>& auth) {
    if (!op) return true;
    auth = std::make_shared<AuthData>();
    return doAuth(op, context, auth);
}

std::string clientOf(grpc::ServerContext* context, const std::shared_ptr<AuthData>& auth) {
    const std::string peer = context ? connectionPeer(context->peer()) : std::string();
    // The credential joins the key only in the AUTH_VALID state, so a caller whose authentication
    // failed is known by its peer address alone.
    return clientKey(peer, auth && auth->auth_state_ == AUTH_VALID ? auth->credential_ : std::string());
}

bool ownsPipeline(const std::shared_ptr<AuthOp>& op, const std::shared_ptr<AuthData>& auth, const std::string& id) {
    if (!op) return true;
    // With an operator but no auth record, ownership is denied, not assumed.
    return auth && checkResourceOwnerShip(op, auth, id);
}

}  // namespace agent
}  // namespace quor
