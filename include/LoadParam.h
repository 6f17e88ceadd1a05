// A request to load the resource manager of one device type. Copyable value.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "type.h"

namespace sorv {

class LoadParam {
public:
    LoadParam(DeviceType type, const std::string& metricLib, const std::string& resMgrLib, bool monitor,
              int interval)
        : m_eType(type), m_strMetricLib(metricLib), m_strResMgrLib(resMgrLib), m_bMonitor(monitor),
          m_iInterval(interval) {}
    LoadParam(const LoadParam&) = default;
    LoadParam& operator=(const LoadParam&) = default;
    virtual ~LoadParam() = default;

    DeviceType m_eType;           // the one device type to load
    std::string m_strMetricLib;   // device-metrics plug-in file name; empty: the manager's default
    std::string m_strResMgrLib;   // resource-manager library file name; empty: the built-in manager
    bool m_bMonitor;              // start a monitor thread sampling the device metrics
    int32_t m_iInterval;          // monitor period in milliseconds
    std::map<std::string, std::string> m_mConfig;  // e.g. "CPUAffinity"; the device manager adds its own
};

}  // namespace sorv
