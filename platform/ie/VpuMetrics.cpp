// The metrics of the "HDDL" device: two simulated VPU devices with synthetic
// figures (this machine has none). Registered with the core when the library
// loads; the first query logs that the figures are simulated.
#include <glog/logging.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "InferenceEngine.h"

namespace InferenceEngine {
namespace {

constexpr int kDevices = 2;

Parameter hddlMetric(const std::string& name) {
    static std::once_flag logged;
    std::call_once(logged, [] {
        LOG(WARNING) << "[ie] HDDL metrics are simulated: two synthetic VPU devices, figures are not measured";
    });
    // A slowly moving pattern so that successive samples differ.
    static std::atomic<unsigned> tick{0};
    const unsigned t = tick.fetch_add(1) % 10;
    if (name == "VPU_HDDL_DEVICE_NUM") return Parameter(kDevices);
    if (name == "VPU_HDDL_DEVICE_NAME")
        return Parameter(std::vector<std::string>{"hddl-sim-vpu-0", "hddl-sim-vpu-1"});
    if (name == "VPU_HDDL_DEVICE_THERMAL")
        return Parameter(std::vector<float>{41.5f + static_cast<float>(t) * 0.1f, 43.0f});
    if (name == "VPU_HDDL_DEVICE_ID") return Parameter(std::vector<unsigned int>{0x1001u, 0x1002u});
    if (name == "VPU_HDDL_DEVICE_SUBCLASS") return Parameter(std::vector<int>{0, 0});
    if (name == "VPU_HDDL_DEVICE_TAG") return Parameter(std::vector<std::string>{"myriadX_0", "myriadX_1"});
    if (name == "VPU_HDDL_DEVICE_MEMORY_TOTAL") return Parameter(std::vector<unsigned int>{512u, 512u});
    if (name == "VPU_HDDL_DEVICE_MEMORY_USED") return Parameter(std::vector<unsigned int>{64u + t, 32u});
    if (name == "VPU_HDDL_DEVICE_UTILIZATION")
        return Parameter(std::vector<float>{12.5f + static_cast<float>(t), 0.0f});
    throw Exception("HDDL has no metric " + name);
}

[[maybe_unused]] const bool g_registered = (registerMetricSource("HDDL", hddlMetric), true);

}  // namespace
}  // namespace InferenceEngine
