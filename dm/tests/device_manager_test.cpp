// The device manager: reference counts, type masks, configuration merging,
// monitor lifetime; and the real plug-ins on this host.
#include <gtest/gtest.h>
#include <sys/sysinfo.h>

#include <chrono>
#include <functional>
#include <thread>

#include "DeviceManager.h"
#include "rm_fixture.h"

using namespace rm_fixture;
using Managers = std::vector<sorv::ResourceManagerIF::Ptr>;

namespace {

// A request for the fixture plug-in at the given type, with a monitor interval of 5.
sorv::LoadParam fixtureRequest(sorv::DeviceType type, bool monitor = false) {
    sorv::LoadParam p(type, fixturePlugin(), "", monitor, 5);
    return p;
}

// Polls `done` for up to 20 s (no timing is asserted).
bool eventually(const std::function<bool()>& done) {
    for (int i = 0; i < 2000; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Returns -1 when the manager refuses the option, otherwise the int32 stored in it.
int32_t cached(const sorv::ResourceManagerIF::Ptr& rm, const char* name, int index = 0) {
    sorv::DeviceOption o;
    if (!rm->getOption(name, index, o)) return -1;
    return valueOf<int32_t>(o);
}

}  // namespace

// One manager per type: a second identical load adds a reference instead of a second manager, and
// each unload drops one. After the last unload the lookup fails, and a surplus unload leaves the
// caller's list intact.
TEST(DeviceManager, CountsReferencesPerManager) {
    sorv::DeviceManager dm;
    auto req = fixtureRequest(sorv::DEVICE_CPU);
    dm.LoadResource(&req);
    dm.LoadResource(&req);
    Managers cpu;
    ASSERT_TRUE(dm.GetAllResourceByType(sorv::DEVICE_CPU, cpu));
    ASSERT_EQ(cpu.size(), 1u);
    EXPECT_EQ(dm.refCount(cpu[0]), 2);
    dm.UnloadResource(cpu);
    EXPECT_EQ(dm.refCount(cpu[0]), 1);
    dm.UnloadResource(cpu);
    Managers none;
    EXPECT_FALSE(dm.GetAllResourceByType(sorv::DEVICE_CPU, none));
    EXPECT_TRUE(none.empty());
    dm.UnloadResource(cpu);  // surplus: nothing happens
    EXPECT_EQ(cpu.size(), 1u);

    // A request that cannot be loaded leaves the manager as it was.
    sorv::LoadParam broken(sorv::DEVICE_GPU_GENX, "/nonexistent/libdm.so", "", false, 5);
    dm.LoadResource(&broken);
    EXPECT_TRUE(dm.GetAllResourceByType(sorv::DEVICE_INVALID, none));
}

// The lookup appends every loaded manager matching the mask, in load order, and returns true only
// when each requested type was found. So DEVICE_INVALID succeeds with nothing, and DEVICE_ALL
// fails here while still giving both managers.
TEST(DeviceManager, LooksManagersUpByMask) {
    sorv::DeviceManager dm;
    Managers out;
    EXPECT_TRUE(dm.GetAllResourceByType(sorv::DEVICE_INVALID, out));
    EXPECT_FALSE(dm.GetAllResourceByType(sorv::DEVICE_CPU, out));
    auto cpu = fixtureRequest(sorv::DEVICE_CPU);
    dm.LoadResource(&cpu);
    out.clear();
    EXPECT_FALSE(dm.GetAllResourceByType(static_cast<sorv::DeviceType>(sorv::DEVICE_CPU | sorv::DEVICE_GPU_GENX), out));
    ASSERT_EQ(out.size(), 1u);
    auto gpu = fixtureRequest(sorv::DEVICE_GPU_GENX);
    dm.LoadResource(&gpu);
    out.clear();
    EXPECT_TRUE(dm.GetAllResourceByType(static_cast<sorv::DeviceType>(sorv::DEVICE_CPU | sorv::DEVICE_GPU_GENX), out));
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0]->getType(), sorv::DEVICE_CPU);  // load order
    EXPECT_EQ(out[1]->getType(), sorv::DEVICE_GPU_GENX);
    out.clear();
    EXPECT_TRUE(dm.GetAllResourceByType(sorv::DEVICE_INVALID, out));
    EXPECT_TRUE(out.empty());
    EXPECT_FALSE(dm.GetAllResourceByType(sorv::DEVICE_ALL, out));
    EXPECT_EQ(out.size(), 2u);
}

TEST(DeviceManager, MergesItsConfigurationUnderTheRequests) {
    sorv::DeviceManager dm;
    // The device manager's entries are copied into requests that lack them, while a request's own
    // value wins; "0011" disables CPUs 2 and 3 of the four fixture CPUs.
    dm.SetConfig({{"CPUAffinity", "0011"}, {"Other", "x"}});
    auto plain = fixtureRequest(sorv::DEVICE_CPU);
    dm.LoadResource(&plain);
    EXPECT_EQ(plain.m_mConfig["CPUAffinity"], "0011");
    EXPECT_EQ(plain.m_mConfig["Other"], "x");
    Managers cpu;
    ASSERT_TRUE(dm.GetAllResourceByType(sorv::DEVICE_CPU, cpu));
    // Four fixture CPUs with CPUs 2 and 3 disabled.
    EXPECT_EQ(value(cpu[0]->requestResource(1, nullptr, 0)), 1);
    EXPECT_EQ(value(cpu[0]->requestResource(1, nullptr, 0)), 2);
    EXPECT_EQ(value(cpu[0]->requestResource(1, nullptr, 0)), packed(0, 1, 0));

    auto own = fixtureRequest(sorv::DEVICE_MULTI);
    own.m_mConfig["CPUAffinity"] = "1";
    dm.LoadResource(&own);
    EXPECT_EQ(own.m_mConfig["CPUAffinity"], "1");
    Managers multi;
    ASSERT_TRUE(dm.GetAllResourceByType(sorv::DEVICE_MULTI, multi));
    // Setting a mask returns the previous one, and "1" cleared only bit 0.
    EXPECT_EQ(multi[0]->setEnabledMask(0), ~1ULL);
}

// A null request loads only the default types not yet present: the GenX manager already loaded
// keeps its single reference, and a second null load adds none to CPU.
TEST(DeviceManager, NullLoadAddsMissingDefaultTypesOnly) {
    sorv::DeviceManager dm;
    auto gpu = fixtureRequest(sorv::DEVICE_GPU_GENX);
    dm.LoadResource(&gpu);
    Managers before;
    ASSERT_TRUE(dm.GetAllResourceByType(sorv::DEVICE_GPU_GENX, before));
    dm.LoadResource(nullptr);
    Managers cpu, after;
    EXPECT_TRUE(dm.GetAllResourceByType(sorv::DEVICE_CPU, cpu));  // the default CPU plug-in
    ASSERT_TRUE(dm.GetAllResourceByType(sorv::DEVICE_GPU_GENX, after));
    EXPECT_EQ(after[0], before[0]);
    EXPECT_EQ(dm.refCount(after[0]), 1);
    dm.LoadResource(nullptr);
    EXPECT_EQ(dm.refCount(cpu[0]), 1);
}

TEST(DeviceManager, FinalUnloadStopsTheMonitorAndReleasesTheManager) {
    sorv::DeviceManager dm;
    for (auto type : {sorv::DEVICE_CPU, sorv::DEVICE_GPU_GENX, sorv::DEVICE_MULTI, sorv::DEVICE_VPU_MOVI}) {
        std::weak_ptr<sorv::ResourceManagerIF> weakMgr;
        std::weak_ptr<sorv::DeviceMetricsIF> weakMetrics;
        {
            auto req = fixtureRequest(type, true);
            dm.LoadResource(&req);
            Managers found;
            ASSERT_TRUE(dm.GetAllResourceByType(type, found)) << type;
            std::vector<std::shared_ptr<sorv::DeviceMetricsIF>> metrics;
            ASSERT_EQ(found[0]->getMetrics(metrics), 1);
            weakMgr = found[0];
            weakMetrics = metrics[0];
            dm.UnloadResource(found);
        }
        // Neither the manager nor (through its monitor) the metrics object lives on.
        EXPECT_TRUE(weakMgr.expired()) << type;
        EXPECT_TRUE(weakMetrics.expired()) << type;
        auto again = fixtureRequest(type, true);
        dm.LoadResource(&again);
        Managers reloaded;
        ASSERT_TRUE(dm.GetAllResourceByType(type, reloaded));
        dm.UnloadResource(reloaded);
    }
}

TEST(DeviceManagerHost, CpuManagerReportsThisHost) {
    sorv::DeviceManager dm;
    // Empty library names select the real CPU plug-in; the second, unmonitored load only adds a
    // reference.
    sorv::LoadParam first(sorv::DEVICE_CPU, "", "", true, 10);
    dm.LoadResource(&first);
    sorv::LoadParam second(sorv::DEVICE_CPU, "", "", false, 10);
    dm.LoadResource(&second);  // adds a reference; the monitor keeps running
    Managers cpu;
    ASSERT_TRUE(dm.GetAllResourceByType(sorv::DEVICE_CPU, cpu));
    EXPECT_EQ(cached(cpu[0], "CPU_PRESENT"), get_nprocs_conf());
    ASSERT_TRUE(eventually([&] { return cached(cpu[0], "MEM_INFO") > 0; }));
    struct sysinfo si;
    ASSERT_EQ(sysinfo(&si), 0);
    // totalram × mem_unit gives bytes, so dividing by 1024 gives KiB, compared within 1024 KiB.
    EXPECT_NEAR(cached(cpu[0], "MEM_INFO"), static_cast<double>(si.totalram) * si.mem_unit / 1024, 1024.0);
    for (int i = 0; i < get_nprocs_conf(); ++i) {
        EXPECT_GE(cached(cpu[0], "CPU_USAGE", i), 0);
        EXPECT_LE(cached(cpu[0], "CPU_USAGE", i), 100);
    }
}

TEST(DeviceManagerHost, MonitoredManagersAnswerMeasuredFiguresAsSoonAsLoaded) {
    // A read right after the load races with the monitor thread's first
    // pass; it must never see the zeros of a cache not yet filled. Loaded
    // anew a few times to give that race its chances.
    for (int round = 0; round < 5; ++round) {
        sorv::DeviceManager dm;
        // With 1000 ms between passes, a positive value right after loading relies on the first
        // sample startMonitor takes synchronously, not on the thread's first pass.
        sorv::LoadParam cpuReq(sorv::DEVICE_CPU, "", "", true, 1000);
        dm.LoadResource(&cpuReq);
        sorv::LoadParam gpuReq(sorv::DEVICE_GPU_GENX, "", "", true, 1000);
        dm.LoadResource(&gpuReq);
        Managers cpu, gpu;
        ASSERT_TRUE(dm.GetAllResourceByType(sorv::DEVICE_CPU, cpu));
        ASSERT_TRUE(dm.GetAllResourceByType(sorv::DEVICE_GPU_GENX, gpu));
        EXPECT_GT(cached(cpu[0], "MEM_INFO"), 0) << round;
        sorv::DeviceOption o;
        ASSERT_TRUE(gpu[0]->getOption("Concurrent_OA_RenderBasic_EuActive", 0, o));
        EXPECT_GT(valueOf<float>(o), 0.0f) << round;
    }
}

TEST(DeviceManagerHost, GenXManagerReportsTheSimulatedGpu) {
    sorv::DeviceManager dm;
    sorv::LoadParam req(sorv::DEVICE_GPU_GENX, "", "", true, 20);
    dm.LoadResource(&req);
    Managers gpu;
    ASSERT_TRUE(dm.GetAllResourceByType(sorv::DEVICE_GPU_GENX, gpu));
    // Fixed figures of the simulated GPU, 24 EUs and 1150 MHz, are readable at once; EU activity
    // above 30 is only polled for.
    EXPECT_EQ(cached(gpu[0], "Global_EuCoresTotalCount"), 24);
    EXPECT_EQ(cached(gpu[0], "Global_GpuMaxFrequencyMHz"), 1150);
    ASSERT_TRUE(eventually([&] {
        sorv::DeviceOption o;
        return gpu[0]->getOption("Concurrent_OA_RenderBasic_EuActive", 0, o) && valueOf<float>(o) > 30.0f;
    }));
}
