/*
 * Caches GenX GPU metrics for a manager that hands out consecutive handles on one GPU. When
 * monitoring is requested, LoadResourceManager loads the plug-in, reads the 25 global properties
 * once and starts a monitor. The monitor's updateOption refreshes render counters, render ratios,
 * engine values and two of the globals, and getOption answers from those caches by name. Each
 * cached value is its own atomic, so the callback and readers share no lock, and a reader may see
 * some names updated while others are not yet.
 */
#include "rm_genx.h"

#include <cstring>

#include "LoadParam.h"
#include "sorv_log.h"

namespace sorv {

// The order matters: m_aGlobalProps uses the same index, and kMaxFreqProp and kEuCoresProp must
// remain the positions of their names.
const char* const GenXResMgr::kGlobalNames[kGlobalCount] = {
    "Global_EuCoresTotalCount",        "Global_EuCoresPerSubsliceCount",   "Global_EuSubslicesTotalCount",
    "Global_EuSubslicesPerSliceCount", "Global_EuSlicesTotalCount",        "Global_EuThreadsCount",
    "Global_SubsliceMask",             "Global_SliceMask",                 "Global_SamplersTotalCount",
    "Global_GpuMinFrequencyMHz",       "Global_GpuMaxFrequencyMHz",        "Global_GpuCurrentFrequencyMHz",
    "Global_PciDeviceId",              "Global_SkuRevisionId",             "Global_PlatformIndex",
    "Global_ApertureSize",             "Global_Capabilities",              "Global_PavpDisabled",
    "Global_NumberOfRenderOutputUnits", "Global_NumberOfShadingUnits",     "Global_OABufferMinSize",
    "Global_OABufferMaxSize",          "Global_GpuTimestampFrequency",     "Global_EdramSize",
    "Global_MaxTimestamp",
};

namespace {

// Int32 counters, cached at the same index in m_aRenderCounters.
const char* const kRenderCounterNames[9] = {
    "Concurrent_OA_RenderBasic_GpuTime",  "Concurrent_OA_RenderBasic_GpuCoreClocks",
    "Concurrent_OA_RenderBasic_AvgGpuCoreFrequencyMHz", "Concurrent_OA_RenderBasic_VsThreads",
    "Concurrent_OA_RenderBasic_HsThreads", "Concurrent_OA_RenderBasic_DsThreads",
    "Concurrent_OA_RenderBasic_GsThreads", "Concurrent_OA_RenderBasic_PsThreads",
    "Concurrent_OA_RenderBasic_CsThreads",
};
// Float ratios, cached at the same index in m_aRenderRatios.
const char* const kRenderRatioNames[3] = {
    "Concurrent_OA_RenderBasic_GpuBusy", "Concurrent_OA_RenderBasic_EuActive", "Concurrent_OA_RenderBasic_EuStall"};
// Float engine values; their order is also the element order of the CTT_USAGE_TOTAL array.
const char* const kEngineNames[6] = {"CTT_USAGE_RENDER",  "CTT_USAGE_VIDEO", "CTT_USAGE_BLITTER",
                                     "CTT_USAGE_VIDEO_ENHANCEMENT", "CTT_USAGE_VIDEO2", "CTT_AVG_GT_FREQ"};
constexpr int kMaxFreqProp = 10;   // "Global_GpuMaxFrequencyMHz"
constexpr int kEuCoresProp = 0;    // "Global_EuCoresTotalCount"

// Linear search that returns -1 when the name is absent.
int indexOf(const char* const* names, int n, const std::string& name) {
    for (int i = 0; i < n; ++i)
        if (name == names[i]) return i;
    return -1;
}

template <typename T>
bool readValue(const DeviceOption& option, DeviceOptionDataType type, T& out) {
    // Both the type tag and the exact byte size must match, so a float32 sent under an int32 name
    // is dropped.
    if (option.m_eDataType != type || option.m_vData.size() != sizeof(T)) return false;
    std::memcpy(&out, option.m_vData.data(), sizeof(T));
    return true;
}

}  // namespace

GenXResMgr::GenXResMgr() : SeqHandleResMgr(DEVICE_GPU_GENX, "GPU", "GPU") {
    // Every cached value starts at zero until a load or an update writes it.
    for (auto& v : m_aGlobalProps) v = 0;
    for (auto& v : m_aRenderCounters) v = 0;
    for (auto& v : m_aRenderRatios) v = 0.0f;
    for (auto& v : m_aEngineValues) v = 0.0f;
}

GenXResMgr::~GenXResMgr() { stopMonitors(); }

ResourceManagerIF::Ptr GenXResMgr::LoadResourceManager(LoadParam& param) {
    auto m = loadMetrics(param, "libsorv_dm_genx.so");
    if (!m) return nullptr;
    auto mgr = std::make_shared<GenXResMgr>();
    mgr->m_vMetrics.push_back(m);
    // Without monitoring, every global stays 0 and no cache ever changes.
    if (!param.m_bMonitor) return mgr;

    DeviceOption opt;
    for (int i = 0; i < kGlobalCount; ++i) {
        int32_t value = 0;
        // A missing or non-int32 property is stored as 0.
        if (m->getOption(kGlobalNames[i], opt) && opt.m_eDataType == OPT_TYPE_INT32)
            deviceOptionCopyFromBuf(opt.m_vData, 1, value);
        mgr->m_aGlobalProps[i] = value;
    }
    // Only these five names are requested. Counter, ratio and single engine names are still cached
    // if they arrive, but they are not asked for.
    mgr->startMonitor(mgr, m,
                      {"Concurrent_OA_RenderBasic_EuActive", "Concurrent_OA_RenderBasic_EuStall",
                       "Global_GpuMaxFrequencyMHz", "Global_EuCoresTotalCount", "CTT_USAGE_TOTAL"},
                      param.m_iInterval, &GenXResMgr::updateOption);
    return mgr;
}

void GenXResMgr::updateOption(const std::vector<DeviceOption>& options) {
    for (const auto& opt : options) {
        const std::string& name = opt.m_strType;
        int32_t iv = 0;
        float fv = 0.0f;
        int i;
        // Each name belongs to at most one table, so the order of the lookups does not change the
        // result.
        if ((i = indexOf(kRenderCounterNames, 9, name)) >= 0) {
            if (!readValue(opt, OPT_TYPE_INT32, iv)) continue;
            m_aRenderCounters[i] = iv;
            SORV_LOG_STATISTIC("[GENX] UPDATE %s=%d\n", name.c_str(), iv);
        } else if ((i = indexOf(kRenderRatioNames, 3, name)) >= 0) {
            if (!readValue(opt, OPT_TYPE_FLOAT32, fv)) continue;
            m_aRenderRatios[i] = fv;
            SORV_LOG_STATISTIC("[GENX] UPDATE %s=%f\n", name.c_str(), static_cast<double>(fv));
        } else if ((i = indexOf(kEngineNames, 6, name)) >= 0) {
            if (!readValue(opt, OPT_TYPE_FLOAT32, fv)) continue;
            m_aEngineValues[i] = fv;
            SORV_LOG_STATISTIC("[GENX] UPDATE %s=%f\n", name.c_str(), static_cast<double>(fv));
        } else if (name == "CTT_USAGE_TOTAL") {
            // Six floats, 24 bytes. Element e goes to engine e, so bytes 8 to 11 become
            // CTT_USAGE_BLITTER.
            if (opt.m_eDataType != OPT_TYPE_ARRAY_FLOAT32 || opt.m_vData.size() != 24) continue;
            for (int e = 0; e < 6; ++e) {
                std::memcpy(&fv, opt.m_vData.data() + 4 * e, 4);
                m_aEngineValues[e] = fv;
                SORV_LOG_STATISTIC("[GENX] UPDATE %s=%f\n", kEngineNames[e], static_cast<double>(fv));
            }
        } else if (name == kGlobalNames[kMaxFreqProp] || name == kGlobalNames[kEuCoresProp]) {
            // Only the maximum frequency and the EU core count are refreshed after load; the other
            // globals keep their load-time values.
            if (!readValue(opt, OPT_TYPE_INT32, iv)) continue;
            m_aGlobalProps[name == kGlobalNames[kMaxFreqProp] ? kMaxFreqProp : kEuCoresProp] = iv;
            SORV_LOG_STATISTIC("[GENX] UPDATE %s=%d\n", name.c_str(), iv);
        }
    }
}

bool GenXResMgr::getOption(const std::string& name, int index, DeviceOption& option) {
    // Index 0 and any negative index read the single GPU's cache.
    if (index > 0) return false;
    int i;
    if ((i = indexOf(kRenderCounterNames, 9, name)) >= 0) {
        answerOption<int32_t>(option, OPT_TYPE_INT32, m_aRenderCounters[i]);
    } else if ((i = indexOf(kRenderRatioNames, 3, name)) >= 0) {
        answerOption<float>(option, OPT_TYPE_FLOAT32, m_aRenderRatios[i]);
    } else if ((i = indexOf(kEngineNames, 6, name)) >= 0) {
        answerOption<float>(option, OPT_TYPE_FLOAT32, m_aEngineValues[i]);
    } else if (name == kGlobalNames[kMaxFreqProp]) {
        answerOption<int32_t>(option, OPT_TYPE_INT32, m_aGlobalProps[kMaxFreqProp]);
    } else if (name == kGlobalNames[kEuCoresProp]) {
        answerOption<int32_t>(option, OPT_TYPE_INT32, m_aGlobalProps[kEuCoresProp]);
    } else {
        return false;
    }
    return true;
}

void GenXResMgr::getPerfDescription(std::string& text) {
    char buf[32];
    // The space flag with width 3 turns 5 outstanding requests into "  5", giving "GenX[1]  5".
    snprintf(buf, sizeof(buf), "% 3d", outstanding());
    text += "GenX[1]";
    text += buf;
}

}  // namespace sorv
