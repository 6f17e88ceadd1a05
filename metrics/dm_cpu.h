// CPU metrics from the Linux /proc and /sys files.
#pragma once

#include <climits>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "DeviceMetricsIF.h"

namespace sorv {

// Answers CPU_PRESENT (int32 count), CPU_USAGE (busy percent, all CPUs then
// each CPU, since the previous CPU_USAGE query), CPU_CUR_FREQ, CPU_MAX_FREQ,
// CPU_MIN_FREQ (kHz per CPU), CPU_TEMP (millidegrees per CPU) and MEM_INFO
// (MemTotal, MemFree, MemAvailable in kB). Items are int32; m_iDataItem and
// m_strType are not written. Safe to query from several threads.
class CpuMetrics : public DeviceMetrics {
public:
    // `root` is prefixed to every file path ("" on a real host).
    explicit CpuMetrics(DeviceParam& param, std::string root = "");
    ~CpuMetrics() override;

    DeviceType getType() override;
    bool supportOption(const std::string& name) override;
    bool getOption(const std::string& name, DeviceOption& out) override;
    using DeviceMetrics::getOption;
    bool setOption(const std::string& name, const DeviceOption& value) override;
    using DeviceMetrics::setOption;

    static constexpr int kMaxCpus = 256;

private:
    // First CPU number and CPU count from ".../cpu/present"; false when the
    // file does not open or holds no number. Read at most once a second:
    // the monitor asks for it with every per-CPU option.
    bool readPresent(int& first, int& count) const;
    // Opens per-CPU files; a file found missing is not looked for again
    // within the next second (hosts without cpufreq or thermal zones would
    // otherwise pay a failed path lookup per CPU and option every cycle).
    bool readCpuFile(const std::string& path, std::string& text) const;
    // One int32 per CPU from <root><dir><cpu number><file>.
    bool perCpuFile(const char* dir, const char* file, DeviceOption& out) const;
    bool memInfo(DeviceOption& out) const;
    bool cpuPresent(DeviceOption& out);
    bool cpuUsage(DeviceOption& out);

    std::string m_root;
    mutable std::mutex m_cacheMutex;  // guards the two caches below
    mutable int64_t m_presentReadMs = -1;  // never read
    mutable int m_presentFirst = 0;
    mutable int m_presentCount = 0;
    mutable std::map<std::string, int64_t> m_missingSinceMs;
    std::mutex m_mutex;  // guards the previous CPU_USAGE sample
    std::vector<int64_t> m_vLastUser;
    std::vector<int64_t> m_vLastNice;
    std::vector<int64_t> m_vLastSystem;
    std::vector<int64_t> m_vLastIdle;
    std::vector<int64_t> m_vLastIowait;
    std::vector<int64_t> m_vLastIrq;
    std::vector<int64_t> m_vLastSoftirq;
};

}  // namespace sorv
