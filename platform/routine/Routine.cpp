/*
 * The base routine: a factory picks the concrete class by type, configuration is merged into one
 * map and read back as text or int, and attached resource managers are kept in attach order.
 * Request, apply and release go only to the first manager. Attaching and detaching also enter or
 * remove the routine in the manager's own list, through a shared pointer taken from
 * weak_from_this. PlacedWork wraps one execution: it pins the thread, then requests and applies a
 * handle, and releases it when it ends. The base loadProgram and executeProgram only fail.
 */
#include "Routine.h"

#include <algorithm>
#include <cstdlib>

#include "CpuAffinity.h"
#include "ResourceManagerIF.h"
#include "RoutineKinds.h"
#include "sorv_log.h"

namespace sorv {

Routine::Ptr Routine::getRoutine(RoutineType type, DeviceParam& param) {
    // Any value no case matches falls through to the error log and an empty pointer.
    switch (static_cast<int>(type)) {
        case ROUTINE_TYPE_CPU_DECODE: return std::make_shared<CpuDecodeRoutine>(param);
        case ROUTINE_TYPE_CPU_DEMUX: return std::make_shared<CpuDemuxRoutine>(param);
        case ROUTINE_TYPE_CPU_VPP: return std::make_shared<CpuVppRoutine>(param);
        case ROUTINE_TYPE_CPU_GENERIC: return std::make_shared<CpuGenericRoutine>(param);
        case ROUTINE_TYPE_GPU_DECODE: return std::make_shared<GenXDecodeRoutine>(param);
    }
    SORV_LOG_ERROR("Unknown routine type 0x%x\n", static_cast<unsigned>(static_cast<int>(type)));
    return nullptr;
}

Routine::Routine(DeviceParam& param)
    : m_iWeight(param.m_iWeight), m_dScaleScore(param.m_dScaleScore), m_pDevice(param.m_pDevice) {}

Routine::~Routine() = default;

void Routine::suggestOptions(RoutineConfig& options) {
    // emplace leaves a key already in `options` untouched, so the caller's values win over the
    // routine's own.
    for (const auto& kv : m_mapConfig) options.emplace(kv.first, kv.second);
}

void Routine::getOptions(RoutineConfig& options) { options = m_mapConfig; }

bool Routine::addResource(std::shared_ptr<ResourceManagerIF> manager) {
    if (!manager) return false;
    // Checked before addRoutine, so the manager is never handed the same routine twice.
    if (std::find(m_vResources.begin(), m_vResources.end(), manager) != m_vResources.end()) return false;
    // A routine not owned by a shared pointer can be neither listed nor
    // applied: it works unplaced.
    auto self = weak_from_this().lock();
    if (!self) return false;
    manager->addRoutine(std::move(self));
    m_vResources.push_back(std::move(manager));
    return true;
}

bool Routine::removeResource(std::shared_ptr<ResourceManagerIF> manager) {
    auto it = std::find(m_vResources.begin(), m_vResources.end(), manager);
    if (it == m_vResources.end()) return false;
    // The entry goes from the list even when no shared pointer can be had (as during destruction),
    // in which case the manager is not told.
    m_vResources.erase(it);
    if (auto self = weak_from_this().lock()) manager->removeRoutine(std::move(self));
    return true;
}

void Routine::clearResource() {
    std::vector<std::shared_ptr<ResourceManagerIF>> attached;
    // Emptied before the lock, so the routine ends up with no managers even when it cannot hand
    // itself to them.
    attached.swap(m_vResources);
    auto self = weak_from_this().lock();
    if (!self) return;
    for (auto& manager : attached) manager->removeRoutine(self);
}

void* Routine::requestResource(int payload, int index) {
    if (m_vResources.empty()) return nullptr;
    auto placement = m_mapConfig.find("PlacementAffinity");
    if (placement != m_mapConfig.end())
        return m_vResources.front()->requestResourceFor(payload, nullptr, index, placement->second);
    return m_vResources.front()->requestResource(payload, nullptr, index);
}

void Routine::applyResource(void* handle, int index) {
    if (m_vResources.empty()) return;
    m_vResources.front()->applyResource(weak_from_this().lock(), handle, index);
}

void Routine::releaseResource(void* handle, int payload, int index) {
    if (m_vResources.empty()) return;
    m_vResources.front()->releaseResource(handle, payload, index);
}

void Routine::setDevice(void* device) { m_pDevice = device; }

void Routine::keepToConfiguredCpus() {
    const pthread_t self = pthread_self();
    // Only a call from the thread already pinned returns here; another thread is pinned anew. The
    // flag is set before the lookup, so a missing key or a refused mask is not tried again on that
    // thread.
    if (m_bPinned && pthread_equal(m_pinnedThread, self)) return;
    m_bPinned = true;
    m_pinnedThread = self;
    auto it = m_mapConfig.find("CPUAffinity");
    if (it == m_mapConfig.end()) return;
    const std::string problem = pinCallingThread(it->second);
    if (!problem.empty())
        SORV_LOG_WARNING("routine: CPU affinity %s could not be applied: %s\n", it->second.c_str(), problem.c_str());
}

PlacedWork::PlacedWork(Routine& routine, int payload) : m_routine(routine), m_iPayload(payload), m_pHandle(nullptr) {
    routine.keepToConfiguredCpus();
    // Stays null without a manager, and the destructor then releases nothing.
    m_pHandle = routine.requestResource(payload, 0);
    if (m_pHandle) routine.applyResource(m_pHandle, 0);
}

PlacedWork::~PlacedWork() {
    if (m_pHandle) m_routine.releaseResource(m_pHandle, m_iPayload, 0);
}

// A bit test: the scale score is returned when any bit of `type` is among the routine's types.
double Routine::scoreResource(DeviceType type) { return (getTypes() & type) != 0 ? m_dScaleScore : 0.0; }

DeviceType Routine::getTypes() { return m_eType; }

int Routine::getComponentByType(DeviceType type) { return 0; }

int Routine::getWeight() { return m_iWeight; }

bool Routine::loadProgram(std::shared_ptr<ProgramParam> program) {
    SORV_LOG_ERROR("This routine loads no program\n");
    return false;
}

int Routine::executeProgram(std::shared_ptr<ProgramParam> program, ExecuteParam* param) {
    return ROUTINE_STATUS_ERROR;
}

void Routine::onRepeat() {}

void Routine::interrupt() { m_bInterrupted.store(true); }

void Routine::setScaleScore(double score) { m_dScaleScore = score; }

double Routine::getScaleScore() { return m_dScaleScore; }

void Routine::setConfig(RoutineConfig config) {
    // Unlike suggestOptions, operator[] replaces a value already present.
    for (auto& kv : config) m_mapConfig[kv.first] = kv.second;
}

int Routine::configInt(const std::string& key, int fallback) const {
    auto it = m_mapConfig.find(key);
    if (it == m_mapConfig.end() || it->second.empty()) return fallback;
    char* end = nullptr;
    long v = std::strtol(it->second.c_str(), &end, 10);
    // The whole text must be digits: "12" gives 12, while "12x" and "x" give `fallback`. strtol
    // skips leading blanks, so " 7" gives 7.
    if (end == it->second.c_str() || *end != '\0') return fallback;
    return static_cast<int>(v);
}

std::string Routine::configString(const std::string& key, const std::string& fallback) const {
    auto it = m_mapConfig.find(key);
    return it == m_mapConfig.end() ? fallback : it->second;
}

}  // namespace sorv
