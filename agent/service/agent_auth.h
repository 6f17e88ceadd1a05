// Token authentication and per-pipeline ownership: the gate the service
// handlers call when the `auth` flag is on.
#pragma once

#include <grpcpp/grpcpp.h>

#include <memory>
#include <string>

namespace quor {
namespace agent {

enum AuthState : int32_t { AUTH_VALID = 0, AUTH_INVALID = 1, AUTH_EXPIRE = 2, AUTH_NONEED = 3 };

// The authentication record of one request.
struct AuthData {
    std::string credential_;
    AuthState auth_state_ = AUTH_INVALID;
};

// The gate. Each returns true when, in turn, the caller is authenticated,
// owns the resource, was recorded as its owner, or had its ownership record
// removed.
bool doAuth(grpc::ServerContext* context, std::shared_ptr<AuthData> auth);
bool checkResourceOwnerShip(std::shared_ptr<AuthData> auth, const std::string& resource);
bool setResourceOwnerShip(std::shared_ptr<AuthData> auth, const std::string& resource);
bool removeResource(std::shared_ptr<AuthData> auth, const std::string& resource);

}  // namespace agent
}  // namespace quor
