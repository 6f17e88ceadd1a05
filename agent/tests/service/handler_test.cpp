// The handler skeleton in process, where the wire cannot reach: a null
// argument is refused before authentication, and the reply is left alone.
#include <gtest/gtest.h>
#include <grpcpp/grpcpp.h>

#include <functional>
#include <string>

#include "auth/agent_auth_impl.h"
#include "services/agent_service.h"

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

}  // namespace
