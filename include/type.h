// Shared framework types used across the configuration store, the stage
// layer, the routine library, the resource manager and the executor. Plain
// values; no ownership.
#pragma once

namespace sorv {

// Device kinds, used as bit flags. A resource manager, routine or task
// matches a requested mask when the mask and its type share a bit.
enum DeviceType {
    DEVICE_INVALID = 0,
    DEVICE_CPU = 1,
    DEVICE_GPU_GENX = 2,
    DEVICE_VPU_MOVI = 4,
    DEVICE_GPU_ZEB = 8,
    DEVICE_MULTI = 16,
    DEVICE_ALL = 31,
};

// The text form of one device type: the enumerator's name, "DEVICE_INVALID"
// for 0 and for any value that is not exactly one enumerator.
inline const char* deviceTypeName(DeviceType type) {
    switch (type) {
        case DEVICE_CPU: return "DEVICE_CPU";
        case DEVICE_GPU_GENX: return "DEVICE_GPU_GENX";
        case DEVICE_VPU_MOVI: return "DEVICE_VPU_MOVI";
        case DEVICE_GPU_ZEB: return "DEVICE_GPU_ZEB";
        case DEVICE_MULTI: return "DEVICE_MULTI";
        case DEVICE_ALL: return "DEVICE_ALL";
        default: return "DEVICE_INVALID";
    }
}

// Pixel layout of a buffer (ExecuteBuffer::m_format, DecOutput/VppOutput
// m_iFormat).
enum VideoFormat {
    UNKNOWN = -1,
    RGB4 = 0,
    BGR4 = 1,
    NV12 = 2,
    YUV420P = 3,
    RGBP = 4,
    BGRP = 5,
};

// Stage kind of a connector.
enum EPType {
    EP_TYPE_DECODE = 0,
    EP_TYPE_VPP = 1,
    EP_TYPE_INFER = 2,
    EP_TYPE_DEMUX = 3,
    EP_TYPE_ENCODE = 4,
    EP_TYPE_IMAGE_INPUT = 5,
    EP_TYPE_GENERIC = 6,
};

// Kinds of routine made by Routine::getRoutine.
enum RoutineType {
    ROUTINE_TYPE_CPU_DECODE = 0x100,
    ROUTINE_TYPE_CPU_DEMUX = 0x101,
    ROUTINE_TYPE_CPU_VPP = 0x104,
    ROUTINE_TYPE_CPU_GENERIC = 0x105,
    ROUTINE_TYPE_GPU_DECODE = 0x200,
};

// What one execution of a routine reports to the task that drives it
// (Routine::executeProgram). Anything negative is a failure.
enum RoutineStatus {
    ROUTINE_STATUS_OK = 0,      // one frame handled; the run goes on
    ROUTINE_STATUS_EOS = 1,     // the stream has ended; the run ends normally
    ROUTINE_STATUS_ERROR = -1,  // the execution failed; the run ends
};

// One output of a decode stage: size and VideoFormat.
struct DecOutput {
    int m_iWidth = 0;
    int m_iHeight = 0;
    int m_iFormat = 0;

    DecOutput() = default;
    DecOutput(int width, int height, int format) : m_iWidth(width), m_iHeight(height), m_iFormat(format) {}

    // True when all three members are equal.
    bool isSame(const DecOutput& other) const {
        return m_iWidth == other.m_iWidth && m_iHeight == other.m_iHeight && m_iFormat == other.m_iFormat;
    }
};

// One output of a VPP (scaling and colour-conversion) stage: the crop
// rectangle in pixels and the VideoFormat.
struct VppOutput {
    int m_iCropX = 0;
    int m_iCropY = 0;
    int m_iCropW = 0;
    int m_iCropH = 0;
    int m_iFormat = 0;

    VppOutput() = default;
    VppOutput(int x, int y, int w, int h, int format)
        : m_iCropX(x), m_iCropY(y), m_iCropW(w), m_iCropH(h), m_iFormat(format) {}

    // True when all five members are equal.
    bool isSame(const VppOutput& other) const {
        return m_iCropX == other.m_iCropX && m_iCropY == other.m_iCropY && m_iCropW == other.m_iCropW &&
               m_iCropH == other.m_iCropH && m_iFormat == other.m_iFormat;
    }
};

}  // namespace sorv
