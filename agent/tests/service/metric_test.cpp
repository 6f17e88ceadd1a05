// The node readers over resource managers whose answers the test sets: the
// fake managers come from a resource-manager library loaded by the device
// manager before the readers exist, so the readers' own loads only add
// references to them. The VPU type starts absent (the stand-in's simulated
// VPUs are switched off) and is loaded later as a fake.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include "DeviceManagerIF.h"
#include "DeviceSupport.h"
#include "LoadParam.h"
#include "node/agent_metric.h"
#include "fake_resource_manager.h"

using namespace quor::agent;

namespace {

template <typename T>
void setOption(sorv::DeviceType type, const std::string& name, int index, T value) {
    fakeRmSetOption(type, name.c_str(), index, &value, sizeof(value));
}

void setString(sorv::DeviceType type, const std::string& name, int index, const std::string& value) {
    fakeRmSetOption(type, name.c_str(), index, value.c_str(), value.size() + 1);
}

void setInts(sorv::DeviceType type, const std::string& name, std::vector<int> values) {
    fakeRmSetOption(type, name.c_str(), 0, values.data(), values.size() * sizeof(int));
}

void removeOption(sorv::DeviceType type, const std::string& name, int index = 0) {
    fakeRmSetOption(type, name.c_str(), index, nullptr, 0);
}

void loadFake(sorv::DeviceType type) {
    sorv::LoadParam param(type, "", QUOR_FAKE_RM_LIB, false, 1000);
    sorv::DeviceManagerIF::GetDeviceManager()->LoadResource(&param);
}

constexpr int kMB = 1024;  // kB per MB

class NodeReaders : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        sorv::setSimulatedDevices(sorv::DEVICE_VPU_MOVI, false);
        loadFake(sorv::DEVICE_CPU);
        loadFake(sorv::DEVICE_GPU_GENX);
        setOption(sorv::DEVICE_CPU, "CPU_PRESENT", 0, 3);
        setOption(sorv::DEVICE_CPU, "CPU_MAX_FREQ", 0, 2400499);  // kHz
        setInts(sorv::DEVICE_CPU, "MEM_INFO", {512 * kMB, 256 * kMB, 384 * kMB});
        setOption(sorv::DEVICE_CPU, "CPU_USAGE", 0, 10);
        setOption(sorv::DEVICE_CPU, "CPU_USAGE", 2, 30);  // core 1 has no figure
        setOption(sorv::DEVICE_GPU_GENX, "Global_EuCoresTotalCount", 0, 24);
        setOption(sorv::DEVICE_GPU_GENX, "Global_GpuMaxFrequencyMHz", 0, 1150);
        setOption(sorv::DEVICE_GPU_GENX, "CTT_USAGE_RENDER", 0, 12.5f);
        setOption(sorv::DEVICE_GPU_GENX, "CTT_USAGE_VIDEO", 0, 3.0f);
        setOption(sorv::DEVICE_GPU_GENX, "CTT_USAGE_VIDEO_ENHANCEMENT", 0, 1.5f);
        setOption(sorv::DEVICE_GPU_GENX, "CTT_AVG_GT_FREQ", 0, 900.0f);
    }
};

// Tests of this suite run in order: VPUs are absent until LoadsVpuLater.

TEST_F(NodeReaders, SystemFactsInMHzAndMB) {
    NodeSystemDevices devices(0);
    NodeCPUInfo cpu{};
    ASSERT_TRUE(devices.getCpuInfo(cpu));
    EXPECT_EQ(cpu.kernel_num_, 3u);
    EXPECT_EQ(cpu.freq_mhz_, 2400u);  // the kernel's kHz, rounded to MHz
    NodeMemoryInfo memory{};
    ASSERT_TRUE(devices.getMemoryInfo(memory));
    EXPECT_EQ(memory.memory_size_MB_, 512u);
    NodeGPUInfo gpu{};
    ASSERT_TRUE(devices.getGpuInfo(gpu));
    EXPECT_EQ(gpu._uiEUNum, 24u);
    EXPECT_EQ(gpu.freq_mhz_, 1150u);
    NodeMyriadXInfo vpu{7, 7, 7};
    EXPECT_FALSE(devices.getMyridaXInfo(vpu));  // no VPU manager: untouched
    EXPECT_EQ(vpu._uiDeviceNum, 7u);
    EXPECT_EQ(vpu.memory_size_MB_, 7u);
}

TEST_F(NodeReaders, CurrentLoad) {
    NodeDevicesMetrics metrics(0);
    NodeCPUMetrics cpu;
    ASSERT_TRUE(metrics.getCpuMetrics(cpu));
    EXPECT_EQ(cpu.usages_, (std::vector<float>{10.0f, 30.0f}));
    NodeMemoryMetrics memory{};
    ASSERT_TRUE(metrics.getMemoryMetrics(memory));
    EXPECT_EQ(memory.used_mem_MB_, 256u);
    EXPECT_EQ(memory.avaiable_mem_MB_, 384u);
    NodeGPUMetrics gpu{};
    ASSERT_TRUE(metrics.getGpuMetrics(gpu));
    EXPECT_FLOAT_EQ(gpu.render_usage_, 12.5f);
    EXPECT_FLOAT_EQ(gpu.video_usage_, 3.0f);
    EXPECT_FLOAT_EQ(gpu.video_EU_usage_, 1.5f);
    EXPECT_FLOAT_EQ(gpu.freq_gt_, 900.0f);
    NodeMyriadXMetrics vpu;
    EXPECT_FALSE(metrics.getMyriadXMetrics(vpu));
    EXPECT_TRUE(vpu._devices.empty());
}

TEST_F(NodeReaders, UnreadableOrShortFiguresKeepTheirValue) {
    removeOption(sorv::DEVICE_CPU, "CPU_PRESENT");
    removeOption(sorv::DEVICE_CPU, "CPU_MAX_FREQ");
    setInts(sorv::DEVICE_CPU, "MEM_INFO", {512 * kMB, 256 * kMB});  // two items of three
    NodeSystemDevices devices(0);
    NodeCPUInfo cpu{5, 6};
    EXPECT_TRUE(devices.getCpuInfo(cpu));
    EXPECT_EQ(cpu.kernel_num_, 5u);
    EXPECT_EQ(cpu.freq_mhz_, 6u);
    NodeMemoryInfo memory{9};
    EXPECT_TRUE(devices.getMemoryInfo(memory));
    EXPECT_EQ(memory.memory_size_MB_, 9u);

    // The core count is read again at every call until it is known.
    NodeDevicesMetrics metrics(0);
    NodeCPUMetrics usage;
    EXPECT_TRUE(metrics.getCpuMetrics(usage));
    EXPECT_TRUE(usage.usages_.empty());
    setOption(sorv::DEVICE_CPU, "CPU_PRESENT", 0, 3);
    EXPECT_TRUE(metrics.getCpuMetrics(usage));
    EXPECT_EQ(usage.usages_.size(), 2u);
    // Once known it is kept.
    setOption(sorv::DEVICE_CPU, "CPU_PRESENT", 0, 1);
    EXPECT_TRUE(metrics.getCpuMetrics(usage));
    EXPECT_EQ(usage.usages_.size(), 2u);
    setOption(sorv::DEVICE_CPU, "CPU_PRESENT", 0, 3);
    setOption(sorv::DEVICE_CPU, "CPU_MAX_FREQ", 0, 2400499);
    setInts(sorv::DEVICE_CPU, "MEM_INFO", {512 * kMB, 256 * kMB, 384 * kMB});
}

TEST_F(NodeReaders, LoadsVpuLater) {
    loadFake(sorv::DEVICE_VPU_MOVI);
    const auto vpu = sorv::DEVICE_VPU_MOVI;
    setOption(vpu, sorv::OPT_DEVICE_NUM, 0, 3);
    setOption(vpu, sorv::OPT_DEVICE_MEMORY_TOTAL, 0, 512u);
    setString(vpu, sorv::OPT_DEVICE_TAG, 0, "");      // empty: the default tag
    setString(vpu, sorv::OPT_DEVICE_TAG, 1, "vpuB");  // device 2 has none
    setOption(vpu, sorv::OPT_DEVICE_MEMORY_USED, 0, 64u);
    setOption(vpu, sorv::OPT_DEVICE_MEMORY_USED, 1, 600u);  // more than the total
    setOption(vpu, sorv::OPT_DEVICE_THERMALS, 0, 41.5f);
    setOption(vpu, sorv::OPT_DEVICE_THERMALS, 1, 43.0f);

    NodeSystemDevices devices(0);
    NodeMyriadXInfo info{};
    ASSERT_TRUE(devices.getMyridaXInfo(info));
    EXPECT_EQ(info._uiDeviceNum, 3u);
    EXPECT_EQ(info.freq_mhz_, 700u);
    EXPECT_EQ(info.memory_size_MB_, 512u);

    NodeDevicesMetrics metrics(0);
    NodeMyriadXMetrics load;
    ASSERT_TRUE(metrics.getMyriadXMetrics(load));
    ASSERT_EQ(load._devices.size(), 3u);
    EXPECT_EQ(load._devices[0].device_tag_, "myriadX_0");
    EXPECT_EQ(load._devices[1].device_tag_, "vpuB");
    EXPECT_EQ(load._devices[2].device_tag_, "myriadX_2");
    EXPECT_EQ(load._devices[0].avaiable_mem_MB_, 448u);
    EXPECT_EQ(load._devices[1].avaiable_mem_MB_, 0u);  // clamped, not wrapped
    EXPECT_EQ(load._devices[2].avaiable_mem_MB_, 512u);
    EXPECT_FLOAT_EQ(load._devices[0].thermal_, 41.5f);
    EXPECT_FLOAT_EQ(load._devices[1].thermal_, 43.0f);
    EXPECT_FLOAT_EQ(load._devices[2].thermal_, 0.0f);
}

TEST_F(NodeReaders, EachKindIsReadOncePerInterval) {
    using Clock = std::chrono::steady_clock;
    // A read is refused only while less than the interval has passed since
    // the last read that passed. On a machine so loaded that a round took a
    // second, its refusals prove nothing: the round is run again with fresh
    // readers (whose timers are their own).
    bool proven = false;
    for (int round = 0; round < 10 && !proven; ++round) {
        NodeSystemDevices devices(1);
        NodeDevicesMetrics metrics(1);
        NodeCPUInfo cpu{};
        NodeMemoryInfo memory{};
        NodeCPUMetrics usage;
        const auto first = Clock::now();
        ASSERT_TRUE(devices.getCpuInfo(cpu));  // the first read always passes
        const auto passed = Clock::now();      // its timer started before this
        const bool refusedAtOnce = !devices.getCpuInfo(cpu);
        // Other kinds, and the other reader, have timers of their own.
        EXPECT_TRUE(devices.getMemoryInfo(memory));
        EXPECT_TRUE(metrics.getCpuMetrics(usage));
        std::this_thread::sleep_until(first + std::chrono::milliseconds(500));
        const bool refusedLater = !devices.getCpuInfo(cpu);  // a refused read does not move the timer
        if (Clock::now() - first < std::chrono::seconds(1)) {
            EXPECT_TRUE(refusedAtOnce);
            EXPECT_TRUE(refusedLater);
            proven = true;
        }
        std::this_thread::sleep_until(passed + std::chrono::milliseconds(1100));
        const auto second = Clock::now();
        EXPECT_TRUE(devices.getCpuInfo(cpu));
        const bool refusedAgain = !devices.getCpuInfo(cpu);
        if (Clock::now() - second < std::chrono::seconds(1)) EXPECT_TRUE(refusedAgain);
    }
    EXPECT_TRUE(proven) << "no round of reads fell within one second";
}

TEST_F(NodeReaders, ConcurrentReadsAndOneSingletonEach) {
    NodeDevicesMetrics metrics(0);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    std::vector<const void*> system(8), load(8);
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            system[t] = NodeSystemDevices::instance().get();
            load[t] = NodeDevicesMetrics::instance().get();
            for (int i = 0; i < 200; ++i) {
                NodeCPUMetrics cpu;
                NodeMyriadXMetrics vpu;
                if (!metrics.getCpuMetrics(cpu) || cpu.usages_.size() != 2) ++failures;
                if (!metrics.getMyriadXMetrics(vpu) || vpu._devices.size() != 3) ++failures;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(std::set<const void*>(system.begin(), system.end()).size(), 1u);
    EXPECT_EQ(std::set<const void*>(load.begin(), load.end()).size(), 1u);
}

TEST(CheckTimespan, WholeSecondsSinceStart) {
    const auto now = std::chrono::steady_clock::now();
    const struct {
        int agoMs;
        int seconds;
        bool passed;
    } cases[] = {{0, 0, true}, {500, 1, false}, {1200, 1, true}, {1900, 2, false}, {2100, 2, true}};
    for (const auto& c : cases) {
        auto start = now - std::chrono::milliseconds(c.agoMs);
        const auto before = start;
        const bool passed = checkTimespan(start, c.seconds);
        // A stalled test thread may have let the time pass meanwhile.
        if (c.passed || std::chrono::steady_clock::now() - start < std::chrono::seconds(c.seconds))
            EXPECT_EQ(passed, c.passed) << c.agoMs << " ms, " << c.seconds << " s";
        EXPECT_EQ(start, before);
    }
}

}  // namespace
