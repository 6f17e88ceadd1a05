// GenX metrics: the GPU metrics library stand-in, a short-reporting fake of
// it, and the engine counters over the fixture PMU.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "DeviceParam.h"
#include "dm_genx.h"
#include "fixtures.h"
#include "gpu_fixture.h"
#include "log_capture.h"

namespace {

// Fails the test unless the data is exactly one T, then copies that single item.
template <typename T>
T valueOf(const sorv::DeviceOption& o) {
    T v{};
    EXPECT_EQ(o.m_vData.size(), sizeof(T));
    sorv::deviceOptionCopyFromBuf(o.m_vData, 1, v);
    return v;
}

// Builds a GenXMetrics that loads its metrics library from mdLib.
std::unique_ptr<sorv::GenXMetrics> make(const std::string& mdLib) {
    sorv::DeviceParam p;
    return std::make_unique<sorv::GenXMetrics>(p, mdLib.c_str());
}

}  // namespace

// Each Global_ symbol that is answered returns its own width: 4 bytes for INT32, 8 for INT64 and 1
// for INT8. Global_DeviceName, unknown symbols, a bare CTT_USAGE and unprefixed names are refused
// and leave no data.
TEST(GenXMetricsLibrary, GlobalSymbolsByKind) {
    auto m = make(sorv_test::binPath("libmd.so"));
    ASSERT_TRUE(m->hasDevice());
    struct Case {
        const char* name;
        sorv::DeviceOptionDataType type;  // OPT_TYPE_INVALID: not answered
        size_t bytes;
    } cases[] = {
        {"Global_EuCoresTotalCount", sorv::OPT_TYPE_INT32, 4}, {"Global_ApertureSize", sorv::OPT_TYPE_INT64, 8},
        {"Global_PavpDisabled", sorv::OPT_TYPE_INT8, 1},      {"Global_DeviceName", sorv::OPT_TYPE_INVALID, 0},
        {"Global_NoSuchSymbol", sorv::OPT_TYPE_INVALID, 0},    {"CTT_USAGE", sorv::OPT_TYPE_INVALID, 0},
        {"Other", sorv::OPT_TYPE_INVALID, 0},
    };
    for (const auto& c : cases) {
        sorv::DeviceOption o;
        bool ok = m->getOption(c.name, o);
        EXPECT_EQ(ok, c.type != sorv::OPT_TYPE_INVALID) << c.name;
        if (ok) EXPECT_EQ(o.m_eDataType, c.type) << c.name;
        EXPECT_EQ(o.m_vData.size(), c.bytes) << c.name;
    }
    sorv::DeviceOption o;
    ASSERT_TRUE(m->getOption("Global_GpuMaxFrequencyMHz", o));
    EXPECT_EQ(valueOf<int32_t>(o), 1150);
    EXPECT_TRUE(m->supportOption("Global_EuCoresTotalCount"));
    EXPECT_FALSE(m->supportOption("Global_NoSuchSymbol"));
    EXPECT_EQ(m->getType(), sorv::DEVICE_GPU_GENX);
}

TEST(GenXMetricsLibrary, ConcurrentMetricsAverageTheReports) {
    auto m = make(sorv_test::binPath("libmd.so"));
    sorv::DeviceOption o;
    // The simulated stream gives three reports: 35, 37.5 and 40.
    ASSERT_TRUE(m->getOption("Concurrent_OA_RenderBasic_EuActive", o));
    EXPECT_EQ(o.m_eDataType, sorv::OPT_TYPE_FLOAT32);
    // (35 + 37.5 + 40) / 3 = 37.5.
    EXPECT_FLOAT_EQ(valueOf<float>(o), 37.5f);
    EXPECT_TRUE(m->supportOption("Concurrent_OA_ComputeBasic_EuActive"));
    // A name must have the OA group, a known set such as RenderBasic and a known metric. Any other
    // part, or a bare prefix, is refused by both supportOption and getOption.
    for (const char* name : {"Concurrent_OA_RenderBasic_Nope", "Concurrent_XX_RenderBasic_EuActive",
                             "Concurrent_OA_Render_EuActive", "Concurrent_"}) {
        EXPECT_FALSE(m->supportOption(name)) << name;
        EXPECT_FALSE(m->getOption(name, o)) << name;
    }

    // A stream that yields two reports: the average divides by two.
    auto shortMd = make(sorv_test::binPath("libfixture_md_short.so"));
    ASSERT_TRUE(shortMd->getOption("Concurrent_OA_RenderBasic_EuActive", o));
    EXPECT_FLOAT_EQ(valueOf<float>(o), 15.0f);
    ASSERT_TRUE(shortMd->getOption("Concurrent_OA_RenderBasic_GpuTime", o));
    EXPECT_EQ(o.m_eDataType, sorv::OPT_TYPE_INT32);
    // GpuTime is typed INT32 yet read here as uint32, giving 150 from two reports.
    EXPECT_EQ(valueOf<uint32_t>(o), 150u);
    EXPECT_FALSE(shortMd->getOption("Concurrent_OA_RenderBasic_Mystery", o));
}

// The warning names libmd.so even though a different path was passed. Global_ and Concurrent_
// queries stop working, but the CTT_ engine counters stay supported.
TEST(GenXMetricsLibrary, WithoutTheLibraryOnlyEngineCountersRemain) {
    sorv_test::LogCapture log;
    auto m = make("libno_such_metrics_library.so");
    EXPECT_FALSE(m->hasDevice());
    EXPECT_TRUE(log.contains("[sorv][warning]Fail to open libmd.so!"));
    sorv::DeviceOption o;
    EXPECT_FALSE(m->getOption("Global_EuCoresTotalCount", o));
    EXPECT_FALSE(m->supportOption("Concurrent_OA_RenderBasic_EuActive"));
    EXPECT_TRUE(m->supportOption("CTT_USAGE_TOTAL"));
}

// The counters take their baseline when the object is built, so the first query already measures
// 500,000,000 ns of 1,000,000,000, which is 50 %.
TEST(GenXMetricsCounters, EngineCountersOverTheFixturePmu) {
    gpu_fixture::GpuTree t;
    t.withPmu();
    gpu_fixture::pmu().missing = {0x2010};  // no second video engine
    auto m = make("libno_such_metrics_library.so");
    EXPECT_TRUE(m->supportOption("CTT_USAGE_RENDER"));
    EXPECT_FALSE(m->supportOption("CTT_USAGE_VIDEO2"));
    gpu_fixture::pmu().time += 1'000'000'000;
    gpu_fixture::pmu().value[0x0] += 500'000'000;
    sorv::DeviceOption o;
    ASSERT_TRUE(m->getOption("CTT_USAGE_RENDER", o));
    EXPECT_EQ(o.m_eDataType, sorv::OPT_TYPE_FLOAT32);
    EXPECT_FLOAT_EQ(valueOf<float>(o), 50.0f);
    EXPECT_FALSE(m->getOption("CTT_USAGE_VIDEO2", o));
    EXPECT_TRUE(o.m_vData.empty());

    // Only the 0x2000 counter moves by 100,000,000 ns in one second, so index 1 reads 10 % and the
    // render entry falls back to 0.
    gpu_fixture::pmu().time += 1'000'000'000;
    gpu_fixture::pmu().value[0x2000] += 100'000'000;
    ASSERT_TRUE(m->getOption("CTT_USAGE_TOTAL", o));
    EXPECT_EQ(o.m_eDataType, sorv::OPT_TYPE_ARRAY_FLOAT32);
    std::vector<float> all;
    sorv::deviceOptionCopyFromBuf(o.m_vData, 6, all);
    EXPECT_EQ(all, (std::vector<float>{0.0f, 10.0f, 0.0f, 0.0f, 0.0f, 0.0f}));
}

// When the counters fail to start, the error is logged with the code from Init, yet the metrics
// library keeps answering Global_ queries.
TEST(GenXMetricsCounters, OnThisHostTheCountersReportTheirError) {
    ctt::resetHooks();
    struct stat st;
    if (stat("/sys/class/drm/card0", &st) == 0) GTEST_SKIP() << "this host has a DRM card";
    sorv_test::LogCapture log;
    auto m = make(sorv_test::binPath("libmd.so"));
    const int code = getuid() == 0 ? CTT_ERR_NO_GPU : CTT_ERR_NEED_ROOT;
    EXPECT_TRUE(log.contains("[sorv][error]Failed to initialize metrics monitor, error code " + std::to_string(code)));
    sorv::DeviceOption o;
    EXPECT_FALSE(m->getOption("CTT_USAGE_TOTAL", o));
    EXPECT_TRUE(m->getOption("Global_EuCoresTotalCount", o));  // the library still answers
}
