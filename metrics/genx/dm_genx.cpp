/*
 * GenXMetrics answers option names by prefix: "CTT_" names from the process-wide engine counter
 * API, "Global_" names from the global symbols of a dynamically loaded GPU metrics library, and
 * "Concurrent_" names from measurements made through that library. The constructor loads the
 * library and opens its device, then initialises and subscribes the engine counters under
 * cttMutex, which every counter call here takes. m_vMetrics and m_vValues are parallel: position i
 * holds a subscribed metric id and its latest value. listAvailableDevice hands out one heap object
 * that the caller owns.
 */
#include "dm_genx.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstring>

#include "DeviceParam.h"
#include "sorv_log.h"

namespace sorv {

namespace {

// Indexed by metric id. cttIdOf's index is compared against the cttMetric values in m_vMetrics, so
// this order must match the ids 0 to 5 that the constructor subscribes.
const char* const kCttNames[6] = {"CTT_USAGE_RENDER",            "CTT_USAGE_VIDEO",  "CTT_USAGE_BLITTER",
                                  "CTT_USAGE_VIDEO_ENHANCEMENT", "CTT_USAGE_VIDEO2", "CTT_AVG_GT_FREQ"};
constexpr size_t kGlobalPrefix = 7;       // "Global_"

int cttIdOf(const std::string& name) {
    for (int i = 0; i < 6; ++i)
        if (name == kCttNames[i]) return i;
    return -1;
}

bool startsWith(const std::string& s, const char* prefix) { return s.compare(0, strlen(prefix), prefix) == 0; }

}  // namespace

// A function-local static built on first use, so every caller in the process shares one mutex.
std::mutex& cttMutex() {
    static std::mutex m;
    return m;
}

GenXMetrics::GenXMetrics(DeviceParam& param, const char* mdLib) : DeviceMetrics(param) {
    m_hLib = dlopen(mdLib, RTLD_LAZY);
    if (m_hLib) {
        m_pfnOpenDevice = reinterpret_cast<OpenMetricsDeviceFn>(dlsym(m_hLib, "OpenMetricsDevice"));
        // A missing entry point or a failed device open returns before the engine counters are set
        // up. m_vMetrics then stays empty, and only CTT_USAGE_TOTAL is reported as supported.
        if (!m_pfnOpenDevice) {
            SORV_LOG_ERROR("Fail to find OpenMetricsDevice!\n");
            return;
        }
        m_pfnCloseDevice = reinterpret_cast<CloseMetricsDeviceFn>(dlsym(m_hLib, "CloseMetricsDevice"));
        if (!m_pfnCloseDevice) {
            SORV_LOG_ERROR("Fail to find CloseMetricsDevice!\n");
            return;
        }
        int rc = m_pfnOpenDevice(&m_pMdDevice);
        if (rc != 0) {
            SORV_LOG_ERROR("Fail to OpenMetricsDevice failed %d", rc);
            m_pMdDevice = nullptr;
            return;
        }
    } else {
        // Without the library the object still serves engine counters. m_pMdDevice stays null, so
        // Global_ and Concurrent_ names answer false.
        SORV_LOG_WARNING("Fail to open libmd.so!\n");
    }
    // All six metrics are assumed, and optional ones the counters do not report are removed below.
    // m_vValues must stay the same length as m_vMetrics, because cttOption reads both by the same
    // position.
    m_vMetrics = {0, 1, 2, 3, 4, 5};
    m_vValues.assign(6, 0.0f);
    {
        std::lock_guard<std::mutex> lock(cttMutex());
        int rc = CTTMetrics_Init();
        // Already initialised counts as success, since another object or listAvailableDevice may
        // have initialised the process-wide counters first.
        if (rc != 0 && rc != CTT_ERR_ALREADY_INITIALIZED) {
            SORV_LOG_ERROR("Failed to initialize metrics monitor, error code %d\n", rc);
            return;
        }
        int n = 0;
        cttMetric ids[6] = {-1, 0, 0, 0, 0, 0};
        if ((rc = CTTMetrics_GetMetricCount(&n)) != 0) {
            SORV_LOG_ERROR("Failed to get number of metrics available, error code %d\n", rc);
        } else if ((rc = CTTMetrics_GetMetricInfo(std::min(n, 6), ids)) != 0) {
            SORV_LOG_ERROR("Failed to get metrics info, error code %d\n", rc);
        } else {
            const cttMetric* end = ids + std::min(n, 6);
            // Only VIDEO2 and AVG_GT_FREQ may be absent. Each one missing from the reported ids is
            // erased from m_vMetrics and drops one value slot; with both missing, four metrics and
            // four values remain.
            for (cttMetric optional : {CTT_USAGE_VIDEO2, CTT_AVG_GT_FREQ}) {
                if (std::find(static_cast<const cttMetric*>(ids), end, optional) != end) continue;
                m_vMetrics.erase(std::remove(m_vMetrics.begin(), m_vMetrics.end(), optional), m_vMetrics.end());
                m_vValues.pop_back();
            }
            if ((rc = CTTMetrics_Subscribe(static_cast<int>(m_vMetrics.size()), m_vMetrics.data())) != 0) {
                SORV_LOG_ERROR("Failed to subscribe for metrics, error code %d\n", rc);
            } else if ((rc = CTTMetrics_SetSampleCount(100)) != 0) {
                SORV_LOG_ERROR("Failed to set number of samples, error code %d\n", rc);
            } else if ((rc = CTTMetrics_SetSamplePeriod(10)) != 0) {
                SORV_LOG_ERROR("Failed to set measure interval, error code %d\n", rc);
            }
        }
    }
    // Takes one reading through cttOption and discards it, so the counters have been read once
    // before the first real query.
    DeviceOption scratch;
    getOption("CTT_USAGE_TOTAL", scratch);
}

GenXMetrics::~GenXMetrics() {
    if (m_pfnCloseDevice && m_pMdDevice) {
        m_pfnCloseDevice(m_pMdDevice);
        m_pMdDevice = nullptr;
    }
}

DeviceType GenXMetrics::getType() { return DEVICE_GPU_GENX; }

bool GenXMetrics::setOption(const std::string&, const DeviceOption&) { return false; }

// Answers without reading any value: Global_ and Concurrent_ names are only looked up, with
// probeOnly set.
bool GenXMetrics::supportOption(const std::string& name) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (startsWith(name, "CTT_")) {
        // Always true, even when no counter was subscribed.
        if (name == "CTT_USAGE_TOTAL") return true;
        int id = cttIdOf(name);
        return id >= 0 && std::find(m_vMetrics.begin(), m_vMetrics.end(), id) != m_vMetrics.end();
    }
    DeviceOption unused;
    if (startsWith(name, "Global_")) return globalOption(name, unused, true);
    if (startsWith(name, "Concurrent_")) return concurrentOption(name, unused, true);
    return false;
}

bool GenXMetrics::getOption(const std::string& name, DeviceOption& out) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Cleared first, so a failed query leaves no stale data in out.
    out.m_vData.clear();
    if (startsWith(name, "CTT_")) return cttOption(name, out);
    if (startsWith(name, "Global_")) return globalOption(name, out, false);
    if (startsWith(name, "Concurrent_")) return concurrentOption(name, out, false);
    return false;
}

bool GenXMetrics::cttOption(const std::string& name, DeviceOption& out) {
    {
        std::lock_guard<std::mutex> lock(cttMutex());
        // Every CTT_ query reads all subscribed values at once, under the shared counter lock; a
        // failed read answers false.
        if (CTTMetrics_GetValue(static_cast<int>(m_vValues.size()), m_vValues.data()) != 0) return false;
    }
    if (name == "CTT_USAGE_TOTAL") {
        // Six floats indexed by metric id. Metrics that are not subscribed stay 0, and the answer
        // is always 24 bytes.
        float all[6] = {0, 0, 0, 0, 0, 0};
        for (size_t i = 0; i < m_vMetrics.size() && i < m_vValues.size(); ++i) all[m_vMetrics[i]] = m_vValues[i];
        out.m_eDataType = OPT_TYPE_ARRAY_FLOAT32;
        out.m_vData.resize(sizeof(all));
        std::memcpy(out.m_vData.data(), all, sizeof(all));
        return true;
    }
    int id = cttIdOf(name);
    auto it = std::find(m_vMetrics.begin(), m_vMetrics.end(), id);
    if (id < 0 || it == m_vMetrics.end()) return false;
    // The value sits at the same position in m_vValues as the id does in m_vMetrics.
    answerOption(out, OPT_TYPE_FLOAT32, m_vValues[it - m_vMetrics.begin()]);
    return true;
}

bool GenXMetrics::globalOption(const std::string& name, DeviceOption& out, bool probeOnly) {
    if (!m_pMdDevice) return false;
    const md::DeviceParams* params = m_pMdDevice->GetParams();
    if (!params) {
        SORV_LOG_ERROR("Cannot get device params!\n");
        return false;
    }
    // Strips the 7-byte prefix; getOption and supportOption only call this after checking that the
    // prefix is there.
    const std::string symbol = name.substr(kGlobalPrefix);
    for (uint32_t i = 0; i < params->globalSymbolsCount; ++i) {
        md::GlobalSymbol* g = m_pMdDevice->GetGlobalSymbol(i);
        // Unnamed entries are skipped. The first symbol whose name matches exactly and whose type
        // converts gives the answer.
        if (!g || !g->name || symbol != g->name) continue;
        if (probeOnly) return true;
        switch (g->value.type) {
            case md::VALUE_TYPE_UINT32: answerOption(out, OPT_TYPE_INT32, g->value.u32); return true;
            case md::VALUE_TYPE_UINT64: answerOption(out, OPT_TYPE_INT64, g->value.u64); return true;
            case md::VALUE_TYPE_FLOAT: answerOption(out, OPT_TYPE_FLOAT32, g->value.f); return true;
            // A bool is sent as one unsigned byte.
            case md::VALUE_TYPE_BOOL: answerOption(out, OPT_TYPE_INT8, static_cast<uint8_t>(g->value.b)); return true;
            default: break;  // a kind we do not carry: look further
        }
    }
    return false;
}

}  // namespace sorv

extern "C" int listAvailableDevice(sorv::DeviceMetricsIF** slots, int* count) {
    static std::mutex dm_mutex;
    std::lock_guard<std::mutex> lock(dm_mutex);
    // With no count pointer there is nowhere to report, so nothing is created.
    if (!count) return 0;
    // Size query: with no slots offered, report that one slot is needed and create nothing.
    if (*count <= 0 || !slots) {
        *count = 1;
        return 0;
    }
    void* lib = dlopen("libmd.so", RTLD_LAZY);  // a probe; the handle stays open
    int rc = 0;
    // Without the library, the device is offered only if the engine counters initialise.
    if (!lib) {
        std::lock_guard<std::mutex> ctt(sorv::cttMutex());
        rc = CTTMetrics_Init();
    }
    if (lib || rc == 0 || rc == CTT_ERR_ALREADY_INITIALIZED) {
        sorv::DeviceParam param;
        // The caller owns the new object.
        slots[0] = new sorv::GenXMetrics(param);
        *count = 1;
        return 1;
    }
    *count = 0;
    return 0;
}
