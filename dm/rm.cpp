/*
 * Implements the shared base of the resource managers and the factory that creates them. The
 * routine list, payload counters, enabled mask and monitor list each have their own guard
 * (m_routineMutex, atomics, m_monitorMutex). ResourceManagerIF::LoadResourceManager picks a
 * built-in manager by device type when no manager library is named, and otherwise loads one from a
 * shared library.
 */
#include "rm.h"

#include <dlfcn.h>
#include <sys/times.h>

#include <algorithm>
#include <exception>
#include <sstream>
#include <thread>

#include "LoadParam.h"
#include "cpu/rm_cpu.h"
#include "genx/rm_genx.h"
#include "movidius/rm_movi.h"
#include "multi-d/rm_multid.h"
#include "sorv_log.h"

namespace sorv {

ResourceManager::ResourceManager(DeviceType type) : m_eDeviceType(type), m_uEnabledMask(~0ULL) {
    for (auto& c : m_vAccPayload) c = 0;
    for (auto& c : m_vCurPayload) c = 0;
}

ResourceManager::~ResourceManager() { stopMonitors(); }

// The list is swapped out under the lock and stopped outside it, so a second call finds nothing to
// stop; the metrics references held here are dropped when the local list ends.
void ResourceManager::stopMonitors() {
    decltype(m_vMonitorList) list;
    {
        std::lock_guard<std::mutex> lock(m_monitorMutex);
        list.swap(m_vMonitorList);
    }
    for (auto& entry : list) entry.first->stopMonitor(entry.second);
}

// Unsupported names get no entry, so options lines up with supported; if the read throws, the
// error is logged and the entries are returned as the failed call left them.
std::vector<DeviceOption> ResourceManager::sampleOptions(DeviceMetricsIF& metrics,
                                                        const std::vector<std::string>& names) {
    std::vector<std::string> supported;
    std::vector<DeviceOption> options;
    for (const auto& name : names) {
        if (!metrics.supportOption(name)) continue;
        supported.push_back(name);
        options.emplace_back();
        options.back().m_strType = name;
    }
    try {
        // A failing name leaves the later ones without a value, as in a monitor pass.
        metrics.getOption(supported, options);
    } catch (const std::exception& e) {
        SORV_LOG_ERROR("[%s], metrics query failed: %s\n", "ResourceManager", e.what());
    }
    return options;
}

bool ResourceManager::addRoutine(std::shared_ptr<Routine> routine) {
    if (!routine) {
        SORV_LOG_ERROR("routine is nullptr\n");
        return false;
    }
    std::lock_guard<std::mutex> lock(m_routineMutex);
    // The same routine pointer is refused a second time; null was already refused before locking.
    if (std::find(m_vRoutines.begin(), m_vRoutines.end(), routine) != m_vRoutines.end()) return false;
    m_vRoutines.push_back(std::move(routine));
    return true;
}

bool ResourceManager::removeRoutine(std::shared_ptr<Routine> routine) {
    std::shared_ptr<Routine> removed;  // released after the lock: it may be the routine's last owner
    // Locals are destroyed in reverse order of declaration, so the guard unlocks before `removed`
    // drops its reference.
    std::lock_guard<std::mutex> lock(m_routineMutex);
    auto it = std::find(m_vRoutines.begin(), m_vRoutines.end(), routine);
    if (it == m_vRoutines.end()) return false;
    removed = std::move(*it);
    m_vRoutines.erase(it);
    return true;
}

void ResourceManager::clearRoutine() {
    std::vector<std::shared_ptr<Routine>> removed;
    std::lock_guard<std::mutex> lock(m_routineMutex);
    // The whole list moves into `removed`, which releases the routines only after the unlock.
    removed.swap(m_vRoutines);
}

int ResourceManager::getMetrics(std::vector<std::shared_ptr<DeviceMetricsIF>>& out) {
    out.insert(out.end(), m_vMetrics.begin(), m_vMetrics.end());
    return static_cast<int>(m_vMetrics.size());
}

DeviceType ResourceManager::getType() { return m_eDeviceType; }

// Returns the previous mask, which also lets a caller read the current one.
uint64_t ResourceManager::setEnabledMask(uint64_t mask) { return m_uEnabledMask.exchange(mask); }

bool ResourceManager::validCounter(int index) {
    if (index >= 0 && index < kCounterCount) return true;
    SORV_LOG_ERROR("payload counter index %d out of range\n", index);
    return false;
}

// An index outside 0..15 is logged and reads as 0.
int ResourceManager::getAccPayload(int index) { return validCounter(index) ? m_vAccPayload[index].load() : 0; }

void ResourceManager::resetAccPayload(int index) {
    if (validCounter(index)) m_vAccPayload[index].store(0);
}

int ResourceManager::getCurPayload(int index) { return validCounter(index) ? m_vCurPayload[index].load() : 0; }

// No range check here: callers validate the index first, as SeqHandleResMgr does.
void ResourceManager::chargePayload(int payload, int index) {
    m_vAccPayload[index] += payload;
    m_vCurPayload[index] += payload;
}

// Only the current counter falls, so the accumulated one keeps every charge until resetAccPayload.
void ResourceManager::dischargePayload(int payload, int index) { m_vCurPayload[index] -= payload; }

uint64_t ResourceManager::affinityMask(const std::map<std::string, std::string>& config) {
    auto it = config.find("CPUAffinity");
    return it == config.end() ? ~0ULL : affinityMask(it->second);
}

uint64_t ResourceManager::affinityMask(const std::string& affinity) {
    uint64_t mask = ~0ULL;
    // Character i from the left maps to bit i, only '1' clears it, and characters past the 64th
    // are ignored: "0011" clears bits 2 and 3, giving ~0xC.
    for (size_t i = 0; i < affinity.size() && i < 64; ++i) {
        if (affinity[i] == '1') mask &= ~(1ULL << i);
    }
    return mask;
}

long long traceThreadId() {
    std::ostringstream os;
    os << std::this_thread::get_id();
    return static_cast<long long>(std::stoull(os.str()));
}

long traceTicks() { return static_cast<long>(times(nullptr)); }

std::shared_ptr<DeviceMetricsIF> loadMetrics(const LoadParam& param, const char* fallback) {
    std::vector<std::shared_ptr<DeviceMetricsIF>> metrics;
    std::vector<std::string> libs{param.m_strMetricLib.empty() ? std::string(fallback) : param.m_strMetricLib};
    // The library list has exactly one entry; a different return count or object count gives null.
    if (DeviceMetricsIF::listAvailableDevice(metrics, libs) != 1 || metrics.size() != 1) return nullptr;
    metrics[0]->setConfig(param.m_mConfig);
    return metrics[0];
}

namespace {

ResourceManagerIF::Ptr LoadResourceManagerByLib(LoadParam* param) {
    const std::string& lib = param->m_strResMgrLib;
    void* handle = lib.empty() ? nullptr : dlopen(lib.c_str(), RTLD_LAZY);
    if (!handle) {
        SORV_LOG_ERROR("Fail to load %s\n", lib.c_str());
        return nullptr;
    }
    auto fn = reinterpret_cast<LoadResourceManagerFn>(dlsym(handle, "LoadResourceManager"));
    if (!fn) {
        SORV_LOG_ERROR("Fail to find LoadResourceManager in %s\n", lib.c_str());
        return nullptr;
    }
    ResourceManagerIF* raw = fn(param);
    if (!raw) return nullptr;
    // A manager that already belongs to a live Ptr keeps that ownership.
    if (auto existing = raw->weak_from_this().lock()) return existing;
    return ResourceManagerIF::Ptr(raw);
}

}  // namespace

ResourceManagerIF::Ptr ResourceManagerIF::LoadResourceManager(LoadParam* param) {
    if (!param) {
        SORV_LOG_ERROR("load resource is nullptr\n");
        return nullptr;
    }
    // A named library overrides the type; a type with no built-in manager falls to the library
    // path, which fails when the name is empty.
    if (param->m_strResMgrLib.empty()) {
        switch (param->m_eType) {
            case DEVICE_CPU: return CpuResMgr::LoadResourceManager(*param);
            case DEVICE_GPU_GENX: return GenXResMgr::LoadResourceManager(*param);
            case DEVICE_VPU_MOVI: return MoviResMgr::LoadResourceManager(*param);
            case DEVICE_MULTI: return MultiDResMgr::LoadResourceManager(*param);
            default: break;
        }
    }
    return LoadResourceManagerByLib(param);
}

}  // namespace sorv
