#include "agent_handler.h"

#include "agent_flags.h"

namespace quor {
namespace agent {

namespace qg = quor::grpcService;

grpc::Status invalidArgument() {
    LOG(ERROR) << "Invalid input params";
    return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "Invalid Argument!");
}

grpc::Status permissionDenied(const std::string& reason) {
    LOG(ERROR) << reason;
    return grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "Invalid Request!");
}

void setOk(qg::ResStatus* status) {
    status->set_code(qg::ResStatus_Code_OK);
    status->clear_message();
}

void setInvalidRequest(qg::ResStatus* status) {
    status->set_code(qg::ResStatus_Code_INVALID_REQ);
    status->set_message("Invalid request!");
}

void setInternalError(qg::ResStatus* status, const char* message) {
    status->set_code(qg::ResStatus_Code_INTERNAL_ERROR);
    status->set_message(message);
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
