#include "DeviceSupport.h"

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <sstream>
#include <string>

#include "InferenceEngine.h"
#include "md.h"
#include "sorv_log.h"

namespace sorv {
namespace {

int parseMask(const char* text) {
    if (text == nullptr || *text == '\0') return 0;
    char* end = nullptr;
    long v = std::strtol(text, &end, 10);
    // A whole decimal string is a mask with bits outside DEVICE_ALL and the CPU bit dropped. Text
    // such as "12abc" falls through to name parsing and matches no name.
    if (end != text && *end == '\0') return static_cast<int>(v) & DEVICE_ALL & ~DEVICE_CPU;
    int mask = 0;
    std::stringstream ss(text);
    std::string item;
    // Names are compared exactly, so unknown names and names with surrounding spaces such as "
    // VPU" add nothing.
    while (std::getline(ss, item, ',')) {
        if (item == "GPU" || item == "DEVICE_GPU_GENX") mask |= DEVICE_GPU_GENX;
        else if (item == "VPU" || item == "DEVICE_VPU_MOVI") mask |= DEVICE_VPU_MOVI;
        else if (item == "MULTI" || item == "DEVICE_MULTI") mask |= DEVICE_MULTI;
        else if (item == "ZEB" || item == "DEVICE_GPU_ZEB") mask |= DEVICE_GPU_ZEB;
    }
    return mask;
}

// The simulated devices that the other stand-ins provide: the GenX GPU of
// the metrics library "libmd.so" (when it loads and opens its device) and the
// VPU devices of the inference runtime's "HDDL" metric source. The same
// devices the resource manager sees are then the ones the routines accept.
int probeSimulatedDevices() {
    int mask = 0;
    if (void* md = dlopen("libmd.so", RTLD_NOW | RTLD_LOCAL)) {
        auto open = reinterpret_cast<OpenMetricsDeviceFn>(dlsym(md, "OpenMetricsDevice"));
        auto close = reinterpret_cast<CloseMetricsDeviceFn>(dlsym(md, "CloseMetricsDevice"));
        md::MetricsDevice* device = nullptr;
        // The device is closed right away; only whether it opened matters.
        if (open && close && open(&device) == md::CC_OK && device) {
            mask |= DEVICE_GPU_GENX;
            close(device);
        }
        // Loaded libraries are never unloaded.
    }
    const auto devices = InferenceEngine::Core().GetAvailableDevices();
    if (std::find(devices.begin(), devices.end(), "HDDL") != devices.end()) mask |= DEVICE_VPU_MOVI;
    return mask;
}

std::atomic<int>& simulatedMask() {
    // A function-local static: the variable and the probe are read once, on the first query, and
    // later changes to the variable have no effect.
    static std::atomic<int> mask(parseMask(std::getenv("SORV_SIMULATED_DEVICES")) | probeSimulatedDevices());
    return mask;
}

std::mutex g_noticeMutex;
int g_noticed = 0;

}  // namespace

void setSimulatedDevices(DeviceType mask, bool on) {
    int bits = static_cast<int>(mask) & DEVICE_ALL & ~DEVICE_CPU;
    if (on) simulatedMask().fetch_or(bits);
    else simulatedMask().fetch_and(~bits);
}

DeviceType getSimulatedDevices() { return static_cast<DeviceType>(simulatedMask().load()); }

bool isDevicePresent(DeviceType type) {
    int bits = static_cast<int>(type) & DEVICE_ALL;
    if (bits == DEVICE_CPU) return true;
    bits &= ~DEVICE_CPU;
    // Every requested bit must be simulated. GPU|VPU with only GPU simulated is absent, and a type
    // with no accelerator bits is absent too.
    return bits != 0 && (simulatedMask().load() & bits) == bits;
}

bool acquireDevice(DeviceType type, const char* routine) {
    if (!isDevicePresent(type)) {
        SORV_LOG_ERROR("%s: no %s device is present, cannot load the program\n", routine, deviceTypeName(type));
        return false;
    }
    if (type == DEVICE_CPU) return true;
    std::lock_guard<std::mutex> lock(g_noticeMutex);
    // Warns only when no bit of `type` has been warned about before.
    if ((g_noticed & type) == 0) {
        g_noticed |= type;
        SORV_LOG_WARNING("%s device is simulated: its routines run on the CPU\n", deviceTypeName(type));
    }
    return true;
}

}  // namespace sorv
