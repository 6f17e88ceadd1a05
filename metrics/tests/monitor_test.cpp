// The metrics base class and its monitor thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "DeviceMetricsIF.h"
#include "DeviceMonitor.h"
#include "DeviceParam.h"
#include "log_capture.h"

namespace {

// Answers "A", "B", "C" with a per-name call count; "B" can be made to fail
// and "T" throws.
class CountingMetrics : public sorv::DeviceMetrics {
public:
    // Every successful query increments the shared counter, so each value is larger than every
    // earlier one across names and passes; this tells fresh values from kept ones.
    explicit CountingMetrics(sorv::DeviceParam& p) : DeviceMetrics(p) {}
    sorv::DeviceType getType() override { return sorv::DEVICE_CPU; }
    bool supportOption(const std::string& n) override { return n == "A" || n == "B" || n == "C" || n == "T"; }
    bool getOption(const std::string& n, sorv::DeviceOption& out) override {
        if (n == "T") throw std::runtime_error("device gone");
        if (n == "B" && failB) return false;
        int32_t v = ++calls;
        sorv::deviceOptionSaveToBuf(v, out.m_vData, out.m_iDataItem);
        out.m_eDataType = sorv::OPT_TYPE_INT32;
        return true;
    }
    using DeviceMetrics::getOption;
    bool setOption(const std::string&, const sorv::DeviceOption&) override { return false; }
    using DeviceMetrics::setOption;

    std::atomic<int> calls{0};
    std::atomic<bool> failB{false};
};

// Returned in a shared_ptr because startMonitor needs the object to be shared-owned; a stack
// object throws, as the last test shows.
std::shared_ptr<CountingMetrics> makeMetrics() {
    sorv::DeviceParam p;
    return std::shared_ptr<CountingMetrics>(new CountingMetrics(p));
}

int32_t valueOf(const sorv::DeviceOption& o) {
    int32_t v = -1;
    sorv::deviceOptionCopyFromBuf(o.m_vData, 1, v);
    return v;
}

// Collects callback deliveries and lets a test wait for some.
struct Deliveries {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::vector<sorv::DeviceOption>> got;
    void add(const std::vector<sorv::DeviceOption>& o) {
        std::lock_guard<std::mutex> l(m);
        got.push_back(o);
        cv.notify_all();
    }
    // Waits at most 20 seconds and returns false on timeout, so a stuck monitor fails the test
    // instead of hanging it.
    bool waitFor(size_t n) {
        std::unique_lock<std::mutex> l(m);
        return cv.wait_for(l, std::chrono::seconds(20), [&] { return got.size() >= n; });
    }
};

}  // namespace

// The result is the interval minus the cycle time truncated to whole milliseconds, never below 0.
// For example, 300,000,000 ns gives 1000-300 = 700, 999,999 ns truncates to 0 ms and leaves 1000,
// and 1,500,000 ns gives 50-1 = 49.
TEST(MonitorTiming, SleepsTheIntervalLessTheCycleInWholeMilliseconds) {
    struct Case {
        int interval;
        int64_t cycleNs;
        int expected;
    } cases[] = {
        {1000, 300'000'000, 700}, {1000, 1'200'000'000, 0}, {1000, 999'999, 1000},
        {50, 1'500'000, 49},      {50, 50'000'000, 0},      {0, 0, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(monitorRemainingMs(c.interval, c.cycleNs), c.expected) << c.cycleNs;
}

// With B failing, A is refreshed but C is never queried, so C keeps the value from the earlier
// pass.
TEST(DeviceMetricsBase, ListQueryStopsAtTheFirstFailure) {
    auto m = makeMetrics();
    std::vector<sorv::DeviceOption> out(3);
    ASSERT_TRUE(m->getOption({"A", "B", "C"}, out));
    const int32_t oldC = valueOf(out[2]);
    m->failB = true;
    EXPECT_FALSE(m->getOption({"A", "B", "C"}, out));
    EXPECT_GT(valueOf(out[0]), oldC);  // fresh
    EXPECT_EQ(valueOf(out[2]), oldC);  // kept from the previous pass
    // An empty name list succeeds.
    EXPECT_TRUE(m->getOption(std::vector<std::string>{}, out));
}

TEST(DeviceMonitorRun, SamplesSupportedNamesUntilStopped) {
    auto m = makeMetrics();
    Deliveries d;
    std::shared_ptr<sorv::DeviceMonitorIF> mon;
    // The interval is 1 ms. "nope" is unsupported and is dropped before sampling starts.
    ASSERT_TRUE(m->startMonitor([&](const std::vector<sorv::DeviceOption>& o) { d.add(o); }, {"A", "nope", "C"}, 1,
                                mon));
    ASSERT_TRUE(d.waitFor(3));
    EXPECT_TRUE(m->stopMonitor(mon));
    size_t seen;
    {
        std::lock_guard<std::mutex> l(d.m);
        seen = d.got.size();
        ASSERT_EQ(d.got[0].size(), 2u);  // the unsupported name is dropped
        EXPECT_EQ(d.got[0][0].m_strType, "A");
        EXPECT_EQ(d.got[0][1].m_strType, "C");
        EXPECT_LT(valueOf(d.got[0][0]), valueOf(d.got.back()[0]));
    }
    // Waits well over one interval to show that no delivery arrives after stopMonitor returns.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::lock_guard<std::mutex> l(d.m);
    EXPECT_EQ(d.got.size(), seen);  // nothing after stop
}

TEST(DeviceMonitorRun, StopEndsALongSleepPromptlyAndCanRestart) {
    auto m = makeMetrics();
    Deliveries d;
    auto mon = std::make_shared<DeviceMonitor>(m, [&](const std::vector<sorv::DeviceOption>& o) { d.add(o); },
                                               std::vector<std::string>{"A"}, 3'600'000);
    EXPECT_FALSE(mon->stop());  // never started
    ASSERT_TRUE(mon->start());
    // A second start while the monitor is running is refused.
    EXPECT_FALSE(mon->start());
    ASSERT_TRUE(d.waitFor(1));
    EXPECT_TRUE(mon->stop());  // would otherwise sleep an hour
    ASSERT_TRUE(mon->start());
    ASSERT_TRUE(d.waitFor(2));
    EXPECT_TRUE(mon->stop());
}

TEST(DeviceMonitorRun, SurvivesAThrowingQuery) {
    sorv_test::LogCapture log;
    auto m = makeMetrics();
    Deliveries d;
    std::shared_ptr<sorv::DeviceMonitorIF> mon;
    ASSERT_TRUE(m->startMonitor([&](const std::vector<sorv::DeviceOption>& o) { d.add(o); }, {"T"}, 1, mon));
    // Two deliveries prove that the loop kept running after the query threw.
    ASSERT_TRUE(d.waitFor(2));
    EXPECT_TRUE(m->stopMonitor(mon));
    EXPECT_TRUE(log.contains("metrics query failed: device gone"));
}

TEST(DeviceMonitorRun, CallbackMayDropTheLastOwnerOfItsMonitor) {
    auto m = makeMetrics();
    // Everything the callback touches lives as long as the callback.
    struct Shared {
        std::mutex mu;
        std::shared_ptr<sorv::DeviceMonitorIF> mon;
        std::promise<bool> stopped;
        std::atomic<bool> once{false};
    };
    auto s = std::make_shared<Shared>();
    auto result = s->stopped.get_future();
    std::weak_ptr<CountingMetrics> weak = m;
    {
        // Holding mu while startMonitor stores the handle in s->mon keeps the callback from
        // reading s->mon before it is set.
        std::lock_guard<std::mutex> hold(s->mu);  // the callback waits for the handle
        ASSERT_TRUE(m->startMonitor(
            [s, weak](const std::vector<sorv::DeviceOption>&) {
                // Only the first delivery stops the monitor; later ones return at once.
                if (s->once.exchange(true)) return;
                std::shared_ptr<sorv::DeviceMonitorIF> mon;
                {
                    std::lock_guard<std::mutex> l(s->mu);
                    mon = std::move(s->mon);
                }
                // Stopping from the monitor's own thread must not join itself.
                auto metrics = weak.lock();
                bool ok = metrics && metrics->stopMonitor(mon);
                // This drops the last owner of the monitor inside its own callback, and the
                // monitor must survive it.
                mon.reset();
                s->stopped.set_value(ok);
            },
            {"A"}, 1, s->mon));
    }
    ASSERT_EQ(result.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_TRUE(result.get());
}

TEST(DeviceMonitorRun, StopMonitorRefusesForeignOrIdleMonitors) {
    auto m = makeMetrics();
    auto other = makeMetrics();
    std::shared_ptr<sorv::DeviceMonitorIF> mon;
    ASSERT_TRUE(m->startMonitor([](const std::vector<sorv::DeviceOption>&) {}, {"A"}, 1000, mon));
    // A monitor started by another object is refused, and stopping it a second time fails because
    // it is no longer listed.
    EXPECT_FALSE(other->stopMonitor(mon));
    EXPECT_TRUE(m->stopMonitor(mon));
    EXPECT_FALSE(m->stopMonitor(mon));  // no longer listed

    sorv::DeviceParam p;
    // A stack object with no shared owner makes startMonitor throw std::bad_weak_ptr.
    CountingMetrics unowned(p);
    std::shared_ptr<sorv::DeviceMonitorIF> none;
    EXPECT_THROW(unowned.startMonitor([](const std::vector<sorv::DeviceOption>&) {}, {"A"}, 10, none),
                 std::bad_weak_ptr);
}
