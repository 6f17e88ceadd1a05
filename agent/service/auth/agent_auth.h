// Token authentication and per-pipeline ownership: the gate the service
// handlers call when authentication is on (-auth). Start-up makes the
// operator (makeAuthOp) from the settings and hands it to the services.
//
// A caller presents its session token in the gRPC metadata entry
// "x-pelm-a-session"; a caller without one is issued a new token by the auth
// service, sent back in the initial metadata of the reply. A presented token
// is verified by the auth service on every request (nothing is cached).
// Every pipeline belongs to the token that created it.
//
// All functions may be called from any thread. Failures are reported by
// false after one log line; nothing throws. Tokens never appear in a log
// line.
#pragma once

#include <grpcpp/grpcpp.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace quor {
namespace agent {

extern const std::string PELM_SESSION_HEADER;  // "x-pelm-a-session"
extern const std::string AUTH_REQUEST_URL;     // "/v1/pelm-a/token/create"
extern const std::string AUTH_VERIFY_URL;      // "/v1/pelm-a/token/verify"
constexpr int RESOURCE_OWNER = 3;              // the right of a resource's owner

enum AuthState : int32_t { AUTH_VALID = 0, AUTH_INVALID = 1, AUTH_EXPIRE = 2, AUTH_NONEED = 3 };

// The authentication record of one request: made empty by the handler,
// filled by doAuth, private to that request.
struct AuthData {
    std::string credential_;  // the session token; empty until read or issued
    AuthState auth_state_ = AUTH_INVALID;
};

// The settings of authentication, as start-up reads them.
struct AuthSettings {
    bool enabled = false;  // -auth: every call must carry a valid token
    std::string url;       // -auth_url: the auth service's base URL
};

// The base URL of the auth service: empty when authentication is off; else
// `settings.url` when set; else "http://" AUTH_SERVICE_HOST ":"
// AUTH_SERVICE_PORT when both environment variables are set; else empty.
std::string getAuthUrl(const AuthSettings& settings);

class AuthOp;

// The operator of an agent with `settings`: null when authentication is
// off; else one that talks to the auth service at getAuthUrl(settings)
// (an empty URL is logged as an error: every gate call then fails).
std::shared_ptr<AuthOp> makeAuthOp(const AuthSettings& settings);

// The gate, through the operator `op`. Each returns true when, in turn, the
// caller is authenticated (a caller without a token is admitted with a
// newly issued one), the record's token owns the resource, the record's
// token was recorded as the resource's owner (replacing any earlier owner),
// or the resource's record was removed by its owner. Null arguments give
// false.
bool doAuth(const std::shared_ptr<AuthOp>& op, grpc::ServerContext* context, std::shared_ptr<AuthData> auth);

// Whether `token` names a principal of the auth service: the service has
// found it valid for one of the last kValidTokensKept callers the gate
// admitted with a token, and it is none of the tokens this agent issued
// (to callers that came without one). Shares of what all clients use
// (limits/agent_client.h) count such a token as a client of its own, and
// any other token as the address it comes from, so that neither made-up
// tokens nor tokens the agent hands out for the asking buy a further share.
constexpr size_t kValidTokensKept = 4096;
bool principalToken(const std::string& token);
bool checkResourceOwnerShip(const std::shared_ptr<AuthOp>& op, std::shared_ptr<AuthData> auth,
                            const std::string& resource);
bool setResourceOwnerShip(const std::shared_ptr<AuthOp>& op, std::shared_ptr<AuthData> auth,
                          const std::string& resource);
bool removeResource(const std::shared_ptr<AuthOp>& op, std::shared_ptr<AuthData> auth, const std::string& resource);

// The talk with the auth service. Implementations may be used by several
// threads at once.
class Authenticator {
public:
    virtual ~Authenticator() = default;
    // Has the record's token judged; on true `verdict` holds the verdict.
    // False (verdict unchanged) when the service cannot be asked or gives
    // no verdict.
    virtual bool doAuth(AuthData& record, AuthState& verdict) = 0;
    // Obtains a new token into `credential`; false when none was issued.
    virtual bool requestCredential(AuthData& record, std::string& credential) = 0;
};

// The authorization operator: tokens and the ownership table (in memory
// only, lost when the process ends). One per agent, shared by its services.
class AuthOp {
public:
    virtual ~AuthOp() = default;
    // Verifies the record's token; the verdict goes to `verdict` (the gate
    // passes the record's own auth_state_). False when no verdict was had.
    virtual bool doAuth(std::shared_ptr<AuthData> record, AuthState& verdict) = 0;
    // A new token into credential_, and auth_state_ AUTH_VALID.
    virtual bool createCredential(std::shared_ptr<AuthData> record) = 0;
    // credential_ from the client metadata (empty when absent).
    virtual bool getCredential(const grpc::ServerContext* context, std::shared_ptr<AuthData> record) = 0;
    // Puts credential_ into the reply's initial metadata when auth_state_ is
    // AUTH_VALID. Must run before the handler sends anything on the call.
    virtual bool setCredential(std::shared_ptr<AuthData> record, grpc::ServerContext* context) = 0;
    // Records the record's token as the resource's owner.
    virtual bool setRight(std::shared_ptr<AuthData> record, const std::string& resource, int right) = 0;
    // RESOURCE_OWNER into `right` when the record's token owns the resource;
    // false (right -1) when the resource has no owner.
    virtual bool getRight(std::shared_ptr<AuthData> record, const std::string& resource, int& right) = 0;
    // Drops the resource's entry when the record's token owns it.
    virtual bool removeResource(std::shared_ptr<AuthData> record, const std::string& resource) = 0;
};

}  // namespace agent
}  // namespace quor
