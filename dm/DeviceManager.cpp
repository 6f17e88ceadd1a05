/*
 * Keeps one process-wide registry of resource managers, each loaded through
 * ResourceManagerIF::LoadResourceManager for a device type and reference-counted. LoadResource
 * either reuses a manager whose type already covers the request or loads a new one with count 1.
 * UnloadResource decrements counts and, at zero, removes the manager and stops its monitors. One
 * mutex guards the manager list, the counts and the stored configuration, and the Intern lookup
 * and loadLocked expect the caller to hold it.
 */
#include "DeviceManager.h"

#include <algorithm>

#include "rm.h"

namespace sorv {

DeviceManagerIF* DeviceManagerIF::GetDeviceManager() {
    // Function-local static: built on first call and returned by address to every caller.
    static DeviceManager manager;
    return &manager;
}

DeviceManager::~DeviceManager() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_mRefCount.clear();
    m_vManagers.clear();
}

bool DeviceManager::GetAllResourceByTypeIntern(DeviceType mask, std::vector<ResourceManagerIF::Ptr>& out) {
    // With nothing loaded, only an empty mask counts as satisfied.
    if (m_vManagers.empty()) return mask == 0;
    int found = 0;
    for (const auto& mgr : m_vManagers) {
        int type = mgr->getType();
        // out is appended to and never cleared. Example: for mask CPU|GPU with only the CPU
        // manager loaded, that manager is appended but found is only CPU, so the call returns
        // false while out is not empty.
        if (type & mask) {
            found |= type;
            out.push_back(mgr);
        }
    }
    return found == mask;
}

bool DeviceManager::GetAllResourceByType(DeviceType mask, std::vector<ResourceManagerIF::Ptr>& out) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return GetAllResourceByTypeIntern(mask, out);
}

void DeviceManager::loadLocked(LoadParam& param) {
    for (const auto& kv : m_mLoadConfig) param.m_mConfig.insert(kv);  // the request's own keys win
    auto mgr = ResourceManagerIF::LoadResourceManager(&param);
    if (!mgr) return;
    m_vManagers.push_back(mgr);
    // A failed load returns before this, so nothing is recorded and a later call tries again.
    m_mRefCount[mgr] = 1;
}

void DeviceManager::LoadResource(LoadParam* param) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (param) {
        std::vector<ResourceManagerIF::Ptr> found;
        // Only the first matching manager gets the extra reference, so the matching unload must
        // pass that manager.
        if (GetAllResourceByTypeIntern(param->m_eType, found) && !found.empty()) {
            m_mRefCount[found.front()] += 1;
            return;
        }
        loadLocked(*param);
        return;
    }
    // With no request, loads each of the three default types that has no manager yet, with
    // monitoring on and interval 1000. Types that are already loaded gain no reference.
    LoadParam request(DEVICE_INVALID, "", "", true, 1000);
    for (DeviceType type : {DEVICE_CPU, DEVICE_GPU_GENX, DEVICE_VPU_MOVI}) {
        std::vector<ResourceManagerIF::Ptr> found;
        if (GetAllResourceByTypeIntern(type, found) && !found.empty()) continue;
        request.m_eType = type;
        // Reset on each pass so every type starts from the stored configuration alone.
        request.m_mConfig = m_mLoadConfig;
        loadLocked(request);
    }
}

void DeviceManager::UnloadResource(std::vector<ResourceManagerIF::Ptr>& managers) {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const auto& mgr : managers) {
        auto it = m_mRefCount.find(mgr);
        if (it == m_mRefCount.end()) continue;
        // Managers missing from the count map are skipped, and a manager listed twice is
        // decremented twice.
        if (--it->second > 0) continue;
        m_mRefCount.erase(it);
        auto pos = std::find(m_vManagers.begin(), m_vManagers.end(), mgr);
        if (pos != m_vManagers.end()) m_vManagers.erase(pos);
        // The monitor must not outlive the last load of its type.
        if (auto* base = dynamic_cast<ResourceManager*>(mgr.get())) base->stopMonitors();
    }
}

void DeviceManager::SetConfig(std::map<std::string, std::string> config) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Only later loads see the new configuration.
    m_mLoadConfig = std::move(config);
}

int DeviceManager::refCount(const ResourceManagerIF::Ptr& manager) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_mRefCount.find(manager);
    return it == m_mRefCount.end() ? 0 : it->second;
}

}  // namespace sorv
