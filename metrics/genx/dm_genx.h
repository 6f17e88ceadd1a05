// GenX GPU metrics: engine counters ("CTT_" names), global symbols of the GPU
// metrics library ("Global_" names) and short hardware-counter measurements
// through it ("Concurrent_<group>_<set>_<metric>").
#pragma once

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "DeviceMetricsIF.h"
#include "cttmetrics.h"
#include "md.h"

namespace sorv {

// One lock for every engine-counter call of the process: the counters keep
// process-wide state.
std::mutex& cttMutex();

// Queries may come from several threads; the object serialises them.
class GenXMetrics : public DeviceMetrics {
public:
    // Opens `mdLib` (the GPU metrics library; "libmd.so" in the system) and
    // subscribes the engine counters.
    explicit GenXMetrics(DeviceParam& param, const char* mdLib = "libmd.so");
    ~GenXMetrics() override;

    DeviceType getType() override;
    bool supportOption(const std::string& name) override;
    bool getOption(const std::string& name, DeviceOption& out) override;
    using DeviceMetrics::getOption;
    bool setOption(const std::string& name, const DeviceOption& value) override;
    using DeviceMetrics::setOption;

    // True when the GPU metrics library opened and gave a device.
    bool hasDevice() const { return m_pMdDevice != nullptr; }

private:
    bool cttOption(const std::string& name, DeviceOption& out);
    bool globalOption(const std::string& name, DeviceOption& out, bool probeOnly);
    bool concurrentOption(const std::string& name, DeviceOption& out, bool probeOnly);
    bool measure(md::ConcurrentGroup* group, md::MetricSet* set, uint32_t metricIndex, DeviceOption& out);

    void* m_hLib = nullptr;
    OpenMetricsDeviceFn m_pfnOpenDevice = nullptr;
    CloseMetricsDeviceFn m_pfnCloseDevice = nullptr;
    md::MetricsDevice* m_pMdDevice = nullptr;
    std::vector<cttMetric> m_vMetrics;
    std::vector<float> m_vValues;
    std::mutex m_mutex;  // serialises queries on this object
};

}  // namespace sorv
