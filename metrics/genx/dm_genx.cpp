#include "dm_genx.h"

#include <dlfcn.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "DeviceParam.h"
#include "sorv_log.h"

namespace sorv {

namespace {

const char* const kCttNames[6] = {"CTT_USAGE_RENDER",            "CTT_USAGE_VIDEO",  "CTT_USAGE_BLITTER",
                                  "CTT_USAGE_VIDEO_ENHANCEMENT", "CTT_USAGE_VIDEO2", "CTT_AVG_GT_FREQ"};
constexpr size_t kGlobalPrefix = 7;       // "Global_"
constexpr size_t kConcurrentPrefix = 11;  // "Concurrent_"
constexpr uint32_t kReports = 3;

int cttIdOf(const std::string& name) {
    for (int i = 0; i < 6; ++i)
        if (name == kCttNames[i]) return i;
    return -1;
}

bool startsWith(const std::string& s, const char* prefix) { return s.compare(0, strlen(prefix), prefix) == 0; }

template <typename T>
void answer(DeviceOption& out, DeviceOptionDataType type, T value) {
    out.m_eDataType = type;
    out.m_vData.resize(sizeof(T));
    std::memcpy(out.m_vData.data(), &value, sizeof(T));
}

void sleepMs(long ms) {
    struct timespec req{ms / 1000, (ms % 1000) * 1000000L};
    struct timespec rem;
    while (nanosleep(&req, &rem) != 0 && errno == EINTR) req = rem;
}

}  // namespace

std::mutex& cttMutex() {
    static std::mutex m;
    return m;
}

GenXMetrics::GenXMetrics(DeviceParam& param, const char* mdLib) : DeviceMetrics(param) {
    m_hLib = dlopen(mdLib, RTLD_LAZY);
    if (m_hLib) {
        m_pfnOpenDevice = reinterpret_cast<OpenMetricsDeviceFn>(dlsym(m_hLib, "OpenMetricsDevice"));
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
        SORV_LOG_WARNING("Fail to open libmd.so!\n");
    }
    m_vMetrics = {0, 1, 2, 3, 4, 5};
    m_vValues.assign(6, 0.0f);
    {
        std::lock_guard<std::mutex> lock(cttMutex());
        int rc = CTTMetrics_Init();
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

bool GenXMetrics::supportOption(const std::string& name) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (startsWith(name, "CTT_")) {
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
    out.m_vData.clear();
    if (startsWith(name, "CTT_")) return cttOption(name, out);
    if (startsWith(name, "Global_")) return globalOption(name, out, false);
    if (startsWith(name, "Concurrent_")) return concurrentOption(name, out, false);
    return false;
}

bool GenXMetrics::cttOption(const std::string& name, DeviceOption& out) {
    {
        std::lock_guard<std::mutex> lock(cttMutex());
        if (CTTMetrics_GetValue(static_cast<int>(m_vValues.size()), m_vValues.data()) != 0) return false;
    }
    if (name == "CTT_USAGE_TOTAL") {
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
    answer(out, OPT_TYPE_FLOAT32, m_vValues[it - m_vMetrics.begin()]);
    return true;
}

bool GenXMetrics::globalOption(const std::string& name, DeviceOption& out, bool probeOnly) {
    if (!m_pMdDevice) return false;
    const md::DeviceParams* params = m_pMdDevice->GetParams();
    if (!params) {
        SORV_LOG_ERROR("Cannot get device params!\n");
        return false;
    }
    const std::string symbol = name.substr(kGlobalPrefix);
    for (uint32_t i = 0; i < params->globalSymbolsCount; ++i) {
        md::GlobalSymbol* g = m_pMdDevice->GetGlobalSymbol(i);
        if (!g || !g->name || symbol != g->name) continue;
        if (probeOnly) return true;
        switch (g->value.type) {
            case md::VALUE_TYPE_UINT32: answer(out, OPT_TYPE_INT32, g->value.u32); return true;
            case md::VALUE_TYPE_UINT64: answer(out, OPT_TYPE_INT64, g->value.u64); return true;
            case md::VALUE_TYPE_FLOAT: answer(out, OPT_TYPE_FLOAT32, g->value.f); return true;
            case md::VALUE_TYPE_BOOL: answer(out, OPT_TYPE_INT8, static_cast<uint8_t>(g->value.b)); return true;
            default: break;  // a kind we do not carry: look further
        }
    }
    return false;
}

bool GenXMetrics::concurrentOption(const std::string& name, DeviceOption& out, bool probeOnly) {
    if (!m_pMdDevice) return false;
    const md::DeviceParams* params = m_pMdDevice->GetParams();
    if (!params) {
        SORV_LOG_ERROR("Cannot get device params!\n");
        return false;
    }
    const std::string rest = name.substr(kConcurrentPrefix);  // <group>_<set>_<metric>
    for (uint32_t g = 0; g < params->concurrentGroupsCount; ++g) {
        md::ConcurrentGroup* group = m_pMdDevice->GetConcurrentGroup(g);
        if (!group) continue;
        const md::GroupParams* gp = group->GetParams();
        if (!gp) return false;
        const std::string gprefix = std::string(gp->symbolName) + "_";
        if (rest.compare(0, gprefix.size(), gprefix) != 0) continue;
        for (uint32_t s = 0; s < gp->metricSetsCount; ++s) {
            md::MetricSet* set = group->GetMetricSet(s);
            if (!set) continue;
            const md::SetParams* sp = set->GetParams();
            if (!sp) return false;
            const std::string sprefix = gprefix + sp->symbolName + "_";
            if (rest.compare(0, sprefix.size(), sprefix) != 0 || sp->metricsCount == 0) continue;
            const std::string metric = rest.substr(sprefix.size());
            for (uint32_t m = 0; m < sp->metricsCount; ++m) {
                md::Metric* met = set->GetMetric(m);
                const md::MetricParams* mp = met ? met->GetParams() : nullptr;
                if (!mp || metric != mp->symbolName) continue;
                if (probeOnly) return true;
                if (measure(group, set, m, out)) return true;
            }
        }
    }
    return false;
}

bool GenXMetrics::measure(md::ConcurrentGroup* group, md::MetricSet* set, uint32_t metricIndex,
                          DeviceOption& out) {
    set->SetApiFiltering(1);
    uint32_t timerPeriod = 10000;
    uint32_t bufferSize = 0x100000;
    md::Status openRc = group->OpenIoStream(set, 0, &timerPeriod, &bufferSize);
    const md::SetParams* sp = set->GetParams();
    if (!sp) {
        if (openRc == md::CC_OK) group->CloseIoStream();
        return false;
    }
    if (openRc != md::CC_OK) return false;
    const uint32_t perReport = sp->metricsCount + sp->informationCount;
    std::vector<md::TypedValue> values(static_cast<size_t>(kReports) * perReport);
    std::vector<char> raw(static_cast<size_t>(kReports) * sp->rawReportSize);

    uint32_t computed = 0;
    uint32_t wanted = kReports;
    size_t rawAt = 0;
    uint32_t got = wanted;
    md::Status rc = group->ReadIoStream(&got, raw.data(), md::READ_FLAG_DROP_OLD);
    while (rc == md::CC_READ_PENDING && computed < kReports) {
        uint32_t done = 0;
        set->CalculateMetrics(reinterpret_cast<unsigned char*>(raw.data() + rawAt), got * sp->rawReportSize,
                              values.data() + static_cast<size_t>(computed) * perReport,
                              (kReports - computed) * perReport * sizeof(md::TypedValue), &done, false);
        done = std::min(done, kReports - computed);
        computed += done;
        wanted -= std::min(wanted, done);
        rawAt += static_cast<size_t>(done) * sp->rawReportSize;
        sleepMs(10);
        md::Status w = group->WaitForReports(10);
        if (w != md::CC_OK && w != md::CC_WAIT_TIMEOUT) {
            got = 0;
            rc = md::CC_OK;
            break;
        }
        if (wanted == 0) {
            got = 0;
            rc = md::CC_OK;
            break;
        }
        got = wanted;
        rc = group->ReadIoStream(&got, raw.data() + rawAt, md::READ_FLAG_NONE);
    }
    if (rc != md::CC_OK && rc != md::CC_READ_PENDING) {
        group->CloseIoStream();
        return false;
    }
    if (got > 0 && computed < kReports) {
        uint32_t done = 0;
        if (set->CalculateMetrics(reinterpret_cast<unsigned char*>(raw.data() + rawAt), got * sp->rawReportSize,
                                  values.data() + static_cast<size_t>(computed) * perReport,
                                  (kReports - computed) * perReport * sizeof(md::TypedValue), &done,
                                  false) != md::CC_OK) {
            group->CloseIoStream();
            return false;
        }
        computed += std::min(done, kReports - computed);
    }

    // The average over the reports actually computed.
    const uint32_t type = computed ? values[metricIndex].type : md::VALUE_TYPE_FLOAT;
    bool ok = true;
    switch (type) {
        case md::VALUE_TYPE_UINT32: {
            uint64_t sum = 0;
            for (uint32_t r = 0; r < computed; ++r) sum += values[r * perReport + metricIndex].u32;
            answer(out, OPT_TYPE_INT32, static_cast<uint32_t>(computed ? sum / computed : 0));
            break;
        }
        case md::VALUE_TYPE_UINT64: {
            uint64_t sum = 0;
            for (uint32_t r = 0; r < computed; ++r) sum += values[r * perReport + metricIndex].u64;
            answer(out, OPT_TYPE_INT64, computed ? sum / computed : 0);
            break;
        }
        case md::VALUE_TYPE_FLOAT: {
            double sum = 0;
            for (uint32_t r = 0; r < computed; ++r) sum += values[r * perReport + metricIndex].f;
            answer(out, OPT_TYPE_FLOAT32, static_cast<float>(computed ? sum / computed : 0.0));
            break;
        }
        case md::VALUE_TYPE_BOOL: {
            uint32_t sum = 0;
            for (uint32_t r = 0; r < computed; ++r) sum += values[r * perReport + metricIndex].b ? 1 : 0;
            answer(out, OPT_TYPE_INT8, static_cast<uint8_t>(computed ? sum / computed : 0));
            break;
        }
        default: ok = false; break;
    }
    group->CloseIoStream();
    return ok;
}

}  // namespace sorv

extern "C" int listAvailableDevice(sorv::DeviceMetricsIF** slots, int* count) {
    static std::mutex dm_mutex;
    std::lock_guard<std::mutex> lock(dm_mutex);
    if (!count) return 0;
    if (*count <= 0 || !slots) {
        *count = 1;
        return 0;
    }
    void* lib = dlopen("libmd.so", RTLD_LAZY);  // a probe; the handle stays open
    int rc = 0;
    if (!lib) {
        std::lock_guard<std::mutex> ctt(sorv::cttMutex());
        rc = CTTMetrics_Init();
    }
    if (lib || rc == 0 || rc == CTT_ERR_ALREADY_INITIALIZED) {
        sorv::DeviceParam param;
        slots[0] = new sorv::GenXMetrics(param);
        *count = 1;
        return 1;
    }
    *count = 0;
    return 0;
}
