/*
 * Runs the sampling loop of a DeviceMonitor. The constructor keeps only the names the metrics
 * object supports, each with its own DeviceOption slot. start launches a thread that queries every
 * kept name, passes the slots to the callback and sleeps for the rest of the interval. stop sets
 * m_bStop under m_sleepMutex and notifies, so a sleeping thread wakes at once, then joins it. Each
 * start bumps m_generation, so an older detached thread leaves its loop.
 */
#include "DeviceMonitor.h"

#include <chrono>
#include <exception>

#include "sorv_log.h"

// With intervalMs 1000 and cycleNs 250,600,000, 250 whole ms are used and 750 are left; a 1.2 s
// cycle gives 0, and the next cycle starts at once.
int monitorRemainingMs(int intervalMs, int64_t cycleNs) {
    int64_t left = static_cast<int64_t>(intervalMs) - cycleNs / 1000000;
    return left > 0 ? static_cast<int>(left) : 0;
}

DeviceMonitor::DeviceMonitor(std::shared_ptr<sorv::DeviceMetricsIF> metrics,
                             sorv::DeviceMetricsIF::MonitorCallback callback, const std::vector<std::string>& names,
                             int intervalMs)
    : m_pMetrics(std::move(metrics)), m_fnCallback(std::move(callback)), m_iIntervalMs(intervalMs) {
    // m_vNames and m_vOptions stay equal in length and order, which the batch query needs to pair
    // them.
    for (const auto& name : names) {
        if (!m_pMetrics->supportOption(name)) continue;
        m_vNames.push_back(name);
        sorv::DeviceOption opt;
        opt.m_strType = name;
        m_vOptions.push_back(std::move(opt));
    }
}

DeviceMonitor::~DeviceMonitor() { stop(); }

bool DeviceMonitor::start() {
    std::lock_guard<std::mutex> lock(m_threadMutex);
    if (m_pThread) return false;
    m_bStop = false;
    const uint64_t generation = ++m_generation;
    // The captured pointer keeps the monitor alive while its thread runs, even after the last
    // outside owner is gone.
    auto self = std::static_pointer_cast<DeviceMonitor>(shared_from_this());
    try {
        m_pThread = std::make_shared<std::thread>([self, generation] { self->runGeneration(generation); });
    } catch (const std::exception& e) {
        // No thread could be started (std::system_error) or no memory.
        SORV_LOG_ERROR("[%s], the monitor thread cannot be started: %s\n", "DeviceMonitor", e.what());
        // m_pThread stays empty, so a later start may try again.
        m_pThread.reset();
        return false;
    }
    m_threadId = m_pThread->get_id();
    return true;
}

bool DeviceMonitor::stop() {
    std::shared_ptr<std::thread> thread;
    {
        std::lock_guard<std::mutex> lock(m_threadMutex);
        if (!m_pThread) return false;
        // Taken out under the lock, so a concurrent second stop returns false and the join happens
        // only once.
        thread = std::move(m_pThread);
        m_pThread.reset();
    }
    {
        // Set under the sleep mutex, so a thread between testing the predicate and waiting cannot
        // miss the notification.
        std::lock_guard<std::mutex> lock(m_sleepMutex);
        m_bStop = true;
    }
    m_wake.notify_all();
    if (thread->get_id() == std::this_thread::get_id()) {
        // Called from the sampling thread itself: it ends after this cycle.
        thread->detach();
        return true;
    }
    thread->join();
    m_bStop = false;
    return true;
}

// Runs the loop on the caller's thread until a stop or a newer start.
void DeviceMonitor::run() { runGeneration(m_generation.load()); }

void DeviceMonitor::runGeneration(uint64_t generation) {
    while (!m_bStop && generation == m_generation.load()) {
        auto begin = std::chrono::steady_clock::now();
        try {
            // A failing name leaves the later ones at their previous values.
            m_pMetrics->getOption(m_vNames, m_vOptions);
        } catch (const std::exception& e) {
            SORV_LOG_ERROR("[%s], metrics query failed: %s\n", "DeviceMonitor", e.what());
        } catch (...) {
            SORV_LOG_ERROR("[%s], metrics query failed\n", "DeviceMonitor");
        }
        // Runs on the sampling thread every cycle, even after a failed query, with the slots'
        // latest values.
        if (m_fnCallback) m_fnCallback(m_vOptions);
        int64_t cycleNs =
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - begin).count();
        int left = monitorRemainingMs(m_iIntervalMs, cycleNs);
        if (left > 0) {
            std::unique_lock<std::mutex> lock(m_sleepMutex);
            m_wake.wait_for(lock, std::chrono::milliseconds(left), [this] { return m_bStop.load(); });
        }
    }
}
