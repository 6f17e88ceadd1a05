// The manager base and the loader's routing by type or library.
#include <gtest/gtest.h>

#include "log_capture.h"
#include "rm_fixture.h"

using namespace rm_fixture;

// setEnabledMask returns the previous mask. The first call therefore returns ~0ULL, showing that
// every unit starts enabled, and the next call returns the 15 just set.
TEST(ResourceManagerBase, EnabledMaskStartsFull) {
    auto rm = load(sorv::DEVICE_GPU_GENX, 1);
    EXPECT_EQ(rm->setEnabledMask(15), ~0ULL);
    EXPECT_EQ(rm->setEnabledMask(3), 15u);
    std::vector<std::shared_ptr<sorv::DeviceMetricsIF>> metrics;
    // getMetrics returns 1 on each call and appends to the vector instead of clearing it.
    EXPECT_EQ(rm->getMetrics(metrics), 1);
    EXPECT_EQ(rm->getMetrics(metrics), 1);
    EXPECT_EQ(metrics.size(), 2u);  // appended, not replaced
    // Both calls reject a null routine with false.
    EXPECT_FALSE(rm->addRoutine(nullptr));
    EXPECT_FALSE(rm->removeRoutine(nullptr));
}

TEST(ResourceManagerLoader, RoutesByTypeAndLibrary) {
    sorv_test::LogCapture log;
    const std::string zebLib = sorv_test::binPath("libfixture_rm_lib.so");
    // An expected DEVICE_INVALID means the loader returns null. An empty logged string skips the
    // log check. A named manager library overrides the requested type, and a library without
    // LoadResourceManager is refused.
    struct Case {
        sorv::DeviceType type;
        std::string resMgrLib;
        std::string metricLib;
        sorv::DeviceType expected;  // DEVICE_INVALID: no manager
        std::string logged;
    } cases[] = {
        {sorv::DEVICE_CPU, zebLib, fixturePlugin(), sorv::DEVICE_GPU_ZEB, ""},  // a named library wins
        {sorv::DEVICE_GPU_ZEB, "", "", sorv::DEVICE_INVALID, "[sorv][error]Fail to load "},
        {sorv::DEVICE_ALL, "", "", sorv::DEVICE_INVALID, "[sorv][error]Fail to load "},
        {sorv::DEVICE_GPU_ZEB, fixturePlugin(), "", sorv::DEVICE_INVALID,
         "[sorv][error]Fail to find LoadResourceManager in " + fixturePlugin()},
        {sorv::DEVICE_CPU, "", "/nonexistent/libdm.so", sorv::DEVICE_INVALID, ""},
        {sorv::DEVICE_MULTI, "", fixturePlugin(), sorv::DEVICE_MULTI, ""},
    };
    for (const auto& c : cases) {
        log.clear();
        // The arguments are, in order: type, metric library, manager library, monitoring off, and
        // 10.
        sorv::LoadParam p(c.type, c.metricLib, c.resMgrLib, false, 10);
        auto rm = sorv::ResourceManagerIF::LoadResourceManager(&p);
        if (c.expected == sorv::DEVICE_INVALID) {
            EXPECT_EQ(rm, nullptr) << c.type << " " << c.resMgrLib;
        } else {
            ASSERT_NE(rm, nullptr) << c.type << " " << c.resMgrLib;
            EXPECT_EQ(rm->getType(), c.expected);
            // The manager is owned by a shared_ptr, so weak_from_this locks to the same object.
            EXPECT_EQ(rm->weak_from_this().lock(), rm);
        }
        // The log is cleared before each case, so lines[0] is the first message of this load.
        if (!c.logged.empty()) {
            auto lines = stripped(log.lines());
            ASSERT_FALSE(lines.empty());
            EXPECT_EQ(lines[0], c.logged);
        }
    }
    // A null LoadParam yields null and logs its own message.
    EXPECT_EQ(sorv::ResourceManagerIF::LoadResourceManager(nullptr), nullptr);
    EXPECT_TRUE(log.contains("load resource is nullptr"));
}
