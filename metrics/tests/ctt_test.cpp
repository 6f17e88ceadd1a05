// GPU engine counters over a fixture tree and a scripted PMU.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "gpu_fixture.h"

using gpu_fixture::GpuTree;
using gpu_fixture::pmu;

// Cards are checked in order. card0 is skipped for its class and card1 for its vendor, so card2 is
// found and recorded in ctt::CARD and ctt::CARD_N.
TEST(GpuDiscovery, FindsTheFirstI915DisplayCard) {
    GpuTree t;
    t.card(0, "0x010000\n", "0x8086\n");  // not a display controller
    t.card(1, "0x030000\n", "0x1002\n");  // another vendor: no i915 GPU
    t.card(2, "0x030000\n", "0x8086\n");
    ASSERT_EQ(ctt::discover_path_to_gpu(), 0);
    EXPECT_STREQ(ctt::CARD, "card2");
    EXPECT_STREQ(ctt::CARD_N, "2");

    GpuTree none;
    none.card(0, "0x030000\n", "0x1002\n");
    EXPECT_EQ(ctt::discover_path_to_gpu(), CTT_ERR_NO_GPU);
}

// Init opens six counters in this order. The first is opened with group -1, making it the leader,
// and each later one is opened with the leader's descriptor.
TEST(GpuPmu, MeasuresBusySharesAndFrequencyBetweenReads) {
    GpuTree t;
    t.withPmu();
    ASSERT_EQ(CTTMetrics_Init(), 0);
    EXPECT_EQ(CTTMetrics_Init(), CTT_ERR_ALREADY_INITIALIZED);
    ASSERT_EQ(pmu().opened, (std::vector<uint32_t>{0x0, 0x2000, 0x2010, 0x1000, 0x3000, 0x100000}));
    EXPECT_EQ(pmu().groupFds[0], -1);
    for (size_t i = 1; i < pmu().groupFds.size(); ++i) EXPECT_EQ(pmu().groupFds[i], pmu().fds[0]);

    int n = 0;
    ASSERT_EQ(CTTMetrics_GetMetricCount(&n), 0);
    EXPECT_EQ(n, 6);
    cttMetric ids[6];
    ASSERT_EQ(CTTMetrics_GetMetricInfo(6, ids), 0);
    // Metric ids are listed in the order their counters were opened, not in numeric order.
    EXPECT_EQ(std::vector<cttMetric>(ids, ids + 6), (std::vector<cttMetric>{0, 2, 1, 4, 3, 5}));

    const cttMetric want[3] = {CTT_USAGE_RENDER, CTT_AVG_GT_FREQ, 7};
    // The unknown id 7 makes Subscribe report a partial result, yet the GetValue calls below still
    // succeed for all three slots, with 0 in the third.
    EXPECT_EQ(CTTMetrics_Subscribe(3, want), CTT_ERR_NOT_ALL_SUBSCRIBED);
    float v[3];
    pmu().time = 1'000'000'000;
    // The first read only records the time and counter values; later reads report changes since
    // the previous read.
    ASSERT_EQ(CTTMetrics_GetValue(3, v), 0);
    pmu().time = 2'000'000'000;
    pmu().value[0x0] = 250'000'000;  // busy a quarter of the second
    pmu().value[0x100000] = 800;     // 800 cycles of 1 MHz in one second
    ASSERT_EQ(CTTMetrics_GetValue(3, v), 0);
    // 250,000,000 busy ns over 1,000,000,000 elapsed ns gives 25 %.
    EXPECT_FLOAT_EQ(v[0], 25.0f);
    EXPECT_FLOAT_EQ(v[1], 800.0f);
    EXPECT_EQ(v[2], 0.0f);
    // No time between two reads gives 0, not a division by zero.
    ASSERT_EQ(CTTMetrics_GetValue(3, v), 0);
    EXPECT_EQ(v[0], 0.0f);
    EXPECT_EQ(v[1], 0.0f);

    // The descriptors are copied before Close so that each can be checked afterwards; fcntl
    // returning -1 means it was closed.
    std::vector<int> fds = pmu().fds;
    CTTMetrics_Close();
    for (int fd : fds) EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "descriptor " << fd << " left open";
    EXPECT_EQ(CTTMetrics_GetValue(3, v), CTT_ERR_NOT_INITIALIZED);
}

// Because the braced list evaluates its initializers left to right, these calls run in the order
// written. The accepted sample period is 10..1000, the sample count must be at least 1, a count
// above the 5 available metrics is out of range, and subscribing to zero ids succeeds.
TEST(GpuPmu, ArgumentChecks) {
    GpuTree t;
    t.withPmu();
    pmu().missing = {0x2010};  // no second video engine
    ASSERT_EQ(CTTMetrics_Init(), 0);
    int n = 0;
    ASSERT_EQ(CTTMetrics_GetMetricCount(&n), 0);
    EXPECT_EQ(n, 5);
    float v[6];
    cttMetric ids[6];
    struct Case {
        int rc;
        int expected;
    } cases[] = {
        {CTTMetrics_SetSamplePeriod(9), CTT_ERR_OUT_OF_RANGE},   {CTTMetrics_SetSamplePeriod(1001), CTT_ERR_OUT_OF_RANGE},
        {CTTMetrics_SetSamplePeriod(10), 0},                     {CTTMetrics_SetSampleCount(0), CTT_ERR_OUT_OF_RANGE},
        {CTTMetrics_SetSampleCount(1000), 0},                    {CTTMetrics_GetMetricCount(nullptr), CTT_ERR_NULL_PTR},
        {CTTMetrics_GetMetricInfo(6, ids), CTT_ERR_OUT_OF_RANGE}, {CTTMetrics_GetValue(6, v), CTT_ERR_OUT_OF_RANGE},
        {CTTMetrics_GetValue(1, nullptr), CTT_ERR_NULL_PTR},     {CTTMetrics_Subscribe(0, ids), 0},
    };
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) EXPECT_EQ(cases[i].rc, cases[i].expected) << i;
}

// Without the PMU type file, Init falls back to the ring-statistics collector. The line that is
// not a ring line is ignored, and the frequency metric is read from gt_act_freq_mhz.
TEST(GpuCustom, SamplesRingStatisticsAsSuperUser) {
    GpuTree t;  // no PMU type file: the PMU collector cannot start
    t.write("/sys/kernel/debug/dri/0/i915_ringstats",
            "render ring: 1 2 3 4 5 6\nbsd ring: 1 2 3 3 5 6\nsomething else: 1\nblitter ring: 1 2 3 4 -1 6\n");
    t.write("/sys/class/drm/card0/gt_act_freq_mhz", "750\n");
    ASSERT_EQ(CTTMetrics_Init(), 0);
    int n = 0;
    ASSERT_EQ(CTTMetrics_GetMetricCount(&n), 0);
    ASSERT_EQ(n, 4);
    cttMetric ids[4];
    ASSERT_EQ(CTTMetrics_GetMetricInfo(4, ids), 0);
    EXPECT_EQ(std::vector<cttMetric>(ids, ids + 4), (std::vector<cttMetric>{0, 1, 2, 5}));
    ASSERT_EQ(CTTMetrics_SetSamplePeriod(10), 0);
    ASSERT_EQ(CTTMetrics_SetSampleCount(2), 0);
    ASSERT_EQ(CTTMetrics_Subscribe(4, ids), 0);
    float v[4];
    ASSERT_EQ(CTTMetrics_GetValue(4, v), 0);
    EXPECT_EQ(v[0], 100.0f);  // counters 3 and 4 differ: busy
    EXPECT_EQ(v[1], 0.0f);    // equal: idle
    EXPECT_EQ(v[2], 0.0f);    // fifth counter -1: idle
    EXPECT_EQ(v[3], 750.0f);

    // A ring line with five counters instead of six is refused at read time, not only at Init.
    t.write("/sys/kernel/debug/dri/0/i915_ringstats", "render ring: 1 2 3 4 5\n");
    EXPECT_EQ(CTTMetrics_GetValue(4, v), CTT_ERR_BAD_FILE_FORMAT);
}

// After each failure the library stays uninitialized, so GetValue returns CTT_ERR_NOT_INITIALIZED.
TEST(GpuCustom, InitFailures) {
    struct Case {
        const char* name;
        std::string stats;  // "" = no file
        bool root;
        int expected;
    };
    std::string many;
    // 65 known engine lines are one more than the table accepts.
    for (int i = 0; i < 65; ++i) many += "render ring: 1 2 3 4 5 6\n";
    const Case cases[] = {
        {"not the super-user", "render ring: 1 2 3 4 5 6\n", false, CTT_ERR_NEED_ROOT},
        {"no statistics file", "", true, CTT_ERR_FILE_IO},
        {"known engine without value", "render ring\n", true, CTT_ERR_BAD_FILE_FORMAT},
        {"more engine lines than entries", many, true, CTT_ERR_OUT_OF_RANGE},
    };
    for (const auto& c : cases) {
        GpuTree t;
        // GpuTree installs a super-user uid by default, so only this case swaps in the ordinary
        // uid 1000.
        if (!c.root) ctt::hooks().getuid = gpu_fixture::userUid;
        if (!c.stats.empty()) t.write("/sys/kernel/debug/dri/0/i915_ringstats", c.stats);
        EXPECT_EQ(CTTMetrics_Init(), c.expected) << c.name;
        float v[1];
        EXPECT_EQ(CTTMetrics_GetValue(0, v), CTT_ERR_NOT_INITIALIZED) << c.name;
    }
}

TEST(GpuHost, ReportsTheDocumentedCodeWithoutAnI915Gpu) {
    // Restores the real files and system calls that GpuTree would have replaced.
    ctt::resetHooks();
    struct stat st;
    if (stat("/sys/class/drm/card0", &st) == 0) GTEST_SKIP() << "this host has a DRM card";
    // The PMU finds no GPU; the debugfs collector needs the super-user first.
    EXPECT_EQ(CTTMetrics_Init(), getuid() == 0 ? CTT_ERR_NO_GPU : CTT_ERR_NEED_ROOT);
    int n = 0;
    EXPECT_EQ(CTTMetrics_GetMetricCount(&n), CTT_ERR_NOT_INITIALIZED);
}
