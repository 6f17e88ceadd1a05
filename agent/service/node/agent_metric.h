// What the node is made of and how busy it is, read from the framework's
// resource managers (the device monitors keep their figures current).
//
// Two process-wide readers: NodeSystemDevices for the fixed facts,
// NodeDevicesMetrics for the current load. Every read is rate-limited per
// kind: after a read of one kind has passed, another read of the same kind
// passes only when `interval` seconds have gone by; a refused read logs a
// warning and returns false. The readers may be used by any number of
// threads at once; each reader serialises its own reads.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace quor {
namespace agent {

extern const std::string KVD_CPU_KERNELNUM;       // "CPU_PRESENT"
extern const std::string KVD_CUR_FREQMHZ;         // "CPU_MAX_FREQ" (kHz, as the kernel gives it)
extern const std::string KVD_CPU_USAGE;           // "CPU_USAGE"
extern const std::string KVD_MEM_INFO;            // "MEM_INFO"
extern const std::string KVD_GPU_EU_ACTIVE;       // "Concurrent_OA_RenderBasic_EuActive"
extern const std::string KVD_GPU_EU_STALL;        // "Concurrent_OA_RenderBasic_EuStall"
extern const std::string KVD_GPU_EN_TOTAL_COUNT;  // "Global_EuCoresTotalCount"
extern const std::string KVD_GPU_FREQ;            // "Global_GpuMaxFrequencyMHz"
extern const std::string KVD_GPU_RENDER_USAGE;    // "CTT_USAGE_RENDER"
extern const std::string KVD_GPU_VIDEO_USAGE;     // "CTT_USAGE_VIDEO"
extern const std::string KVD_GPU_VIDEOE_USAGE;    // "CTT_USAGE_VIDEO_ENHANCEMENT"
extern const std::string KVD_GPU_GT_FREQ;         // "CTT_AVG_GT_FREQ"

// Records the getters fill. A getter that returns true has written every
// figure whose option it could read; the others keep the value they had, so
// callers zero them first.
struct NodeCPUInfo {
    uint32_t kernel_num_;  // CPU cores
    uint32_t freq_mhz_;    // maximum frequency of the first CPU, MHz
};

struct NodeMemoryInfo {
    uint32_t memory_size_MB_;
};

struct NodeGPUInfo {
    uint32_t _uiEUNum;   // execution units
    uint32_t freq_mhz_;  // maximum frequency, MHz
};

struct NodeMyriadXInfo {
    uint32_t _uiDeviceNum;
    uint32_t freq_mhz_;  // always 700
    uint32_t memory_size_MB_;
};

struct NodeCPUMetrics {
    std::vector<float> usages_;  // percent per core, in core order
};

struct NodeMemoryMetrics {
    uint32_t used_mem_MB_;
    uint32_t avaiable_mem_MB_;
};

struct NodeGPUMetrics {
    float render_usage_;
    float video_usage_;
    float video_EU_usage_;
    float freq_gt_;  // average GT frequency, MHz
};

struct NodeMyriadXDeviceMetrics {
    NodeMyriadXDeviceMetrics() = default;
    NodeMyriadXDeviceMetrics(const NodeMyriadXDeviceMetrics&) = default;
    ~NodeMyriadXDeviceMetrics() = default;
    std::string device_tag_;         // the device's tag, else "myriadX_<index>"
    uint32_t avaiable_mem_MB_ = 0;   // free device memory, MB (0 when more is used than the total)
    float thermal_ = 0.0f;           // temperature
};

struct NodeMyriadXMetrics {
    std::vector<NodeMyriadXDeviceMetrics> _devices;  // in device order
};

// True when at least `seconds` whole seconds have passed since `start`.
bool checkTimespan(std::chrono::steady_clock::time_point& start, int seconds);

// The rate limit of one kind of read.
struct ReadTimer {
    std::chrono::steady_clock::time_point start;
    bool isFirstCall = true;
};

// Fixed facts of the node. Creating it loads the CPU, GenX and VPU resource
// managers with monitoring on (a type already loaded only gains a
// reference). Each getter returns false, the record untouched, when refused
// by the rate limit or when the device type has no resource manager.
class NodeSystemDevices {
public:
    explicit NodeSystemDevices(int interval = 1);
    ~NodeSystemDevices() {}

    // The reader of the process (interval 1 s), created by the first call.
    static std::shared_ptr<NodeSystemDevices> instance();

    bool getCpuInfo(NodeCPUInfo& info);
    bool getMemoryInfo(NodeMemoryInfo& info);
    bool getGpuInfo(NodeGPUInfo& info);
    bool getMyridaXInfo(NodeMyriadXInfo& info);

private:
    int interval_;
    std::mutex mutex_;  // serialises the getters and guards their timers
    ReadTimer cpu_, memory_, gpu_, vpu_;
    static std::shared_ptr<NodeSystemDevices> instance_;
};

// Current load of the node. Creating it loads the CPU, GenX and VPU types
// not loaded yet (monitoring on). Getters as in NodeSystemDevices. The CPU
// core count and the VPU count and total memory are read once (retried
// while unread) and kept.
class NodeDevicesMetrics {
public:
    explicit NodeDevicesMetrics(int interval = 1);
    ~NodeDevicesMetrics() {}

    static std::shared_ptr<NodeDevicesMetrics> instance();

    bool getCpuMetrics(NodeCPUMetrics& metrics);
    bool getMemoryMetrics(NodeMemoryMetrics& metrics);
    bool getGpuMetrics(NodeGPUMetrics& metrics);
    bool getMyriadXMetrics(NodeMyriadXMetrics& metrics);

private:
    int interval_;
    std::mutex mutex_;  // serialises the getters and guards the state below
    ReadTimer cpu_, memory_, gpu_, vpu_;
    int kernelnum_ = -1;
    int myriadXNum_ = -1;
    uint32_t totalMem_ = 0;
    static std::shared_ptr<NodeDevicesMetrics> instance_;
};

}  // namespace agent
}  // namespace quor
