/*
 * Implements the multi-device placeholder: it reports DEVICE_MULTI, refuses every option query and
 * write, and is exported through exportOneDevice as its plug-in's single object.
 */
#include "dm_multid.h"

#include "DeviceParam.h"
#include "PluginExport.h"

namespace sorv {

MultiDMetrics::MultiDMetrics(DeviceParam& param) : DeviceMetrics(param) {}
MultiDMetrics::~MultiDMetrics() = default;
DeviceType MultiDMetrics::getType() { return DEVICE_MULTI; }
bool MultiDMetrics::supportOption(const std::string&) { return false; }
bool MultiDMetrics::getOption(const std::string&, DeviceOption&) { return false; }
bool MultiDMetrics::setOption(const std::string&, const DeviceOption&) { return false; }

}  // namespace sorv

extern "C" int listAvailableDevice(sorv::DeviceMetricsIF** slots, int* count) {
    return sorv::exportOneDevice<sorv::MultiDMetrics>(slots, count);
}
