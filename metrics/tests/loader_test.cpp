// The device-metrics plug-in loader, against fixture plug-ins.
#include <gtest/gtest.h>

#include <set>

#include "DeviceMetricsIF.h"
#include "fixtures.h"
#include "log_capture.h"

namespace {

using Objects = std::vector<std::shared_ptr<sorv::DeviceMetricsIF>>;

// lib("x") resolves to binPath("libx.so").
std::string lib(const char* name) { return sorv_test::binPath(std::string("lib") + name + ".so"); }

// Returns how many objects were appended to out.
int load(Objects& out, const std::vector<std::string>& libs) {
    return sorv::DeviceMetricsIF::listAvailableDevice(out, libs);
}

}  // namespace

// A file that fails to load is logged once with the loader's prefix, and loading goes on with the
// next file.
TEST(MetricsLoader, SkipsAMissingFileAndTakesTheNextOnesObjects) {
    sorv_test::LogCapture log;
    Objects out;
    EXPECT_EQ(load(out, {"/nonexistent/libnothing.so", lib("fixture_dm_one")}), 1);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0]->getType(), sorv::DEVICE_CPU);
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("[sorv][error][listAvailableDevice], Fail to load /nonexistent/libnothing.so, err:", 0),
              0u)
        << lines[0];
}

// A plugin without the export symbol is logged. A plugin that offers zero objects is silent, and
// an empty list returns 0.
TEST(MetricsLoader, FilesThatGiveNothing) {
    struct Case {
        std::string file;
        std::string logged;
    };
    const Case cases[] = {
        {lib("fixture_dm_noexport"), "[sorv][error]Fail to find listAvailableDevice in " + lib("fixture_dm_noexport")},
        {lib("fixture_dm_zero"), ""},
        // An empty name is refused: dlopen("") would open the program itself.
        {"", "[sorv][error][listAvailableDevice], Fail to load , err:empty library name"},
    };
    for (const auto& c : cases) {
        sorv_test::LogCapture log;
        Objects out;
        EXPECT_EQ(load(out, {c.file}), 0) << c.file;
        EXPECT_TRUE(out.empty());
        if (c.logged.empty()) {
            EXPECT_TRUE(log.lines().empty()) << log.text();
        } else {
            ASSERT_EQ(log.lines().size(), 1u) << log.text();
            EXPECT_EQ(log.lines()[0].rfind(c.logged, 0), 0u) << log.text();
        }
    }
    Objects out;
    EXPECT_EQ(load(out, {}), 0);
}

// Two plugins give three distinct objects. Each object is handed out in a shared_ptr that binds
// shared-from-this.
TEST(MetricsLoader, EachPluginsObjectsAreTakenOnce) {
    Objects out;
    EXPECT_EQ(load(out, {lib("fixture_dm_pair"), lib("fixture_dm_one")}), 3);
    ASSERT_EQ(out.size(), 3u);
    std::set<sorv::DeviceMetricsIF*> distinct;
    for (auto& o : out) distinct.insert(o.get());
    EXPECT_EQ(distinct.size(), 3u);
    EXPECT_EQ(out[0]->weak_from_this().lock(), out[0]);  // shared-from-this is bound
}

// A null slot from the first plugin is not counted, and the following plugin may fill it, so three
// objects still result.
TEST(MetricsLoader, NullSlotsAreSkippedAndTheirSlotsOfferedAgain) {
    Objects out;
    EXPECT_EQ(load(out, {lib("fixture_dm_nullslot"), lib("fixture_dm_pair")}), 3);
    ASSERT_EQ(out.size(), 3u);
    for (auto& o : out) EXPECT_NE(o, nullptr);
}

TEST(MetricsLoader, ACountAboveTheOfferedSlotsIsClamped) {
    sorv_test::LogCapture log;
    Objects out;
    // The fixture writes one object but claims the free slots plus five.
    EXPECT_EQ(load(out, {lib("fixture_dm_pair"), lib("fixture_dm_over")}), 3);
    EXPECT_EQ(out.size(), 3u);
    EXPECT_TRUE(log.contains("returned 259 objects for 254 slots")) << log.text();
}
