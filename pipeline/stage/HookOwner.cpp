#include "HookOwner.h"

#include <utility>

namespace sorv {

namespace {
thread_local HookOwner* t_owner = nullptr;
thread_local const std::atomic<bool>* t_stop = nullptr;
}  // namespace

HookOwner::~HookOwner() {
    // Given back outside the lock: a share's release may take a while (the
    // interpreter's lock, a collection).
    std::map<std::string, std::shared_ptr<void>> held;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        held.swap(m_mapHeld);
    }
}

std::shared_ptr<void> HookOwner::held(const std::string& key) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_mapHeld.find(key);
    return it != m_mapHeld.end() ? it->second : nullptr;
}

void HookOwner::keep(const std::string& key, std::shared_ptr<void> share) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_mapHeld[key].swap(share);
    }
    // `share` is the one replaced now, given back here.
}

HookOwner::Scope::Scope(HookOwner* owner, const std::atomic<bool>* stop) : m_pOwner(t_owner), m_pStop(t_stop) {
    t_owner = owner;
    t_stop = stop;
}

HookOwner::Scope::~Scope() {
    t_owner = m_pOwner;
    t_stop = m_pStop;
}

HookOwner* HookOwner::current() { return t_owner; }

bool HookOwner::stopped() { return t_stop != nullptr && t_stop->load(); }

}  // namespace sorv
