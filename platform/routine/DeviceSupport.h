// Which accelerator devices the routine library may use. No real GenX GPU,
// VPU or multi-device back end is built into this library: such a device is
// either simulated (its routines then do their work through the CPU code) or
// absent (its routines fail loadProgram with a clear error).
//
// A device is simulated when the stand-in that simulates it is there at the
// first query ("libmd.so" opens its GenX GPU; the inference runtime has the
// "HDDL" metric source of the VPU devices), when a caller marks it so, or
// when the environment variable
// SORV_SIMULATED_DEVICES names it at the first query: a decimal DeviceType
// mask, or names separated by commas ("GPU", "VPU", "MULTI", or the
// enumerator names such as "DEVICE_GPU_GENX"). Thread-safe.
#pragma once

#include "type.h"

namespace sorv {

// Adds (on) or removes (off) the bits of `mask` from the simulated devices.
void setSimulatedDevices(DeviceType mask, bool on);
// The current simulated-device mask (the CPU bit is never in it: the CPU is
// always present).
DeviceType getSimulatedDevices();
// True when the CPU is asked for or every bit of `type` is simulated.
bool isDevicePresent(DeviceType type);

// Device gate of an accelerator routine: true when `type` is present. The
// first use of a simulated type in the process logs once, at warning level,
// that the work runs on the CPU; an absent type logs an error naming
// `routine` and returns false.
bool acquireDevice(DeviceType type, const char* routine);

}  // namespace sorv
