/*
 * Implements the parts of a device's metrics object that do not depend on the device: batch
 * queries and settings built from the single-name calls, and the list of running monitors.
 * startMonitor makes a DeviceMonitor bound to this object, lists it under m_monitorsMutex and then
 * starts its thread. stopMonitor stops only monitors on that list and removes them once their
 * thread has ended.
 */
#include <algorithm>

#include "DeviceMetricsIF.h"
#include "DeviceMonitor.h"
#include "DeviceParam.h"

namespace sorv {

DeviceMetrics::DeviceMetrics(DeviceParam& param) : m_pDevice(param.m_pDevice) {}

DeviceMetrics::~DeviceMetrics() = default;

// Pairs names[i] with out[i] up to the shorter vector and stops at the first failure, so names {a,
// b, c} with b failing leaves c unqueried.
bool DeviceMetrics::getOption(const std::vector<std::string>& names, std::vector<DeviceOption>& out) {
    for (size_t i = 0; i < names.size() && i < out.size(); ++i) {
        if (!getOption(names[i], out[i])) return false;
    }
    return true;
}

// As the batch query: values set before a failing name stay set.
bool DeviceMetrics::setOption(const std::vector<std::string>& names, const std::vector<DeviceOption>& values) {
    for (size_t i = 0; i < names.size() && i < values.size(); ++i) {
        if (!setOption(names[i], values[i])) return false;
    }
    return true;
}

bool DeviceMetrics::startMonitor(MonitorCallback callback, const std::vector<std::string>& names, int intervalMs,
                                 std::shared_ptr<DeviceMonitorIF>& monitor) {
    auto self = shared_from_this();  // throws std::bad_weak_ptr when not shared-owned
    auto mon = std::make_shared<DeviceMonitor>(self, std::move(callback), names, intervalMs);
    {
        // Listed before its thread runs, so that its callback may stop it.
        std::lock_guard<std::mutex> lock(m_monitorsMutex);
        m_vMonitors.push_back(mon);
    }
    if (!mon->start()) {
        std::lock_guard<std::mutex> lock(m_monitorsMutex);
        // The monitor was just listed and not yet handed out, so find locates it here.
        m_vMonitors.erase(std::find(m_vMonitors.begin(), m_vMonitors.end(), mon));
        return false;
    }
    monitor = mon;
    return true;
}

// A monitor that is not on this object's list, including one from another metrics object, is
// refused.
bool DeviceMetrics::stopMonitor(std::shared_ptr<DeviceMonitorIF> monitor) {
    {
        std::lock_guard<std::mutex> lock(m_monitorsMutex);
        if (std::find(m_vMonitors.begin(), m_vMonitors.end(), monitor) == m_vMonitors.end()) return false;
    }
    // Stopping joins the thread, so no lock is held meanwhile.
    auto* mon = dynamic_cast<DeviceMonitor*>(monitor.get());
    // False when the monitor is not a DeviceMonitor or has no running thread; the entry then stays
    // listed.
    if (!mon || !mon->stop()) return false;
    std::lock_guard<std::mutex> lock(m_monitorsMutex);
    // Looked up again, since the list may have changed while it was unlocked.
    auto it = std::find(m_vMonitors.begin(), m_vMonitors.end(), monitor);
    if (it != m_vMonitors.end()) m_vMonitors.erase(it);
    return true;
}

void* DeviceMetrics::getDeviceHandle() { return m_pDevice; }

void DeviceMetrics::setConfig(std::map<std::string, std::string> config) { m_mMetricConfig = std::move(config); }

}  // namespace sorv
