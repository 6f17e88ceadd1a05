// The service-centre registry against a loopback receiver.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "node/agent_registry.h"
#include "http_test_server.h"

using namespace quor::agent;
using Clock = std::chrono::steady_clock;

namespace {

// Milliseconds elapsed since `t`, for the timing checks below.
long msSince(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

TEST(Registry, ReportsAtOnceThenEveryPeriod) {
    quor_test::HttpTestServer centre;
    // The report carries the address of interface "lo" and the given port, which is the body
    // checked on the next line.
    AgentRegistry registry(centre.url() + "/agents", "lo", 8080);
    EXPECT_EQ(registry.buildReportData(), "{\"ip\": \"127.0.0.1\",\"port\": 8080}");
    const auto start = Clock::now();
    // With a 200 ms period, three reports take one at once and two more after a period each.
    ASSERT_TRUE(registry.start(200));
    ASSERT_TRUE(centre.waitFor(3, 30000));
    // Three reports at 200 ms spacing: 0 + 200 + 200, so at least 400 ms.
    EXPECT_GE(msSince(start), 400);  // the first at once, then one per period
    ASSERT_TRUE(registry.stop());
    const auto requests = centre.requests();
    for (const auto& r : requests) {
        EXPECT_EQ(r.method, "POST");
        EXPECT_EQ(r.target, "/agents");
        EXPECT_EQ(r.headers.at("content-type"), "application/json");
        EXPECT_EQ(r.body, "{\"ip\": \"127.0.0.1\",\"port\": 8080}");
    }
    // Counted after stop; 500 ms is two and a half periods, so a running loop would have posted
    // more.
    const size_t seen = centre.count();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(centre.count(), seen);  // stopped means stopped
}

TEST(Registry, FailedReportsAreRepeated) {
    // Every request is answered with status 500.
    quor_test::HttpTestServer centre([](const quor_test::HttpRequest&) {
        quor_test::HttpResponse r;
        r.status = 500;
        return r;
    });
    AgentRegistry registry(centre.url(), "lo", 1);
    // Three requests from a centre that always fails prove the loop keeps reporting after a failed
    // answer.
    registry.start(50);
    EXPECT_TRUE(centre.waitFor(3, 30000));
}

TEST(Registry, FirstReportAtOnceAndStopEndsALongWaitAtOnce) {
    quor_test::HttpTestServer centre;
    AgentRegistry registry(centre.url(), "lo", 1);
    // With a period of a minute, a report within 30 s is the one at start.
    registry.start(60000);
    ASSERT_TRUE(centre.waitFor(1, 30000));
    const auto stopping = Clock::now();
    registry.stop();
    // Stop must wake the waiting loop at once instead of sleeping out the 60 s period.
    EXPECT_LT(msSince(stopping), 30000);  // not the rest of the minute
}

TEST(Registry, RestartAndStopInAnyOrder) {
    quor_test::HttpTestServer centre;
    {
        AgentRegistry registry(centre.url(), "lo", 1);
        // Stopping a registry that never started still reports success.
        EXPECT_TRUE(registry.stop());  // never started
        // Zero and negative periods are accepted, yet the 200 ms wait below shows nothing is
        // posted.
        EXPECT_TRUE(registry.start(0));
        EXPECT_TRUE(registry.start(-5));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_EQ(centre.count(), 0u);
        // Restarts and a stop right after a start; the destructor stops the last.
        for (int i = 0; i < 20; ++i) EXPECT_TRUE(registry.start(1000));
        EXPECT_TRUE(registry.stop());
        EXPECT_TRUE(registry.stop());
        // Left running on purpose: leaving the scope runs the destructor, which must stop it.
        EXPECT_TRUE(registry.start(1000));
    }
    // Taken after the destructor has run; 300 ms later the count must be unchanged.
    const size_t seen = centre.count();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(centre.count(), seen);
}

TEST(Registry, InterfaceWithoutAddressReportsNothing) {
    quor_test::HttpTestServer centre;
    // An interface name with no address builds an empty report; start still succeeds, but nothing
    // is posted.
    AgentRegistry registry(centre.url(), "nosuchif0", 1);
    EXPECT_EQ(registry.buildReportData(), "");
    EXPECT_TRUE(registry.start(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(centre.count(), 0u);
    EXPECT_TRUE(registry.stop());
}

}  // namespace
