/*
 * Keeps, for each event type, one callback per owner and runs them when a pipeline reports an
 * event. Registering and clearing touch only the given owner's entry, and notifyEvent hands each
 * callback a new event object. The table's mutex is held while callbacks run, so a callback must
 * not register or clear events on the same pipeline, because std::mutex is not recursive.
 */
#include "pipeline.h"

#include <glog/logging.h>

namespace quor {
namespace agent {

// The EventService form registers under the null owner, so it shares one slot with every other
// null-owner registration of this type.
bool PipelineImpl::registerEvent(EventType type, EventCallback cb) {
    return registerEvent(type, std::move(cb), nullptr);
}

bool PipelineImpl::clearEvent(EventType type) {
    return clearEvent(type, nullptr);
}

bool PipelineImpl::registerEvent(EventType type, EventCallback cb, EventOwner owner) {
    VLOG(1) << "Try to registerEvent " << type;
    {
        std::lock_guard<std::mutex> lock(event_cbs_mutex_);
        // operator[] creates the type's map on first use, and a second registration by the same
        // owner overwrites the first.
        event_cbs_[type][owner] = std::move(cb);
    }
    VLOG(1) << "Done to registerEvent " << type;
    return true;
}

bool PipelineImpl::clearEvent(EventType type, EventOwner owner) {
    VLOG(1) << "Try to UnRegisterEvent " << type;
    {
        std::lock_guard<std::mutex> lock(event_cbs_mutex_);
        auto it = event_cbs_.find(type);
        // Clearing an owner or type that was never registered changes nothing and still returns
        // true.
        if (it != event_cbs_.end()) it->second.erase(owner);
    }
    VLOG(1) << "Done to UnRegisterEvent " << type;
    return true;
}

std::atomic<int> PipelineImpl::s_stop_wait_ms_{10000};

void PipelineImpl::notifyEvent(EventType type, const std::string& source, const std::string& failure, bool done) {
    std::lock_guard<std::mutex> lock(event_cbs_mutex_);
    auto it = event_cbs_.find(type);
    if (it == event_cbs_.end()) return;
    for (const auto& owned : it->second) {
        // An empty std::function in the table is skipped rather than called.
        if (!owned.second) continue;
        if (type == PIPELINE_INTERNAL_STOPPED) {
            // Only the stop event carries the failure text and done flag; every other type gets a
            // plain Event.
            owned.second(make_unique_quor<PipelineStoppedEvent>(source, failure, done));
        } else {
            owned.second(make_unique_quor<Event>(source, type));
        }
    }
}

}  // namespace agent
}  // namespace quor
