/*
 * Admits or refuses long calls by counting the ones in progress, in total and per client, under
 * one mutex. It also turns a refusal into a RESOURCE_EXHAUSTED status. A LongCall is made when a
 * call starts, and its constructor takes the counts. Its destructor gives them back only if the
 * call was admitted, so the object must live as long as the call. admission then reports the
 * outcome, and requestTooLarge builds the status for an oversized request.
 */
#include "limits/agent_calls.h"

#include <glog/logging.h>

#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "RepeatedLog.h"

namespace quor {
namespace agent {

namespace {

// The long calls in progress: of all clients, and of each client that has
// one (a client's entry goes with its last call).
std::mutex g_longCallsMutex;
int g_longCalls = 0;
std::unordered_map<std::string, int> g_longCallsOf;

constexpr char kLongCallNames[] = "long calls (Create, StreamInfer, ImageInfer, DoBenchmark)";

}  // namespace

grpc::Status requestTooLarge(uint64_t bytes, size_t limit, const std::string& method) {
    // One static log for this kind of refusal, shared by every call to this function.
    static sorv::RepeatedLog log("refusals of requests larger than their method takes");
    LOG_BOUNDED(WARNING, log) << "Refused a request of " << bytes << " bytes to " << method << ", which takes at most "
                              << limit;
    return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, "The request of " + std::to_string(bytes) +
                                                                  " bytes is larger than the " + std::to_string(limit) +
                                                                  " bytes " + method + " takes");
}

LongCall::LongCall(std::string client) : client_(std::move(client)) {
    std::lock_guard<std::mutex> lock(g_longCallsMutex);
    // The total is checked before the client's share, so a full agent is reported as ALL even when
    // the client is also at its share. Neither refusal takes a count.
    if (g_longCalls >= kMaxLongCalls) {
        fault_ = Fault::ALL;
        return;
    }
    // operator[] creates the client's entry at 0 on its first call. A refusal here only happens
    // when the entry already existed, so a refused client leaves no new entry.
    int& mine = g_longCallsOf[client_];
    if (mine >= kLongCallsPerClient) {
        fault_ = Fault::CLIENT;
        return;
    }
    ++mine;
    ++g_longCalls;
}

LongCall::~LongCall() {
    // A refused call took no count, so giving one back would undercount the admitted calls.
    if (fault_ != Fault::NONE) return;
    std::lock_guard<std::mutex> lock(g_longCallsMutex);
    --g_longCalls;
    auto it = g_longCallsOf.find(client_);
    // Erasing at zero keeps only clients with calls in progress in the map.
    if (it != g_longCallsOf.end() && --it->second <= 0) g_longCallsOf.erase(it);
}

grpc::Status LongCall::admission(const char* method) const {
    if (fault_ == Fault::NONE) return grpc::Status::OK;
    if (fault_ == Fault::ALL) {
        static sorv::RepeatedLog log("refusals of long calls past the most at once");
        LOG_BOUNDED(WARNING, log) << "Refused the call " << method << ": " << kMaxLongCalls
                                  << " long calls are in progress, the most the agent runs at once";
        return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, "The agent runs " + std::to_string(kMaxLongCalls) +
                                                                      " " + kLongCallNames +
                                                                      " at once, its most: try again later");
    }
    static sorv::RepeatedLog log("refusals of long calls past a client's share");
    LOG_BOUNDED(WARNING, log) << "Refused the call " << method << " of " << client_ << ": it runs "
                              << kLongCallsPerClient << " long calls, its share of the " << kMaxLongCalls
                              << " the agent runs at once";
    return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, longCallShareRefusal());
}

std::string longCallShareRefusal(int share) {
    return "This client runs " + std::to_string(share) + " " + kLongCallNames + " at once, its share of the agent's " +
           std::to_string(kMaxLongCalls) + ": end one first, or try again later";
}

// Reads the total under the mutex, so it never sees a half-made update. The value can be stale
// once returned.
int LongCall::inProgress() {
    std::lock_guard<std::mutex> lock(g_longCallsMutex);
    return g_longCalls;
}

}  // namespace agent
}  // namespace quor
