// Shared framework types used across the configuration store, the stage
// layer, the resource manager and the executor. Plain values; no ownership.
#pragma once

namespace sorv {

// Device kinds, used as bit flags. A resource manager matches a requested
// mask when the mask and its type share a bit.
enum DeviceType {
    DEVICE_INVALID = 0,
    DEVICE_CPU = 1,
    DEVICE_GPU_GENX = 2,
    DEVICE_VPU_MOVI = 4,
    DEVICE_GPU_ZEB = 8,
    DEVICE_MULTI = 16,
    DEVICE_ALL = 31,
};

// One output of a decode stage.
struct DecOutput {
    int m_iWidth;
    int m_iHeight;
    int m_iFormat;
};

// One output of a VPP (scaling and colour-conversion) stage.
struct VppOutput {
    int m_iCropX;
    int m_iCropY;
    int m_iCropW;
    int m_iCropH;
    int m_iFormat;
};

}  // namespace sorv
