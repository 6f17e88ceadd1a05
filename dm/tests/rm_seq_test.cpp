// The GenX and multi-device managers: consecutive handles, cached GPU values.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "genx/rm_genx.h"
#include "log_capture.h"
#include "multi-d/rm_multid.h"
#include "rm_fixture.h"

using namespace rm_fixture;

TEST(SeqHandleManagers, HandOutConsecutiveNumbers) {
    for (auto type : {sorv::DEVICE_GPU_GENX, sorv::DEVICE_MULTI}) {
        auto rm = load(type, 1);
        ASSERT_NE(rm, nullptr);
        EXPECT_EQ(rm->getType(), type);
        // Numbering starts at 1. A passed-in handle such as 7 is returned as is and doesn't
        // advance the counter, so the next new handle is 3.
        EXPECT_EQ(value(rm->requestResource(1, nullptr, 0)), 1);
        EXPECT_EQ(value(rm->requestResource(1, nullptr, 0)), 2);
        EXPECT_EQ(value(rm->requestResource(1, handle(7), 0)), 7);
        EXPECT_EQ(value(rm->requestResource(1, nullptr, 0)), 3);
        // The four requests of payload 1, including the one with handle 7, add up to a current
        // payload of 4.
        EXPECT_EQ(rm->getCurPayload(0), 4);
        // Counter index 16 is refused and leaves the current payload at 4.
        EXPECT_EQ(rm->requestResource(1, nullptr, 16), nullptr);
        EXPECT_EQ(rm->getCurPayload(0), 4);
        rm->releaseResource(handle(1), 1, 0);
        EXPECT_EQ(rm->getCurPayload(0), 3);
        // Release lowers the current payload to 3, while the accumulated total stays at 4.
        EXPECT_EQ(rm->getAccPayload(0), 4);

        auto a = std::make_shared<int>(1);
        // The aliasing constructor shares ownership with the int while pointing at it as a
        // ResourceContext.
        auto ctx1 = std::shared_ptr<sorv::ResourceContext>(a, reinterpret_cast<sorv::ResourceContext*>(a.get()));
        auto b = std::make_shared<int>(2);
        auto ctx2 = std::shared_ptr<sorv::ResourceContext>(b, reinterpret_cast<sorv::ResourceContext*>(b.get()));
        rm->storeContext(ctx1, handle(2));
        rm->storeContext(ctx2, handle(2));
        EXPECT_EQ(rm->getContext(handle(2)), ctx2);
        // Handle 9 never had a context stored, so the lookup returns null.
        EXPECT_EQ(rm->getContext(handle(9)), nullptr);
        std::vector<sorv::DeviceOption> any(1);
        // Both managers accept any set of needs, even one holding a default option.
        EXPECT_TRUE(rm->supportResource(any));
    }
}

TEST(SeqHandleManagers, OutstandingCountAndNullHandles) {
    sorv_test::LogCapture log;
    auto rm = load(sorv::DEVICE_GPU_GENX, 1);
    rm->requestResource(5, nullptr, 0);
    rm->requestResource(5, nullptr, 0);
    // Two requests minus one release leave an outstanding count of 1, which the description shows.
    rm->releaseResource(handle(42), 5, 0);  // also for a handle never given out
    std::string text;
    rm->getPerfDescription(text);
    EXPECT_EQ(text, "GenX[1]  1");
    rm->releaseResource(nullptr, 5, 0);
    // The null release changed nothing: two requests of 5 minus one release of 5 is still 5.
    EXPECT_EQ(rm->getCurPayload(0), 5);
    // The null release is the only logged line.
    EXPECT_EQ(stripped(log.lines()), std::vector<std::string>{"[sorv][error]resource handle is nullptr"});

    auto multi = load(sorv::DEVICE_MULTI, 1);
    multi->requestResource(5, nullptr, 0);
    text.clear();
    multi->getPerfDescription(text);
    // The multi-device manager appends nothing to the description.
    EXPECT_EQ(text, "");
}

TEST(GenXResMgr, CachesSampledValues) {
    auto rm = load(sorv::DEVICE_GPU_GENX, 1);
    auto genx = std::dynamic_pointer_cast<sorv::GenXResMgr>(rm);
    ASSERT_NE(genx, nullptr);
    sorv::DeviceOption o;
    // The render usage is answered only for index 0, as one four-byte float.
    EXPECT_FALSE(rm->getOption("CTT_USAGE_RENDER", 1, o));
    ASSERT_TRUE(rm->getOption("CTT_USAGE_RENDER", 0, o));
    EXPECT_EQ(o.m_eDataType, sorv::OPT_TYPE_FLOAT32);
    EXPECT_EQ(o.m_vData.size(), 4u);
    // Names the manager does not cache are not answered.
    for (const char* name : {"Global_SliceMask", "CTT_USAGE_TOTAL", "Nothing"}) {
        sorv::DeviceOption untouched;
        EXPECT_FALSE(rm->getOption(name, 0, untouched)) << name;
        EXPECT_EQ(untouched.m_eDataType, sorv::OPT_TYPE_INVALID);
    }
    // Loaded without monitoring: the GPU properties stay 0.
    ASSERT_TRUE(rm->getOption("Global_EuCoresTotalCount", 0, o));
    // Without monitoring, the EU count remains 0.
    EXPECT_EQ(valueOf<int32_t>(o), 0);

    // A five-item CTT_USAGE_TOTAL is dropped, and so is an EuActive value given as INT32 instead
    // of FLOAT32. Both reads below stay 0.
    genx->updateOption({floatOption("CTT_USAGE_TOTAL", sorv::OPT_TYPE_ARRAY_FLOAT32, {1, 2, 3, 4, 5}),
                        int32Option("Concurrent_OA_RenderBasic_EuActive", sorv::OPT_TYPE_INT32, {7})});
    ASSERT_TRUE(rm->getOption("CTT_USAGE_VIDEO", 0, o));
    EXPECT_EQ(valueOf<float>(o), 0.0f);
    ASSERT_TRUE(rm->getOption("Concurrent_OA_RenderBasic_EuActive", 0, o));
    EXPECT_EQ(valueOf<float>(o), 0.0f);

    // A six-item array is accepted: CTT_USAGE_VIDEO reads item 1 (2.0) and CTT_AVG_GT_FREQ reads
    // item 5 (6.0).
    genx->updateOption({floatOption("CTT_USAGE_TOTAL", sorv::OPT_TYPE_ARRAY_FLOAT32, {1, 2, 3, 4, 5, 6}),
                        floatOption("Concurrent_OA_RenderBasic_EuActive", sorv::OPT_TYPE_FLOAT32, {42.5f}),
                        int32Option("Global_GpuMaxFrequencyMHz", sorv::OPT_TYPE_INT32, {1300})});
    ASSERT_TRUE(rm->getOption("CTT_USAGE_VIDEO", 0, o));
    EXPECT_EQ(valueOf<float>(o), 2.0f);
    // The index is ignored for CTT_AVG_GT_FREQ, so even -3 is answered.
    ASSERT_TRUE(rm->getOption("CTT_AVG_GT_FREQ", -3, o));
    EXPECT_EQ(valueOf<float>(o), 6.0f);
    ASSERT_TRUE(rm->getOption("Concurrent_OA_RenderBasic_EuActive", 0, o));
    EXPECT_EQ(valueOf<float>(o), 42.5f);
    ASSERT_TRUE(rm->getOption("Global_GpuMaxFrequencyMHz", 0, o));
    EXPECT_EQ(valueOf<int32_t>(o), 1300);
}

TEST(GenXResMgr, MonitoredLoadReadsTheGpuProperties) {
    // With monitoring on, the load reads the fixture's GPU properties: 24 EU cores and 1100 MHz.
    auto rm = load(sorv::DEVICE_GPU_GENX, 1, true);
    sorv::DeviceOption o;
    ASSERT_TRUE(rm->getOption("Global_EuCoresTotalCount", 0, o));
    EXPECT_EQ(valueOf<int32_t>(o), 24);
    ASSERT_TRUE(rm->getOption("Global_GpuMaxFrequencyMHz", 0, o));
    EXPECT_EQ(valueOf<int32_t>(o), 1100);
}

TEST(MultiDResMgr, StoresTheAffinityMaskAndCachesNothing) {
    auto rm = load(sorv::DEVICE_MULTI, 1, false, {{"CPUAffinity", "0110"}});
    // "0110" clears bits 1 and 2 of the full mask. setEnabledMask(0) returns that stored mask.
    EXPECT_EQ(rm->setEnabledMask(0), ~0ULL & ~(1ULL << 1) & ~(1ULL << 2));
    auto plain = load(sorv::DEVICE_MULTI, 1);
    // Without CPUAffinity, the mask starts full and then returns the 15 that was set.
    EXPECT_EQ(plain->setEnabledMask(15), ~0ULL);
    EXPECT_EQ(plain->setEnabledMask(0), 15u);
    sorv::DeviceOption o;
    // The multi-device manager answers no GenX names at any index.
    for (int index : {0, 5}) EXPECT_FALSE(rm->getOption("CTT_USAGE_RENDER", index, o));
}

TEST(GenXResMgr, CachedValuesAreReadWhileTheMonitorWritesThem) {
    auto rm = load(sorv::DEVICE_GPU_GENX, 1);
    auto genx = std::dynamic_pointer_cast<sorv::GenXResMgr>(rm);
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int i = 0; i < 2000; ++i) {
            // The writer alternates between 10 and 20, so any other value read would mean a mix of
            // two writes.
            float v = static_cast<float>(i % 2 ? 10 : 20);
            genx->updateOption({floatOption("CTT_USAGE_TOTAL", sorv::OPT_TYPE_ARRAY_FLOAT32, {v, v, v, v, v, v}),
                                int32Option("Global_EuCoresTotalCount", sorv::OPT_TYPE_INT32, {i % 2 ? 24 : 48})});
        }
        done = true;
    });
    while (!done) {
        sorv::DeviceOption o;
        ASSERT_TRUE(rm->getOption("CTT_USAGE_RENDER", 0, o));
        float v = valueOf<float>(o);
        // 0.0 can be read before the writer's first update lands.
        EXPECT_TRUE(v == 0.0f || v == 10.0f || v == 20.0f) << v;  // never a torn value
        ASSERT_TRUE(rm->getOption("Global_EuCoresTotalCount", 0, o));
    }
    writer.join();
}
