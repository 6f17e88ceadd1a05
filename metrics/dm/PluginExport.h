// The export body of plug-ins whose one device is always there (CPU,
// multi-device): a null count gives 0; a count of 0 or less becomes 1 and
// gives 0; otherwise one new T goes into the first slot.
#pragma once

#include "DeviceMetricsIF.h"
#include "DeviceParam.h"

namespace sorv {

template <typename T>
int exportOneDevice(DeviceMetricsIF** slots, int* count) {
    if (!count) return 0;
    if (*count <= 0 || !slots) {
        *count = 1;
        return 0;
    }
    DeviceParam param;
    slots[0] = new T(param);
    *count = 1;
    return 1;
}

}  // namespace sorv
