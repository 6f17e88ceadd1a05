// Settings with which a device routine (and a device-metrics object) is
// created. Plain values; handed by reference to every routine constructor
// and to Routine::getRoutine.
#pragma once

#include <cstdint>
#include <vector>

namespace sorv {

class DeviceParam {
public:
    virtual ~DeviceParam() = default;

    void* m_pDevice = nullptr;        // opaque device handle; creators leave it null
    double m_dScaleScore = 0.0;       // the routine's initial scale score
    int32_t m_iWeight = 0;            // the routine's weight
    std::vector<int64_t> m_vReserved; // handed on unchanged; creators leave it empty
};

}  // namespace sorv
