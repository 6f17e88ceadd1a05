/*
 * Counts each client's calls in gRPC under one mutex. take admits a call within its client's two
 * shares and records it by token; drop forgets it and lowers its client's counts. cancel and the
 * handler hooks settle when a cancelled call stops counting. A call stays in calls_ until give(),
 * a cancel while no handler runs, or the end of a cancelled call's running handler.
 */
#include "front/agent_call_share.h"

#include "limits/agent_calls.h"

namespace quor {
namespace agent {

bool CallShare::take(uint64_t token, const std::string& client, bool longCall, std::string& reason) {
    std::lock_guard<std::mutex> lock(mutex_);
    Held& held = clients_[client];
    // The total share is checked first, so a client at its full share is given that reason even
    // for a long call.
    if (held.calls >= perClient_) {
        reason = "This client has " + std::to_string(held.calls) + " calls in progress, its most (its share of the " +
                 "agent's " + std::to_string(kMaxServerThreads) + " call threads): try again once one has ended";
    } else if (longCall && held.longCalls >= longPerClient_) {
        reason = longCallShareRefusal(longPerClient_);
    } else {
        ++held.calls;
        if (longCall) ++held.longCalls;
        Call& call = calls_[token];
        call.client = client;
        call.longCall = longCall;
        return true;
    }
    // operator[] above inserts an empty entry for a new client; after a refusal it stays only if
    // the client already has calls.
    if (held.calls == 0) clients_.erase(client);
    return false;
}

void CallShare::drop(std::unordered_map<uint64_t, Call>::iterator it) {
    const auto held = clients_.find(it->second.client);
    if (held != clients_.end()) {
        --held->second.calls;
        if (it->second.longCall) --held->second.longCalls;
        if (held->second.calls <= 0) clients_.erase(held);
    }
    calls_.erase(it);
}

void CallShare::give(uint64_t token) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = calls_.find(token);
    if (it != calls_.end()) drop(it);
}

bool CallShare::cancel(uint64_t token) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = calls_.find(token);
    if (it == calls_.end()) return false;
    // While a handler runs, the call keeps its thread; handlerEnded() drops it once the cancelled
    // flag is seen.
    if (it->second.running) {
        it->second.cancelled = true;
        return true;
    }
    drop(it);
    return false;
}

bool CallShare::handlerBegan(uint64_t token) {
    // Token 0 is never issued by newToken(), so such calls are not tracked and always run.
    if (token == 0) return true;
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = calls_.find(token);
    // A token gone from calls_ was given or cancelled already: the handler must not run.
    if (it == calls_.end()) return false;
    it->second.running = true;
    return true;
}

bool CallShare::handlerEnded(uint64_t token) {
    if (token == 0) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = calls_.find(token);
    if (it == calls_.end()) return false;
    if (it->second.cancelled) {
        drop(it);
        return true;
    }
    // gRPC ends the call once its handler has returned (give()).
    it->second.running = false;
    return false;
}

int CallShare::heldBy(const std::string& client) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = clients_.find(client);
    return it == clients_.end() ? 0 : it->second.calls;
}

int CallShare::longHeldBy(const std::string& client) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = clients_.find(client);
    return it == clients_.end() ? 0 : it->second.longCalls;
}

}  // namespace agent
}  // namespace quor
