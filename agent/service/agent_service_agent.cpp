// Placeholder handlers: answer UNIMPLEMENTED.
#include "agent_service.h"

namespace quor {
namespace agent {

// The context and request are ignored and the response is never filled, so a client gets only the
// UNIMPLEMENTED status and this message.
grpc::Status AgentServiceImpl::SystemInfo(grpc::ServerContext*, const quor::grpcService::SystemInfoReq*, quor::grpcService::SystemInfoRes*) {
    return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "SystemInfo is not available");
}

// Reads no device and writes no metrics. A caller must treat the status as an error, not as an
// empty list of metrics.
grpc::Status AgentServiceImpl::DevicesMetrics(grpc::ServerContext*, const quor::grpcService::DeviceMetricsReq*, quor::grpcService::DeviceMetricsRes*) {
    return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "DevicesMetrics is not available");
}

// Reports nothing about the agent; the AgentStatusRes stays untouched.
grpc::Status AgentServiceImpl::AgentStatus(grpc::ServerContext*, const quor::grpcService::AgentStatusReq*, quor::grpcService::AgentStatusRes*) {
    return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "AgentStatus is not available");
}

}  // namespace agent
}  // namespace quor
