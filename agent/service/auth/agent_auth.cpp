/*
 * Puts the token gate and the in-memory ownership table behind the AuthOp interface, with
 * TokenAuthenticatorImpl asking the auth service over HTTP to verify or issue tokens. The free
 * doAuth reads the caller's token through the operator. With no token, it has one issued, sends it
 * back in the reply metadata and records it as issued. With a token, it has the service judge it
 * and admits only AUTH_VALID. Admitted tokens feed a bounded recent-valid set that, with the Bloom
 * filter of issued tokens, answers principalToken. The ownership functions map a resource id to
 * the token that owns it, under one mutex.
 */
#include "auth/agent_auth.h"

#include <glog/logging.h>
#include <google/protobuf/struct.pb.h>
#include <google/protobuf/util/json_util.h>

#include <cstdlib>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <sstream>
#include <unordered_set>
#include <vector>

#include "auth/agent_auth_impl.h"
#include "agent_callback_url.h"
#include "agent_http_client.h"
#include "agent_json.h"
#include "RepeatedLog.h"

namespace quor {
namespace agent {

const std::string PELM_SESSION_HEADER = "x-pelm-a-session";
const std::string AUTH_REQUEST_URL = "/v1/pelm-a/token/create";
const std::string AUTH_VERIFY_URL = "/v1/pelm-a/token/verify";

namespace {

// The auth service's answer as a JSON object; false when it is not one.
bool parseAnswer(const std::string& text, google::protobuf::Struct& answer) {
    // A Struct holds only a JSON object, so an array, number or string at top level fails here.
    return google::protobuf::util::JsonStringToMessage(text, &answer).ok();
}

// The string member `name` of `answer`, or false when there is none.
bool stringMember(const google::protobuf::Struct& answer, const char* name, std::string& out) {
    const auto it = answer.fields().find(name);
    // A "state" or "token" member that is a number, bool, null or object counts as absent, so the
    // caller treats it like a missing member.
    if (it == answer.fields().end() || it->second.kind_case() != google::protobuf::Value::kStringValue) return false;
    out = it->second.string_value();
    return true;
}

// A token travels in gRPC metadata, which carries printable ASCII only.
bool isTransportableToken(const std::string& token) {
    if (token.empty()) return false;
    for (const char c : token) {
        // Every byte outside 0x20..0x7e is refused whether char is signed or not: bytes from 0x80
        // are negative when signed and above 0x7e when unsigned. "ab\n" fails on 0x0a.
        if (c < 0x20 || c > 0x7e) return false;
    }
    return true;
}

// An empty token or empty resource id is refused before the ownership table is touched, so no
// entry is ever keyed by, or owned by, the empty text.
bool validRecord(const std::shared_ptr<AuthData>& record, const std::string& resource) {
    if (!record || record->credential_.empty() || resource.empty()) {
        LOG_REPEATED(WARNING, "\"Invalid input\" lines") << "Invalid input!";
        return false;
    }
    return true;
}

// Runs one operator operation; a standard exception becomes false.
template <typename Body>
bool guarded(const char* operation, Body&& body) {
    // Only std::exception and its subclasses are turned into false; the log names the operation
    // passed in.
    try {
        return body();
    } catch (const std::exception& e) {
        LOG_REPEATED(ERROR, "\"Exception when call\" lines")
            << "Exception when call " << operation << ", exception: " << e.what();
        return false;
    }
}

}  // namespace

std::string getAuthUrl(const AuthSettings& settings) {
    if (!settings.enabled) return "";
    if (!settings.url.empty()) return settings.url;
    const char* host = std::getenv("AUTH_SERVICE_HOST");
    const char* port = std::getenv("AUTH_SERVICE_PORT");
    if (host && port) return std::string("http://") + host + ":" + port;
    return "";
}

// ---- Authenticator ---------------------------------------------------------

bool TokenAuthenticatorImpl::doAuth(AuthData& record, AuthState& verdict) {
    // Posts a JSON object whose "token" member is the record's credential, then maps the answer's
    // "state" to a verdict; `verdict` is written only when the state is one of the three known
    // words.
    try {
        std::ostringstream body;
        JsonHelper::serialize(body, OBJECT_START);
        JsonHelper::serialize(body, "token", record.credential_, OBJECT_END);
        std::string response;
        QUORHttpClient client;
        if (!client.postJsonData(auth_service_base_url_ + AUTH_VERIFY_URL, {}, body.str(), response)) {
            LOG_REPEATED(ERROR, "\"Failed to verify the credential\" lines") << "Failed to verify the credential!";
            return false;
        }
        google::protobuf::Struct answer;
        std::string state;
        if (!parseAnswer(response, answer) || !stringMember(answer, "state", state)) {
            LOG_REPEATED(ERROR, "\"Failed to get the auth result\" lines")
                << "Failed to get the auth result! The answer of "
                       << redactedUrl(auth_service_base_url_ + AUTH_VERIFY_URL)
                       << " is not a JSON object with a string member \"state\"";
            return false;
        }
        // "valid", "invalid" and "expire" are the only accepted states; any other text, even with
        // different case, is a failure with no verdict.
        if (state == "valid") {
            verdict = AUTH_VALID;
        } else if (state == "invalid") {
            verdict = AUTH_INVALID;
        } else if (state == "expire") {
            verdict = AUTH_EXPIRE;
        } else {
            LOG_REPEATED(ERROR, "\"Failed to get the auth result\" lines")
                << "Failed to get the auth result! The member \"state\" of the answer of "
                       << redactedUrl(auth_service_base_url_ + AUTH_VERIFY_URL)
                       << " is none of \"valid\", \"invalid\" and \"expire\"";
            return false;
        }
        return true;
    } catch (const std::exception& e) {
        LOG_REPEATED(ERROR, "\"Failed to verify the credential from auth server\" lines")
            << "Failed to verify the credential from auth server! Exception: " << e.what();
        return false;
    }
}

// The record is not read: the request body is the empty object "{}" and the issued token comes
// only from the answer.
bool TokenAuthenticatorImpl::requestCredential(AuthData&, std::string& credential) {
    try {
        std::string response;
        QUORHttpClient client;
        if (!client.postJsonData(auth_service_base_url_ + AUTH_REQUEST_URL, {}, "{}", response)) {
            LOG_REPEATED(ERROR, "\"Failed to request the credential\" lines") << "Failed to request the credential!";
            return false;
        }
        google::protobuf::Struct answer;
        if (!parseAnswer(response, answer)) {
            LOG_REPEATED(ERROR, "\"No token field\" lines")
                << "No token field: the answer of " << redactedUrl(auth_service_base_url_ + AUTH_REQUEST_URL)
                       << " is not a JSON object";
            return false;
        }
        // A missing "token" member gets its own log line, apart from one that is present but not a
        // usable string.
        if (!answer.fields().count("token")) {
            LOG_REPEATED(ERROR, "\"No token field\" lines")
                << "No token field in the answer of " << redactedUrl(auth_service_base_url_ + AUTH_REQUEST_URL);
            return false;
        }
        std::string token;
        if (!stringMember(answer, "token", token) || !isTransportableToken(token)) {
            LOG_REPEATED(ERROR, "\"No token value\" lines")
                << "No token value: the member \"token\" of the answer of "
                       << redactedUrl(auth_service_base_url_ + AUTH_REQUEST_URL)
                       << " is not a non-empty string of printable ASCII characters";
            return false;
        }
        // `credential` is assigned only after every check passes, so on failure the caller's
        // credential_ keeps its old value.
        credential = std::move(token);
        return true;
    } catch (const std::exception& e) {
        LOG_REPEATED(ERROR, "\"Failed to request the credential from auth server\" lines")
            << "Failed to request the credential from auth server!, Exception: " << e.what();
        return false;
    }
}

// ---- Operator --------------------------------------------------------------

std::shared_ptr<AuthOp> makeAuthOp(const AuthSettings& settings) {
    // With authentication off there is no operator, and every gate function given this null
    // returns false.
    if (!settings.enabled) return nullptr;
    const std::string url = getAuthUrl(settings);
    if (url.empty()) {
        LOG(ERROR) << "Authentication is on but no auth service is named (flag auth_url, or the environment "
                      "variables AUTH_SERVICE_HOST and AUTH_SERVICE_PORT): every request will be refused";
    }
    return std::make_shared<AuthOpImplV1>(std::make_shared<TokenAuthenticatorImpl>(url));
}

AuthOpImplV1::AuthOpImplV1(std::shared_ptr<Authenticator> authenticator) : authenticator_(std::move(authenticator)) {}

// client_metadata is a multimap ordered by key. lower_bound gives the first entry not below `key`,
// and the equality test rejects a different key. With several entries for the key, the first one's
// value is returned.
std::string AuthOpImplV1::readMetaData(const grpc::ServerContext* context, const std::string& key) const {
    if (!context) return "";
    const auto& metadata = context->client_metadata();
    const auto it = metadata.lower_bound(grpc::string_ref(key));
    if (it == metadata.end() || it->first != grpc::string_ref(key)) return "";
    return std::string(it->second.data(), it->second.size());
}

bool AuthOpImplV1::doAuth(std::shared_ptr<AuthData> record, AuthState& verdict) {
    return guarded("doAuth", [&] {
        if (!record || record->credential_.empty()) {
            LOG_REPEATED(ERROR, "\"The input context is empty\" lines") << "The input context is empty!";
            return false;
        }
        // The state is reset before asking, so when the gate passes auth_state_ as `verdict` and
        // the authenticator gives none, the record stays AUTH_INVALID rather than keeping an
        // earlier value.
        record->auth_state_ = AUTH_INVALID;
        if (!authenticator_) {
            LOG_REPEATED(ERROR, "\"Failed to create the authenticator\" lines")
                << "Failed to create the authenticator!";
            return false;
        }
        // The authenticator has said why; the call's refusal follows.
        if (!authenticator_->doAuth(*record, verdict)) {
            VLOG(2) << "Failed to do authentication!";
            return false;
        }
        return true;
    });
}

bool AuthOpImplV1::createCredential(std::shared_ptr<AuthData> record) {
    return guarded("createCredential", [&] {
        if (!authenticator_ || !record) {
            LOG_REPEATED(ERROR, "\"Invalid input\" lines") << "Invalid input!";
            return false;
        }
        // The new token is written straight into credential_; auth_state_ becomes AUTH_VALID only
        // when that succeeded.
        if (!authenticator_->requestCredential(*record, record->credential_)) {
            LOG_REPEATED(ERROR, "\"Failed to request the credential\" lines") << "Failed to request the credential!";
            return false;
        }
        record->auth_state_ = AUTH_VALID;
        return true;
    });
}

bool AuthOpImplV1::getCredential(const grpc::ServerContext* context, std::shared_ptr<AuthData> record) {
    return guarded("getCredential", [&] {
        if (!context || !record) {
            LOG_REPEATED(ERROR, "\"The input context or credential is empty\" lines")
                << "The input context or credential is empty!";
            return false;
        }
        record->credential_ = readMetaData(context, PELM_SESSION_HEADER);
        return true;
    });
}

bool AuthOpImplV1::setCredential(std::shared_ptr<AuthData> record, grpc::ServerContext* context) {
    return guarded("setCredential", [&] {
        if (!context || !record || record->credential_.empty()) {
            LOG_REPEATED(ERROR, "\"The input context or credential is empty\" lines")
                << "The input context or credential is empty!";
            return false;
        }
        // A record that was not made valid, as createCredential does, is refused without a log
        // line and nothing is sent.
        if (record->auth_state_ != AUTH_VALID) return false;
        // Initial metadata can only be added before the first response goes out, hence the gate
        // issues the token before the handler answers.
        context->AddInitialMetadata(PELM_SESSION_HEADER, record->credential_);
        return true;
    });
}

bool AuthOpImplV1::setRight(std::shared_ptr<AuthData> record, const std::string& resource, int) {
    return guarded("setRight", [&] {
        if (!validRecord(record, resource)) return false;
        // One mutex guards the whole table; each call holds it only for its single lookup or
        // update.
        std::lock_guard<std::mutex> lock(resource_tokens_mutex_);
        // The `right` argument is not stored: any call makes this token the owner, replacing an
        // earlier owner silently.
        resource_tokens_[resource] = record->credential_;
        return true;
    });
}

bool AuthOpImplV1::getRight(std::shared_ptr<AuthData> record, const std::string& resource, int& right) {
    return guarded("getRight", [&] {
        if (!validRecord(record, resource)) return false;
        std::lock_guard<std::mutex> lock(resource_tokens_mutex_);
        const auto it = resource_tokens_.find(resource);
        if (it == resource_tokens_.end()) {
            right = -1;
            return false;
        }
        // For a token other than the owner's the call still returns true but leaves `right` as the
        // caller set it, so callers must preset it (checkResourceOwnerShip uses -1).
        if (it->second == record->credential_) right = RESOURCE_OWNER;
        return true;
    });
}

bool AuthOpImplV1::removeResource(std::shared_ptr<AuthData> record, const std::string& resource) {
    return guarded("removeResource", [&] {
        if (!validRecord(record, resource)) return false;
        VLOG(1) << "The resource id:" << resource;
        std::lock_guard<std::mutex> lock(resource_tokens_mutex_);
        const auto it = resource_tokens_.find(resource);
        if (it == resource_tokens_.end()) {
            LOG_REPEATED(WARNING, "\"No resource id\" lines") << "No resource id:" << resource;
            return false;
        }
        // Only the owning token may drop an entry; another token's attempt leaves the table
        // unchanged.
        if (it->second != record->credential_) {
            LOG_REPEATED(WARNING, "\"The caller's credential does not own the resource id\" lines")
                << "The caller's credential does not own the resource id:" << resource;
            return false;
        }
        resource_tokens_.erase(it);
        return true;
    });
}

// ---- Gate ------------------------------------------------------------------

namespace {

// The tokens the gate admitted last, oldest first, and as a set.
std::mutex validTokensMutex;
// The deque keeps admission order for eviction and the set answers lookups; both change together
// under validTokensMutex.
std::deque<std::string> validTokensOrder;
std::unordered_set<std::string> validTokens;

void rememberValidToken(const std::string& token) {
    std::lock_guard<std::mutex> lock(validTokensMutex);
    // A token already held keeps its original place, so re-admission does not move it to the back
    // of the eviction order.
    if (!validTokens.insert(token).second) return;
    validTokensOrder.push_back(token);
    // With kValidTokensKept 4096, admitting a 4097th distinct token evicts the oldest, and both
    // containers return to 4096.
    if (validTokensOrder.size() > kValidTokensKept) {
        validTokens.erase(validTokensOrder.front());
        validTokensOrder.pop_front();
    }
}

// Every token this agent has issued, as a Bloom filter: a fixed megabyte
// however many are issued, and never forgetting one, so that no issued
// token ever passes for a principal's. (A principal's token that happens to
// match counts as its address: the safe side.)
class IssuedTokens {
public:
    void add(const std::string& token) {
        std::lock_guard<std::mutex> lock(mutex_);
        // The megabyte is allocated on the first add, so an agent that issues no token never holds
        // it.
        if (bits_.empty()) bits_.assign(kWords, 0);
        for (int i = 0; i < kProbes; ++i) {
            const uint64_t bit = probe(token, i);
            bits_[bit / 64] |= uint64_t(1) << (bit % 64);
        }
    }
    bool has(const std::string& token) {
        std::lock_guard<std::mutex> lock(mutex_);
        // Before any add nothing counts as issued.
        if (bits_.empty()) return false;
        for (int i = 0; i < kProbes; ++i) {
            const uint64_t bit = probe(token, i);
            if ((bits_[bit / 64] & (uint64_t(1) << (bit % 64))) == 0) return false;
        }
        return true;
    }

private:
    // 2^17 words of 64 bits each make 2^23 bits, i.e. 1 MiB.
    static constexpr size_t kWords = size_t(1) << 17;  // 2^23 bits
    static constexpr int kProbes = 4;
    static uint64_t probe(const std::string& token, int i) {
        const uint64_t a = std::hash<std::string>()(token);
        // Double hashing: b is forced odd, and the modulus is a power of two, so the four probes
        // a, a+b, a+2b, a+3b are distinct bits.
        const uint64_t b = std::hash<std::string>()(token + '\x01') | 1;
        return (a + uint64_t(i) * b) % (kWords * 64);
    }
    std::mutex mutex_;
    std::vector<uint64_t> bits_;
};

IssuedTokens& issuedTokens() {
    // A function-local static is initialized once even under concurrent first calls.
    static IssuedTokens tokens;
    return tokens;
}

}  // namespace

// The recent-valid lock is released before the filter takes its own, so the two mutexes are never
// held together.
bool principalToken(const std::string& token) {
    {
        std::lock_guard<std::mutex> lock(validTokensMutex);
        if (validTokens.count(token) == 0) return false;
    }
    return !issuedTokens().has(token);
}

// The token is first read from metadata. An empty one takes the issuing path, any other is
// verified; both paths end by remembering the token as valid.
bool doAuth(const std::shared_ptr<AuthOp>& op, grpc::ServerContext* context, std::shared_ptr<AuthData> auth) {
    if (!op || !context || !auth) {
        LOG_REPEATED(ERROR, "\"Invalid input\" lines") << "Invalid input!";
        return false;
    }
    if (!op->getCredential(context, auth)) {
        LOG_REPEATED(ERROR, "\"Failed to get the credential from context\" lines")
            << "Failed to get the credential from context!";
        return false;
    }
    if (auth->credential_.empty()) {
        if (!op->createCredential(auth)) {
            LOG_REPEATED(ERROR, "\"Failed to create the credential\" lines") << "Failed to create the credential!";
            return false;
        }
        if (!op->setCredential(auth, context)) {
            LOG_REPEATED(ERROR, "\"Failed to set the credential for the client\" lines")
                << "Failed to set the credential for the client!";
            return false;
        }
        // The token enters the issued filter before the recent-valid set, so principalToken never
        // sees an issued token as valid without also finding it issued.
        issuedTokens().add(auth->credential_);
        rememberValidToken(auth->credential_);
        return true;
    }
    // The verdict goes straight into the record's auth_state_; AUTH_INVALID, AUTH_EXPIRE and
    // AUTH_NONEED all refuse the call.
    if (!op->doAuth(auth, auth->auth_state_)) {
        VLOG(2) << "Failed to do the auth!";
        return false;
    }
    if (auth->auth_state_ != AUTH_VALID) return false;
    rememberValidToken(auth->credential_);
    return true;
}

namespace {

// Whether an ownership gate call has an operator and a record (logged
// when not).
bool gateArguments(const std::shared_ptr<AuthOp>& op, const std::shared_ptr<AuthData>& auth) {
    if (!op || !auth) {
        LOG_REPEATED(ERROR, "\"Invalid input\" lines") << "Invalid input!";
        return false;
    }
    return true;
}

}  // namespace

bool checkResourceOwnerShip(const std::shared_ptr<AuthOp>& op, std::shared_ptr<AuthData> auth, const std::string& resource) {
    if (!gateArguments(op, auth)) return false;
    // Starts below RESOURCE_OWNER because getRight leaves `right` untouched for a non-owner; that
    // case then answers false without a log line.
    int right = -1;
    if (!op->getRight(auth, resource, right)) {
        LOG_REPEATED(ERROR, "\"Failed to get the resource right\" lines") << "Failed to get the resource right!";
        // Reached when the resource has no owner recorded or the record has no token, and logged
        // as an error.
        return false;
    }
    return right == RESOURCE_OWNER;
}

bool setResourceOwnerShip(const std::shared_ptr<AuthOp>& op, std::shared_ptr<AuthData> auth, const std::string& resource) {
    if (!gateArguments(op, auth)) return false;
    // RESOURCE_OWNER is passed but AuthOpImplV1::setRight does not read it; ownership is the
    // record's token alone.
    if (!op->setRight(auth, resource, RESOURCE_OWNER)) {
        LOG_REPEATED(ERROR, "\"Failed to set the resource right\" lines") << "Failed to set the resource right!";
        return false;
    }
    return true;
}

bool removeResource(const std::shared_ptr<AuthOp>& op, std::shared_ptr<AuthData> auth, const std::string& resource) {
    if (!gateArguments(op, auth)) return false;
    // Fails for an unknown resource id as well as for a token that does not own it.
    if (!op->removeResource(auth, resource)) {
        LOG_REPEATED(ERROR, "\"Failed to remove the resource right\" lines") << "Failed to remove the resource right!";
        return false;
    }
    return true;
}

}  // namespace agent
}  // namespace quor
