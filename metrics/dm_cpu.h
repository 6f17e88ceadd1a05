// CPU metrics from the Linux /proc and /sys files.
#pragma once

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
    // file does not open or holds no number.
    bool readPresent(int& first, int& count) const;
    // One int32 per CPU from <root><dir><cpu number><file>.
    bool perCpuFile(const char* dir, const char* file, DeviceOption& out) const;
    bool memInfo(DeviceOption& out) const;
    bool cpuPresent(DeviceOption& out);
    bool cpuUsage(DeviceOption& out);

    std::string m_root;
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
