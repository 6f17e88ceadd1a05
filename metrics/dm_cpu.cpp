/*
 * Reads CPU and memory figures from Linux /proc and /sys text files under m_root and packs them as
 * int32 items into a DeviceOption. getOption dispatches by name. The CPU count from cpu/present
 * bounds every per-CPU answer and is cached for a second, and per-CPU files found missing are
 * skipped for a second. CPU_USAGE keeps the previous /proc/stat counters per line under m_mutex,
 * in vectors that the first CPU_PRESENT query sizes, so CPU_PRESENT must run first; the
 * constructor runs both in that order.
 */
#include "dm_cpu.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "DeviceParam.h"
#include "PluginExport.h"

namespace sorv {

namespace {

// Appends the value truncated to int32 as 4 bytes in host byte order; each call adds one item.
void appendInt32(DeviceOption& out, int64_t value) {
    int32_t v = static_cast<int32_t>(value);
    size_t at = out.m_vData.size();
    out.m_vData.resize(at + 4);
    std::memcpy(out.m_vData.data() + at, &v, 4);
}

constexpr int64_t kRecheckMs = 1000;

int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Leaves no partial data behind and returns false, so failing paths can end with return fail(out).
bool fail(DeviceOption& out) {
    out.m_vData.clear();
    return false;
}

// Reads at most `max` bytes of `path` with plain system calls (these files
// are read many times a second); false when it does not open.
bool readFile(const std::string& path, std::string& out, size_t max) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    out.resize(max);
    size_t got = 0;
    while (got < max) {
        ssize_t n = read(fd, &out[got], max - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    close(fd);
    out.resize(got);
    return true;
}

}  // namespace

// Queries CPU_PRESENT to size the usage history, then CPU_USAGE to store a first /proc/stat
// sample, so a caller's first CPU_USAGE measures from construction rather than from boot.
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
    const int64_t now = nowMs();
    {
        std::lock_guard<std::mutex> lock(m_cacheMutex);
        // -1 means no read yet. The lock is dropped during the file read, so two threads may both
        // read, and the later store wins.
        if (m_presentReadMs >= 0 && now - m_presentReadMs < kRecheckMs) {
            first = m_presentFirst;
            count = m_presentCount;
            return true;
        }
    }
    std::string text;
    if (!readFile(m_root + "/sys/devices/system/cpu/present", text, 64)) return false;
    int a = 0, b = 0;
    // For "0-7", a is 0, b is 7 and count is 8; for "0", sscanf fills only a and count is 1.
    int got = sscanf(text.c_str(), "%d-%d", &a, &b);
    if (got < 1) return false;
    if (got == 1) b = a;  // a single CPU is written as one number
    int64_t n = static_cast<int64_t>(b) - a + 1;
    if (n < 1) n = 1;
    if (n > kMaxCpus) n = kMaxCpus;
    first = a;
    count = static_cast<int>(n);
    std::lock_guard<std::mutex> lock(m_cacheMutex);
    m_presentReadMs = now;
    m_presentFirst = first;
    m_presentCount = count;
    return true;
}

bool CpuMetrics::readCpuFile(const std::string& path, std::string& text) const {
    const int64_t now = nowMs();
    {
        std::lock_guard<std::mutex> lock(m_cacheMutex);
        auto it = m_missingSinceMs.find(path);
        if (it != m_missingSinceMs.end()) {
            // A path marked missing is refused for a second, then its mark is dropped and it is
            // tried again; a failed retry marks it anew.
            if (now - it->second < kRecheckMs) return false;
            m_missingSinceMs.erase(it);
        }
    }
    if (readFile(path, text, 32)) return true;
    std::lock_guard<std::mutex> lock(m_cacheMutex);
    m_missingSinceMs[path] = now;
    return false;
}

bool CpuMetrics::perCpuFile(const char* dir, const char* file, DeviceOption& out) const {
    int first = 0, count = 0;
    if (!readPresent(first, count)) return fail(out);
    out.m_eDataType = OPT_TYPE_ARRAY_INT32;
    out.m_vData.clear();
    for (int i = 0; i < count; ++i) {
        // With an empty root and first 0, CPU 3 of CPU_CUR_FREQ reads
        // /sys/devices/system/cpu/cpu3/cpufreq/scaling_cur_freq; CPU_TEMP uses the CPU number as
        // the thermal zone number.
        std::string path = m_root + dir + std::to_string(first + i) + file;
        std::string text;
        int value = 0;
        // A missing file, or one without a number, counts as 0 so that later
        // CPUs keep their place.
        if (readCpuFile(path, text) && sscanf(text.c_str(), "%d", &value) != 1) value = 0;
        appendInt32(out, value);
    }
    return true;
}

bool CpuMetrics::memInfo(DeviceOption& out) const {
    std::string text;
    if (!readFile(m_root + "/proc/meminfo", text, 16384)) return fail(out);
    out.m_eDataType = OPT_TYPE_ARRAY_INT32;
    out.m_vData.clear();
    static const char* const kLabels[3] = {"MemTotal:", "MemFree:", "MemAvailable:"};
    int64_t values[3] = {0, 0, 0};
    // A label counts only when something follows it on its line, and a repeated label keeps its
    // last value; missing labels stay 0, and all three values are appended in label order.
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        const char* line = text.c_str() + at;
        for (int k = 0; k < 3; ++k) {
            size_t len = strlen(kLabels[k]);
            if (end - at > len && strncmp(line, kLabels[k], len) == 0) values[k] = strtoll(line + len, nullptr, 10);
        }
        at = end + 1;
    }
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
    // Sized only once, to count + 1 with entry 0 for the all-CPU line; a later change in the count
    // does not resize them, which cpuUsage allows for by taking the smaller size.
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
    // The cpu lines come first; the long interrupt lines after them are cut.
    std::string text;
    if (!readFile(m_root + "/proc/stat", text, 65536)) return fail(out);

    std::lock_guard<std::mutex> lock(m_mutex);
    // Zero while CPU_PRESENT has never run; then every line is skipped and no items are returned.
    const size_t lines = std::min<size_t>(count + 1, m_vLastUser.size());
    std::vector<int32_t> usage(lines, 0);
    size_t read = 0;
    // A trailing newline makes every find below succeed, so end is never npos when it is
    // overwritten with a terminator.
    if (text.empty() || text.back() != '\n') text.push_back('\n');
    for (size_t at = 0, end = 0; at < text.size(); at = end + 1) {
        end = text.find('\n', at);
        text[end] = '\0';
        char* line = &text[at];
        if (strncmp(line, "cpu", 3) != 0) break;
        // The label is "cpu" for all CPUs together, "cpuN" for CPU N.
        char* p = line + 3;
        size_t j = 0;
        if (*p >= '0' && *p <= '9') {
            long cpu = strtol(p, &p, 10);
            // Entry j is the CPU number minus first plus one; CPUs that fall outside the entries
            // are skipped.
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
        // Deltas against the previous sample. Example: deltas summing to 200 with an idle delta of
        // 150 give 100 - 75 = 25 percent; iowait counts as busy, and an unchanged total gives 0.
        for (int k = 0; k < 7; ++k) total += c[k] - *last[k];
        int64_t idle = c[3] - *last[3];
        usage[j] = total == 0 ? 0 : static_cast<int32_t>(100 - (idle * 100) / total);
        for (int k = 0; k < 7; ++k) *last[k] = c[k];
        ++read;
    }
    // Items go out only when some line was read; entries whose lines were absent stay 0.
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

// The entry point the loader finds with dlsym; it hands out one CpuMetrics built from a default
// DeviceParam.
extern "C" int listAvailableDevice(sorv::DeviceMetricsIF** slots, int* count) {
    return sorv::exportOneDevice<sorv::CpuMetrics>(slots, count);
}
