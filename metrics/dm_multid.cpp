#include "dm_multid.h"

#include "DeviceParam.h"

namespace sorv {

MultiDMetrics::MultiDMetrics(DeviceParam& param) : DeviceMetrics(param) {}
MultiDMetrics::~MultiDMetrics() = default;
DeviceType MultiDMetrics::getType() { return DEVICE_MULTI; }
bool MultiDMetrics::supportOption(const std::string&) { return false; }
bool MultiDMetrics::getOption(const std::string&, DeviceOption&) { return false; }
bool MultiDMetrics::setOption(const std::string&, const DeviceOption&) { return false; }

}  // namespace sorv

extern "C" int listAvailableDevice(sorv::DeviceMetricsIF** slots, int* count) {
    if (!count) return 0;
    if (*count <= 0 || !slots) {
        *count = 1;
        return 0;
    }
    sorv::DeviceParam param;
    slots[0] = new sorv::MultiDMetrics(param);
    *count = 1;
    return 1;
}
