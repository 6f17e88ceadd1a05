// The sampling thread behind DeviceMetrics::startMonitor.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "DeviceMetricsIF.h"

// Milliseconds left to sleep after a cycle of `cycleNs` nanoseconds in a
// period of `intervalMs`: the interval minus the cycle's whole milliseconds,
// or 0 when the cycle used it all up.
int monitorRemainingMs(int intervalMs, int64_t cycleNs);

// Samples the supported names of one metrics object every interval on a
// thread of its own and hands the values to a callback. Owned by shared_ptr;
// the running thread holds a reference too. start/stop from any thread; stop
// from the monitor's own thread (a callback dropping the last owner) detaches
// instead of joining.
class DeviceMonitor : public sorv::DeviceMonitorIF {
public:
    DeviceMonitor(std::shared_ptr<sorv::DeviceMetricsIF> metrics, sorv::DeviceMetricsIF::MonitorCallback callback,
                  const std::vector<std::string>& names, int intervalMs);
    ~DeviceMonitor() override;

    // False when a thread already runs, and (after an error log) when the
    // system cannot start one.
    virtual bool start();
    // False when no thread runs. Returns once the thread has ended (at most
    // one cycle later); the monitor can be started again.
    virtual bool stop();
    virtual void run();

    const std::vector<std::string>& names() const { return m_vNames; }

private:
    void runGeneration(uint64_t generation);

    std::shared_ptr<sorv::DeviceMetricsIF> m_pMetrics;
    sorv::DeviceMetricsIF::MonitorCallback m_fnCallback;
    std::vector<sorv::DeviceOption> m_vOptions;
    std::vector<std::string> m_vNames;
    std::shared_ptr<std::thread> m_pThread;
    int m_iIntervalMs;
    std::atomic<bool> m_bStop{false};
    // Bumped by every start: a thread detached by a stop from its own
    // callback ends even when the monitor is started again meanwhile.
    std::atomic<uint64_t> m_generation{0};

    std::mutex m_threadMutex;  // guards m_pThread and m_threadId
    std::thread::id m_threadId;
    std::mutex m_sleepMutex;   // with m_wake: lets stop() cut a sleep short
    std::condition_variable m_wake;
};
