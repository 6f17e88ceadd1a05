// Placeholder of the authentication gate: refuses every caller.
#include "agent_auth.h"

#include <glog/logging.h>

namespace quor {
namespace agent {

bool doAuth(grpc::ServerContext*, std::shared_ptr<AuthData>) {
    LOG(ERROR) << "Authentication is not available";
    return false;
}
bool checkResourceOwnerShip(std::shared_ptr<AuthData>, const std::string&) { return false; }
bool setResourceOwnerShip(std::shared_ptr<AuthData>, const std::string&) { return false; }
bool removeResource(std::shared_ptr<AuthData>, const std::string&) { return false; }

}  // namespace agent
}  // namespace quor
