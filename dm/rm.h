// Base of the built-in resource managers: routine list, metrics list, enabled
// mask, the 16 payload counters and the monitor the manager started.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "ResourceManagerIF.h"

namespace sorv {

class ResourceManager : public ResourceManagerIF {
public:
    static constexpr int kCounterCount = 16;

    explicit ResourceManager(DeviceType type);
    // Stops the monitor this manager started, if any.
    ~ResourceManager() override;

    // The routine list has a lock of its own: the executors of several
    // pipelines (the agent runs them side by side) attach and detach their
    // routines while they build and tear down their tasks.
    bool addRoutine(std::shared_ptr<Routine> routine) override;
    bool removeRoutine(std::shared_ptr<Routine> routine) override;
    void clearRoutine() override;
    int getMetrics(std::vector<std::shared_ptr<DeviceMetricsIF>>& out) override;
    DeviceType getType() override;
    uint64_t setEnabledMask(uint64_t mask) override;
    int getAccPayload(int index) override;
    void resetAccPayload(int index) override;
    int getCurPayload(int index) override;

    // Stops the monitor thread started at load; the device manager calls it
    // when it drops the last reference. Safe to call twice.
    virtual void stopMonitors();

    // The enabled mask a "CPUAffinity" value gives: a '1' at position i
    // (below 64) clears bit i; all other bits stay set.
    static uint64_t affinityMask(const std::map<std::string, std::string>& config);
    // The same of one "CPUAffinity" text.
    static uint64_t affinityMask(const std::string& affinity);

protected:
    // False (after logging) for a counter index outside 0..15.
    static bool validCounter(int index);
    // Charges `payload` to counter `index` (accumulated and current).
    void chargePayload(int payload, int index);
    void dischargePayload(int payload, int index);
    uint64_t enabledMask() const { return m_uEnabledMask.load(std::memory_order_relaxed); }

    // Takes the first sample of `names` here and hands it to `update`, so
    // that a manager answers measured figures from the moment it is loaded
    // rather than zeros until its monitor thread first runs; then starts a
    // monitor on `metrics` that keeps them current, whose callback reaches
    // `self` through a weak reference (so the monitor never keeps the manager
    // alive), and remembers it for stopMonitors. Later callbacks run on the
    // monitor thread.
    template <typename Self>
    void startMonitor(const std::shared_ptr<Self>& self, const std::shared_ptr<DeviceMetricsIF>& metrics,
                      const std::vector<std::string>& names, int intervalMs,
                      void (Self::*update)(const std::vector<DeviceOption>&)) {
        ((*self).*update)(sampleOptions(*metrics, names));
        std::weak_ptr<Self> weak = self;
        std::shared_ptr<DeviceMonitorIF> monitor;
        bool ok = metrics->startMonitor(
            [weak, update](const std::vector<DeviceOption>& options) {
                if (auto strong = weak.lock()) ((*strong).*update)(options);
            },
            names, intervalMs, monitor);
        if (ok) {
            std::lock_guard<std::mutex> lock(m_monitorMutex);
            m_vMonitorList.emplace_back(metrics, monitor);
        }
    }

    // The names of `names` that `metrics` supports, read once with the list
    // form of getOption, as one pass of a monitor reads them.
    static std::vector<DeviceOption> sampleOptions(DeviceMetricsIF& metrics, const std::vector<std::string>& names);

    DeviceType m_eDeviceType;
    std::atomic<uint64_t> m_uEnabledMask;
    std::vector<std::shared_ptr<Routine>> m_vRoutines;  // guarded by m_routineMutex
    std::mutex m_routineMutex;
    std::vector<std::shared_ptr<DeviceMetricsIF>> m_vMetrics;
    std::array<std::atomic<int32_t>, kCounterCount> m_vAccPayload;
    std::array<std::atomic<int32_t>, kCounterCount> m_vCurPayload;

private:
    std::mutex m_monitorMutex;
    std::vector<std::pair<std::shared_ptr<DeviceMetricsIF>, std::shared_ptr<DeviceMonitorIF>>> m_vMonitorList;
};

// Perf-trace helpers shared by the managers: the calling thread's number and
// the times() tick count.
long long traceThreadId();
long traceTicks();

// Loads the request's metrics plug-in, or `fallback` when it names none, and
// gives the one metrics object it yields, configured with a copy of the
// request's configuration; null unless the plug-in gives exactly one.
std::shared_ptr<DeviceMetricsIF> loadMetrics(const LoadParam& param, const char* fallback);

}  // namespace sorv
