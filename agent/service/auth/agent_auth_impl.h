// The authenticator and operator behind the gate of auth/agent_auth.h. Exposed
// for tests; the handlers use the gate functions only.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "auth/agent_auth.h"

namespace quor {
namespace agent {

// Speaks to the auth service at a base URL, to which the endpoint paths are
// appended unchanged. Both exchanges post JSON and read JSON answers:
// create answers {"token": "<new token>", ...}, verify is sent
// {"token": "<token>"} and answers {"state": "valid" | "invalid" | "expire",
// ...}. Any other answer, or a status other than 200, is a failure. Each
// exchange uses its own HTTP client, so exchanges may run in parallel.
class TokenAuthenticatorImpl : public Authenticator {
public:
    explicit TokenAuthenticatorImpl(std::string baseUrl) : auth_service_base_url_(std::move(baseUrl)) {}
    bool doAuth(AuthData& record, AuthState& verdict) override;
    bool requestCredential(AuthData& record, std::string& credential) override;

private:
    const std::string auth_service_base_url_;
};

class AuthOpImplV1 : public AuthOp {
public:
    // Talks through `authenticator` (may be null: every verification fails).
    explicit AuthOpImplV1(std::shared_ptr<Authenticator> authenticator);

    bool doAuth(std::shared_ptr<AuthData> record, AuthState& verdict) override;
    bool createCredential(std::shared_ptr<AuthData> record) override;
    bool getCredential(const grpc::ServerContext* context, std::shared_ptr<AuthData> record) override;
    bool setCredential(std::shared_ptr<AuthData> record, grpc::ServerContext* context) override;
    bool setRight(std::shared_ptr<AuthData> record, const std::string& resource, int right) override;
    bool getRight(std::shared_ptr<AuthData> record, const std::string& resource, int& right) override;
    bool removeResource(std::shared_ptr<AuthData> record, const std::string& resource) override;

    // The first client metadata value under exactly `key`, or empty.
    std::string readMetaData(const grpc::ServerContext* context, const std::string& key) const;

private:
    std::mutex resource_tokens_mutex_;                    // leaf lock: guards resource_tokens_ only
    std::map<std::string, std::string> resource_tokens_;  // resource id -> owner's token
    std::shared_ptr<Authenticator> authenticator_;
};

}  // namespace agent
}  // namespace quor
