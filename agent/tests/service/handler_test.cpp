// The handler skeleton in process, where the wire cannot reach: a null
// argument is refused before authentication, and the reply is left alone;
// a call's idle watch that cannot start its thread leaves nothing behind.
#include <gtest/gtest.h>
#include <grpcpp/grpcpp.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <system_error>

#include "auth/agent_auth_impl.h"
#include "services/agent_service.h"
#include "services/agent_session.h"

using namespace quor::agent;
namespace qg = quor::grpcService;

namespace {

TEST(AgentServiceHandlers, NullArgumentIsRefusedBeforeAuthentication) {
    // Authentication on, with an operator that can verify nothing: the gate
    // would refuse this context, so it must not be asked.
    AgentServiceImpl service(std::make_shared<AuthOpImplV1>(nullptr));
    grpc::ServerContext context;
    qg::SystemInfoReq infoReq;
    qg::SystemInfoRes infoRes;
    qg::DeviceMetricsReq metricsReq;
    qg::DeviceMetricsRes metricsRes;
    qg::AgentStatusReq statusReq;
    qg::AgentStatusRes statusRes;
    const struct {
        const char* name;
        std::function<grpc::Status()> call;
    } cases[] = {
        {"SystemInfo without context", [&] { return service.SystemInfo(nullptr, &infoReq, &infoRes); }},
        {"SystemInfo without request", [&] { return service.SystemInfo(&context, nullptr, &infoRes); }},
        {"SystemInfo without reply", [&] { return service.SystemInfo(&context, &infoReq, nullptr); }},
        {"DevicesMetrics without reply", [&] { return service.DevicesMetrics(&context, &metricsReq, nullptr); }},
        {"DevicesMetrics without request", [&] { return service.DevicesMetrics(&context, nullptr, &metricsRes); }},
        {"AgentStatus without reply", [&] { return service.AgentStatus(&context, &statusReq, nullptr); }},
        {"AgentStatus without context", [&] { return service.AgentStatus(nullptr, &statusReq, &statusRes); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const grpc::Status status = c.call();
        EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
        EXPECT_EQ(status.error_message(), "Invalid Argument!");
    }
    EXPECT_FALSE(infoRes.has_status());
    EXPECT_FALSE(infoRes.has_info());
    EXPECT_FALSE(metricsRes.has_status());
    EXPECT_FALSE(statusRes.has_status());
    EXPECT_FALSE(statusRes.has_info());
}

// What the process maps now, in bytes (VmSize).
rlim_t mappedBytes() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmSize:", 0) == 0) return std::stoull(line.substr(7)) * 1024;
    }
    return 0;
}

// The first watch of the process makes the watcher's thread. Where it cannot
// (the address space capped below a thread's stack), the watch refuses and
// its call, whose context its caller then frees, must not stay behind for
// the watcher a later call makes: that watcher would cancel the freed
// context as soon as its 1 ms were up.
TEST(AgentServiceHandlers, AWatchWhoseThreadCannotBeMadeLeavesNothingBehind) {
    // A process of its own, where no watcher has been made yet.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            auto* gone = new grpc::ServerContext;
            rlimit was{};
            getrlimit(RLIMIT_AS, &was);
            rlimit capped = was;
            capped.rlim_cur = mappedBytes() + 1024 * 1024;
            bool refused = false;
            if (setrlimit(RLIMIT_AS, &capped) == 0) {
                try {
                    IdleWatch watch(gone, 1, "ImageInfer");
                } catch (const std::system_error&) {
                    refused = true;
                }
                setrlimit(RLIMIT_AS, &was);
            }
            delete gone;
            if (!refused) {
                std::fprintf(stderr, "the watcher's thread was made in a capped address space\n");
                _exit(2);
            }
            grpc::ServerContext context;
            std::promise<void> told;
            IdleWatch watch(&context, 1000, "ImageInfer");
            watch.onIdle(nullptr, [&told](const std::string&) { told.set_value(); });
            // Told long before the watch would cancel this call's context.
            const bool idle = told.get_future().wait_for(std::chrono::seconds(60)) == std::future_status::ready;
            watch.stop();
            _exit(idle ? 0 : 3);
        },
        ::testing::ExitedWithCode(0), "")
        << "exit 1: the watcher acted on the call whose watch refused; 2: no refusal; 3: the later call was "
           "never told it was idle";
}

}  // namespace
