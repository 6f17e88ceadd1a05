/*
 * Helpers the service handlers share: pipelineIdentity and knownPipeline turn a public pipeline id
 * into a PipelineIdentity and confirm the manager still holds it, noting a refusal through
 * refuseRequest otherwise. authenticate and ownsPipeline gate on FLAGS_auth. With the flag off,
 * both pass and `auth` stays untouched, possibly null. With it on, authenticate must run first,
 * because ownsPipeline fails on a null `auth`.
 */
#include "agent_handler.h"

#include "agent_flags.h"
#include "agent_pipeline.h"

namespace quor {
namespace agent {

grpc::Status invalidArgument() {
    LOG(ERROR) << "Invalid input params";
    return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "Invalid Argument!");
}

// The reason goes only to the log; the caller gets the generic "Invalid Request!".
grpc::Status permissionDenied(const std::string& reason) {
    LOG(ERROR) << reason;
    return grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "Invalid Request!");
}

bool pipelineIdentity(const std::string& publicId, PipelineIdentity& identity) {
    std::string agentId;
    // The agent part of the id is parsed but not used.
    if (splitPipelineId(publicId, agentId, identity.pipeline_id_)) return true;
    LOG(ERROR) << "Failed to get the pipeline id from: " << publicId;
    refuseRequest(quoted(publicId) + " is not a pipeline id: expected the id Create answered, <agent id>-<number>");
    return false;
}

bool knownPipeline(const PipelineIdentity& identity, const std::string& publicId) {
    std::vector<PipelineWorkStatus> status;
    if (PipelineMgr::instance()->getPipelineStatus(&identity, status)) return true;
    refuseRequest("There is no pipeline " + quoted(publicId) + ": it was never created, or it has been unloaded");
    return false;
}

bool authenticate(grpc::ServerContext* context, std::shared_ptr<AuthData>& auth) {
    if (!FLAGS_auth) return true;
    auth = std::make_shared<AuthData>();
    return doAuth(context, auth);
}

bool ownsPipeline(const std::shared_ptr<AuthData>& auth, const std::string& id) {
    if (!FLAGS_auth) return true;
    return auth && checkResourceOwnerShip(auth, id);
}

}  // namespace agent
}  // namespace quor
