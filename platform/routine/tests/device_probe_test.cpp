#include <gtest/gtest.h>

#include "DeviceSupport.h"
#include "log_capture.h"

namespace {

using namespace sorv;

// The stand-ins that simulate accelerators sit in the build tree: the GenX GPU
// of "libmd.so" and the VPU devices of the inference runtime's "HDDL" source.
// The routines accept exactly those devices, and say they are simulated.
TEST(DeviceProbe, SimulatedStandInDevicesArePresent) {
    sorv_test::LogCapture log(LOG_MASK_ALL);
    EXPECT_TRUE(isDevicePresent(DEVICE_CPU));
    EXPECT_TRUE(isDevicePresent(DEVICE_GPU_GENX));
    EXPECT_TRUE(isDevicePresent(DEVICE_VPU_MOVI));
    EXPECT_FALSE(isDevicePresent(DEVICE_GPU_ZEB));

    EXPECT_TRUE(acquireDevice(DEVICE_GPU_GENX, "probe"));
    EXPECT_TRUE(log.contains("device is simulated: its routines run on the CPU"));
    EXPECT_FALSE(acquireDevice(DEVICE_GPU_ZEB, "probe"));
    EXPECT_TRUE(log.contains("probe: no "));
}

}  // namespace
