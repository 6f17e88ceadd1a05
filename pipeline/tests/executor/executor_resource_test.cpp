// Device resources of an executor: which resource managers a configuration
// loads and gives back, and the particle-swarm scheduler it asks for.
#include <gtest/gtest.h>

#include <set>

#include "DeviceManagerIF.h"
#include "executor_env.h"

using namespace sorv;

namespace {

// Collects the type of every loaded manager that the process-wide device manager reports for
// DEVICE_ALL; the set drops duplicates, so two managers of one type count once, and an empty set
// means none is loaded.
std::set<int> loadedTypes() {
    std::vector<ResourceManagerIF::Ptr> list;
    DeviceManagerIF::GetDeviceManager()->GetAllResourceByType(DEVICE_ALL, list);
    std::set<int> types;
    for (auto& m : list) types.insert(m->getType());
    return types;
}

TEST(ExecutorResources, ConfigurationDecidesWhichManagersAreLoadedAndReleased) {
    const struct {
        const char* text;
        std::set<int> types;
    } cases[] = {
        {"[Demux]\nurl=a.mp4\n", {DEVICE_CPU}},
        {"[Generic]\ntag=1\n", {DEVICE_CPU}},
        {"[System]\ngpu_inference=true\n", {DEVICE_GPU_GENX}},
        {"[System]\ngpu_decode=true\ngpu_monitor_ratio=200000\n", {DEVICE_GPU_GENX}},
        // A GPU encoder alone needs the CPU only.
        {"[Encode]\nurl=o.mp4\nencType=1\n", {}},
        {"[Encode]\nurl=o.mp4\nencType=0\n", {DEVICE_CPU}},
        {"[System]\ncpu_vpp=true\ngpu_vpp=true\n", {DEVICE_CPU, DEVICE_GPU_GENX}},
    };
    // The device manager is shared by the whole process, so each comparison below only holds if
    // nothing was loaded before this test.
    ASSERT_TRUE(loadedTypes().empty());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto cfg = exec_test::stringConfig(c.text);
        auto executor = std::make_shared<Executor>(cfg);
        // The store has to read the configuration first, because loadResource chooses its managers
        // from what the store holds.
        ASSERT_TRUE(executor->store()->load(nullptr));
        executor->loadResource();
        EXPECT_EQ(loadedTypes(), c.types);
        // Releasing must empty the set again, so each case starts from no managers and its
        // expected types are its own.
        executor->UnloadResource();
        EXPECT_TRUE(loadedTypes().empty());
    }
}

TEST(ExecutorResources, ParticleSwarmSchedulerLeavesOutTheSharedDevice) {
    const struct {
        const char* text;
        int devices;
    } cases[] = {
        {"[System]\ncpu_inference=true\ngpu_inference=true\n", 30},
        {"[System]\ngpu_inference=true\nvpu_inference=true\n", 29},
        {"[System]\ncpu_inference=true\n", 31},
        {"[System]\ngpu_inference=true\n", 31},
        {"[System]\nvpu_inference=true\n", 31},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto cfg = exec_test::stringConfig(c.text);
        auto executor = std::make_shared<Executor>(cfg);
        ASSERT_TRUE(executor->store()->load(nullptr));
        EXPECT_EQ(executor->configPSO(), nullptr);  // without the "-r" switch
        // With the store flag set, the same configuration now yields a scheduler whose settings
        // can be read.
        executor->store()->m_bPsoRuntime = true;
        auto scheduler = std::dynamic_pointer_cast<PSOScheduler>(executor->configPSO());
        ASSERT_NE(scheduler, nullptr);
        // The single-device cases expect 31; cpu plus gpu expects 30 and gpu plus vpu expects 29,
        // so the count depends on which devices are combined.
        EXPECT_EQ(static_cast<int>(scheduler->settings().devices), c.devices);
        EXPECT_EQ(scheduler->settings().swarmSize, 5);
        EXPECT_EQ(scheduler->settings().iterations, 10);
        EXPECT_EQ(scheduler->settings().statRatio, 20);
        EXPECT_DOUBLE_EQ(scheduler->settings().threshold, 0.2);
    }
}

}  // namespace
