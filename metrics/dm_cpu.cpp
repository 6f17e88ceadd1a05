#include "dm_cpu.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "DeviceParam.h"
#include "PluginExport.h"

namespace sorv {

namespace {

void appendInt32(DeviceOption& out, int64_t value) {
    int32_t v = static_cast<int32_t>(value);
    size_t at = out.m_vData.size();
    out.m_vData.resize(at + 4);
    std::memcpy(out.m_vData.data() + at, &v, 4);
}

bool fail(DeviceOption& out) {
    out.m_vData.clear();
    return false;
}

}  // namespace

CpuMetrics::CpuMetrics(DeviceParam& param, std::string root) : DeviceMetrics(param), m_root(std::move(root)) {
    DeviceOption scratch;
    getOption("CPU_PRESENT", scratch);
    getOption("CPU_USAGE", scratch);
}

CpuMetrics::~CpuMetrics() = default;

DeviceType CpuMetrics::getType() { return DEVICE_CPU; }

bool CpuMetrics::supportOption(const std::string& name) {
    return name == "CPU_PRESENT" || name == "CPU_CUR_FREQ" || name == "CPU_MAX_FREQ" || name == "CPU_MIN_FREQ" ||
           name == "CPU_TEMP" || name == "MEM_INFO" || name == "CPU_USAGE";
}

bool CpuMetrics::setOption(const std::string&, const DeviceOption&) { return false; }

bool CpuMetrics::readPresent(int& first, int& count) const {
    std::string path = m_root + "/sys/devices/system/cpu/present";
    FILE* f = fopen(path.c_str(), "r");
    if (!f) return false;
    int a = 0, b = 0;
    int got = fscanf(f, "%d-%d", &a, &b);
    fclose(f);
    if (got < 1) return false;
    if (got == 1) b = a;  // a single CPU is written as one number
    int64_t n = static_cast<int64_t>(b) - a + 1;
    if (n < 1) n = 1;
    if (n > kMaxCpus) n = kMaxCpus;
    first = a;
    count = static_cast<int>(n);
    return true;
}

bool CpuMetrics::perCpuFile(const char* dir, const char* file, DeviceOption& out) const {
    int first = 0, count = 0;
    if (!readPresent(first, count)) return fail(out);
    out.m_eDataType = OPT_TYPE_ARRAY_INT32;
    out.m_vData.clear();
    for (int i = 0; i < count; ++i) {
        std::string path = m_root + dir + std::to_string(first + i) + file;
        FILE* f = fopen(path.c_str(), "r");
        int value = 0;
        if (f) {
            // A file without a number counts as 0 so later CPUs keep their place.
            if (fscanf(f, "%d", &value) != 1) value = 0;
            fclose(f);
        }
        appendInt32(out, value);
    }
    return true;
}

bool CpuMetrics::memInfo(DeviceOption& out) const {
    std::string path = m_root + "/proc/meminfo";
    FILE* f = fopen(path.c_str(), "r");
    if (!f) return fail(out);
    out.m_eDataType = OPT_TYPE_ARRAY_INT32;
    out.m_vData.clear();
    static const char* const kLabels[3] = {"MemTotal:", "MemFree:", "MemAvailable:"};
    int64_t values[3] = {0, 0, 0};
    char line[256];
    while (fgets(line, sizeof(line), f)) {
        for (int k = 0; k < 3; ++k) {
            size_t len = strlen(kLabels[k]);
            if (strncmp(line, kLabels[k], len) == 0) values[k] = strtoll(line + len, nullptr, 10);
        }
    }
    fclose(f);
    for (int64_t v : values) appendInt32(out, v);
    return true;
}

bool CpuMetrics::cpuPresent(DeviceOption& out) {
    int first = 0, count = 0;
    if (!readPresent(first, count)) return fail(out);
    out.m_eDataType = OPT_TYPE_INT32;
    out.m_vData.clear();
    appendInt32(out, count);
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_vLastUser.empty()) {
        for (auto* v : {&m_vLastUser, &m_vLastNice, &m_vLastSystem, &m_vLastIdle, &m_vLastIowait, &m_vLastIrq,
                        &m_vLastSoftirq})
            v->assign(count + 1, 0);
    }
    return true;
}

bool CpuMetrics::cpuUsage(DeviceOption& out) {
    int first = 0, count = 0;
    if (!readPresent(first, count)) return fail(out);
    out.m_eDataType = OPT_TYPE_ARRAY_INT32;
    out.m_vData.clear();
    std::string path = m_root + "/proc/stat";
    FILE* f = fopen(path.c_str(), "r");
    if (!f) return fail(out);

    std::lock_guard<std::mutex> lock(m_mutex);
    const size_t lines = std::min<size_t>(count + 1, m_vLastUser.size());
    std::vector<int32_t> usage(lines, 0);
    size_t read = 0;
    char line[512];
    while (fgets(line, sizeof(line), f)) {
        if (strncmp(line, "cpu", 3) != 0) break;
        // The label is "cpu" for all CPUs together, "cpuN" for CPU N.
        char* p = line + 3;
        size_t j = 0;
        if (*p >= '0' && *p <= '9') {
            long cpu = strtol(p, &p, 10);
            if (cpu < first || cpu - first + 1 >= static_cast<long>(lines)) continue;
            j = static_cast<size_t>(cpu - first + 1);
        } else if (read > 0) {
            continue;
        }
        if (j >= lines) continue;
        long long c[7];
        if (sscanf(p, "%lld %lld %lld %lld %lld %lld %lld", &c[0], &c[1], &c[2], &c[3], &c[4], &c[5], &c[6]) != 7)
            break;
        int64_t* last[7] = {&m_vLastUser[j], &m_vLastNice[j],   &m_vLastSystem[j], &m_vLastIdle[j],
                            &m_vLastIowait[j], &m_vLastIrq[j], &m_vLastSoftirq[j]};
        int64_t total = 0;
        for (int k = 0; k < 7; ++k) total += c[k] - *last[k];
        int64_t idle = c[3] - *last[3];
        usage[j] = total == 0 ? 0 : static_cast<int32_t>(100 - (idle * 100) / total);
        for (int k = 0; k < 7; ++k) *last[k] = c[k];
        ++read;
    }
    fclose(f);
    if (read > 0)
        for (int32_t u : usage) appendInt32(out, u);
    return true;
}

bool CpuMetrics::getOption(const std::string& name, DeviceOption& out) {
    if (name == "CPU_PRESENT") return cpuPresent(out);
    if (name == "CPU_CUR_FREQ") return perCpuFile("/sys/devices/system/cpu/cpu", "/cpufreq/scaling_cur_freq", out);
    if (name == "CPU_MAX_FREQ") return perCpuFile("/sys/devices/system/cpu/cpu", "/cpufreq/cpuinfo_max_freq", out);
    if (name == "CPU_MIN_FREQ") return perCpuFile("/sys/devices/system/cpu/cpu", "/cpufreq/cpuinfo_min_freq", out);
    if (name == "CPU_TEMP") return perCpuFile("/sys/devices/virtual/thermal/thermal_zone", "/temp", out);
    if (name == "MEM_INFO") return memInfo(out);
    if (name == "CPU_USAGE") return cpuUsage(out);
    return fail(out);
}

}  // namespace sorv

extern "C" int listAvailableDevice(sorv::DeviceMetricsIF** slots, int* count) {
    return sorv::exportOneDevice<sorv::CpuMetrics>(slots, count);
}
