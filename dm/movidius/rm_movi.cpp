/*
 * Builds the VPU manager on the unit-slot base. Loading fetches one metrics object, reads the
 * device count and creates one record per device, then may start a monitor whose passes reach
 * updateOption through updateAll. Per-device readings are stored by position, and m_vDevicePos
 * maps each device index to its position; a reported tag list rebuilds that map. getOption and
 * updateOption share m_mutex because monitor passes run on another thread.
 */
#include "rm_movi.h"

#include <algorithm>

#include "LoadParam.h"
#include "Routine.h"
#include "sorv_log.h"

namespace sorv {

namespace {

// Replaces the option's bytes with the raw bytes of `value`, exactly sizeof(T) long (4 for a float
// or int32_t); the type field is not set here.
template <typename T>
void setRaw(DeviceOption& option, T value) {
    option.m_vData.resize(sizeof(T));
    std::memcpy(option.m_vData.data(), &value, sizeof(T));
}

// Default tag of device i, the prefix followed by the decimal index; it names each record and is
// the key updateOption looks for in a reported tag list.
std::string deviceTag(int i) { return DEVICETAGPREFIX + std::to_string(i); }

}  // namespace

MoviResMgr::MoviResMgr() : UnitSlotResMgr(DEVICE_VPU_MOVI, "VPU") {}

MoviResMgr::~MoviResMgr() { stopMonitors(); }

ResourceManagerIF::Ptr MoviResMgr::LoadResourceManager(LoadParam& param) {
    auto m = loadMetrics(param, "libsorv_dm_movi.so");
    if (!m) return nullptr;
    auto mgr = std::make_shared<MoviResMgr>();
    mgr->m_vMetrics.push_back(m);

    DeviceOption opt;
    int32_t n = 0;
    // Only an int32 option sets the count; a refused or differently typed option leaves n at 0.
    if (m->getOption(OPT_DEVICE_NUM, opt) && opt.m_eDataType == OPT_TYPE_INT32)
        deviceOptionCopyFromBuf(opt.m_vData, 1, n);
    {
        std::lock_guard<std::mutex> lock(mgr->m_mutex);
        mgr->m_iDeviceCount = n;
        // A count of zero or below returns with no records and no monitor, while getOption still
        // reports that count.
        if (n <= 0) return mgr;
        mgr->setupDevices(n);
    }
    // startMonitor reads these names once on this thread and feeds them to updateAll, so the
    // caches hold measured values before the manager is returned; later passes arrive on the
    // monitor thread.
    if (param.m_bMonitor) {
        mgr->startMonitor(mgr, m,
                          {OPT_DEVICE_NAMES, OPT_DEVICE_THERMALS, OPT_DEVICE_IDS, OPT_DEVICE_TAG,
                           OPT_DEVICE_MEMORY_TOTAL, OPT_DEVICE_MEMORY_USED, OPT_DEVICE_UTILIZATION},
                          param.m_iInterval, &MoviResMgr::updateAll);
    }
    return mgr;
}

void MoviResMgr::setupDevices(int n) {
    // Above UnitSlots::kMaxUnits only the first kMaxUnits devices get records, while
    // m_iDeviceCount keeps the plug-in's figure.
    n = std::min(n, UnitSlots::kMaxUnits);
    for (int i = 0; i < n; ++i) {
        m_vDeviceHandles.push_back(std::make_shared<MoviResHandle>(deviceTag(i)));
        // All lists grow together, one entry per device, so device i starts at position i with its
        // default tag, zero readings and 524288 as total memory until a monitor pass replaces
        // them.
        m_vDevicePos.push_back(i);
        m_vDeviceTags.push_back(deviceTag(i));
        m_vTemp.push_back(0.0f);
        m_vFps.push_back(0.0f);
        m_vUsage.push_back(0.0f);
        m_vMemUsed.push_back(0);
        m_vMemTotal.push_back(524288);
    }
    m_slots.resize(n);
    m_iGraphCount = -1;
}

int MoviResMgr::positionOf(int d) const {
    if (d < 0 || d >= static_cast<int>(m_vDevicePos.size())) return -1;
    return m_vDevicePos[d];
}

MoviResHandle* MoviResMgr::deviceRecord(int d) const {
    if (d < 0 || d >= static_cast<int>(m_vDeviceHandles.size())) return nullptr;
    return m_vDeviceHandles[d].get();
}

void MoviResMgr::updateOption(const std::vector<DeviceOption>& options, int deviceIndex) {
    // Only whole-device lists (index -1, as updateAll passes) are taken; calls for one device are
    // ignored.
    if (deviceIndex != -1) return;
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const auto& opt : options) {
        // Invalid entries are skipped, so those caches keep their previous values.
        if (opt.m_eDataType == OPT_TYPE_INVALID) continue;
        const std::string& name = opt.m_strType;
        const auto& data = opt.m_vData;
        const uint64_t n = opt.m_iDataItem;
        if (name == OPT_DEVICE_FPS) {
            deviceOptionCopyFromBuf(data, n, m_vFps);
        } else if (name == OPT_DEVICE_THERMALS) {
            deviceOptionCopyFromBuf(data, n, m_vTemp);
        } else if (name == OPT_GRAPH_NUM) {
            deviceOptionCopyFromBuf(data, 1, m_iGraphCount);
        } else if (name == OPT_GRAPH_FPS_IN) {
            deviceOptionCopyFromBuf(data, n, m_vGraphFpsIn);
        } else if (name == OPT_GRAPH_FPS_OUT) {
            deviceOptionCopyFromBuf(data, n, m_vGraphFpsOut);
        } else if (name == OPT_DEVICE_TAG) {
            deviceOptionCopyFromBuf(data, n, m_vDeviceTags);
            // Each device i is mapped to the index where its default tag appears in the new list,
            // or to i when absent: reported tags [tag1, tag0] give 0→1 and 1→0, so device 0 then
            // reads the second entry of every per-device list.
            for (size_t i = 0; i < m_vDevicePos.size(); ++i) {
                auto it = std::find(m_vDeviceTags.begin(), m_vDeviceTags.end(), deviceTag(static_cast<int>(i)));
                m_vDevicePos[i] = it == m_vDeviceTags.end() ? static_cast<int32_t>(i)
                                                            : static_cast<int32_t>(it - m_vDeviceTags.begin());
            }
        } else if (name == OPT_DEVICE_MEMORY_TOTAL) {
            deviceOptionCopyFromBuf(data, n, m_vMemTotal);
        } else if (name == OPT_DEVICE_MEMORY_USED) {
            deviceOptionCopyFromBuf(data, n, m_vMemUsed);
        } else if (name == OPT_DEVICE_UTILIZATION) {
            deviceOptionCopyFromBuf(data, n, m_vUsage);
            if (LogUtils::enabled(LOG_MASK_STATISTIC)) {
                std::string text;
                char buf[64];
                for (float v : m_vUsage) {
                    snprintf(buf, sizeof(buf), "%f,", static_cast<double>(v));
                    text += buf;
                }
                SORV_LOG_STATISTIC("[VPU] Utilization: %s\n", text.c_str());
            }
        }
    }
}

bool MoviResMgr::getOption(const std::string& name, int deviceIndex, DeviceOption& option) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // The item count is 1 even when false is returned; only the tag case may change it.
    option.m_iDataItem = 1;
    const int pos = positionOf(deviceIndex);
    auto inList = [](int i, size_t size) { return i >= 0 && static_cast<size_t>(i) < size; };
    if (name == OPT_DEVICE_FPS || name == OPT_DEVICE_THERMALS || name == OPT_DEVICE_UTILIZATION) {
        const auto& list = name == OPT_DEVICE_FPS ? m_vFps : name == OPT_DEVICE_THERMALS ? m_vTemp : m_vUsage;
        // Both the device index and its mapped position must fit the list; the value is read at
        // the position, not at the index.
        if (!inList(deviceIndex, list.size()) || !inList(pos, list.size())) return false;
        setRaw(option, list[pos]);
    } else if (name == OPT_GRAPH_NUM) {
        if (deviceIndex == 0) return false;
        setRaw(option, m_iGraphCount);
    } else if (name == OPT_GRAPH_FPS_IN || name == OPT_GRAPH_FPS_OUT) {
        const auto& list = name == OPT_GRAPH_FPS_IN ? m_vGraphFpsIn : m_vGraphFpsOut;
        if (!inList(deviceIndex, list.size())) return false;
        // Graph rates use the device index directly, without the position map.
        setRaw(option, list[deviceIndex]);
    } else if (name == OPT_DEVICE_NUM) {
        setRaw(option, m_iDeviceCount);
    } else if (name == OPT_DEVICE_MEMORY_TOTAL || name == OPT_DEVICE_MEMORY_USED) {
        const auto& list = name == OPT_DEVICE_MEMORY_TOTAL ? m_vMemTotal : m_vMemUsed;
        if (!inList(pos, list.size())) return false;
        setRaw(option, list[pos]);
    } else if (name == OPT_DEVICE_TAG) {
        if (!inList(pos, m_vDeviceTags.size())) return false;
        deviceOptionSaveToBuf(m_vDeviceTags[pos], option.m_vData, option.m_iDataItem);
    } else {
        return false;
    }
    return true;
}

bool MoviResMgr::supportResource(std::vector<DeviceOption>&) { return true; }

void MoviResMgr::applyResource(std::shared_ptr<Routine> routine, void* handle, int index) {
    if (!routine || !handle) {
        SORV_LOG_ERROR("routine or resource handle is nullptr\n");
        return;
    }
    // The handle decodes to a slot unit that is used as the device index; with no record there, an
    // error is logged and the routine is left untouched.
    MoviResHandle* record = deviceRecord(UnitSlots::handleUnit(ptrToHandle(handle)));
    if (!record) {
        SORV_LOG_ERROR("resource handle 0x%x names no device\n", ptrToHandle(handle));
        return;
    }
    routine->setDevice(record);
    SORV_LOG_PERF("Thread:%lld Tick:%ld VPU Start\n", traceThreadId(), traceTicks());
}

void MoviResMgr::getPerfDescription(std::string& text) {
    std::lock_guard<std::mutex> lock(m_mutex);
    char buf[32];
    // Counts the records created, which can be fewer than the reported device count.
    snprintf(buf, sizeof(buf), "Movidius[%lu]", static_cast<unsigned long>(m_vDeviceHandles.size()));
    text += buf;
    appendUnitRequests(text);
}

}  // namespace sorv
