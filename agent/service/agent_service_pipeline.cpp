// Placeholder handlers: answer UNIMPLEMENTED.
#include "agent_service.h"

namespace quor {
namespace agent {

// Reports no pipeline state; only the status code tells the client the outcome.
grpc::Status PipelineServiceImpl::PipelineStatus(grpc::ServerContext*, const quor::grpcService::PipelineStatusReq*, quor::grpcService::PipelineStatusRes*) {
    return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "PipelineStatus is not available");
}

// Builds and stores no graph, so no pipeline can be created through this handler.
grpc::Status PipelineServiceImpl::Create(grpc::ServerContext*, const quor::grpcService::PipelineCreateReq*, quor::grpcService::PipelineCreateRes*) {
    return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "Create is not available");
}

// Unloads nothing. The UNIMPLEMENTED code lets a client tell this apart from a successful unload
// with an empty response.
grpc::Status PipelineServiceImpl::Unload(grpc::ServerContext*, const quor::grpcService::PipelineUnloadReq*, quor::grpcService::PipelineUnloadRes*) {
    return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "Unload is not available");
}

}  // namespace agent
}  // namespace quor
