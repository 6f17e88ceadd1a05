// Placeholder handlers: answer UNIMPLEMENTED.
#include "agent_service.h"

namespace quor {
namespace agent {

// Its message text matches InferServiceImpl::StreamInfer, so only the service that was called
// tells the two apart.
grpc::Status PipelineInferServiceImpl::StreamInfer(grpc::ServerContext*, const quor::grpcService::PipelineInferenceReq*,
                                                   grpc::ServerWriter<quor::grpcService::InferenceRes>*) {
    return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "StreamInfer is not available");
}

// Sends no BenchmarkRes; the writer goes unused and the call ends immediately.
grpc::Status MicroBenchmarkImpl::DoBenchmark(grpc::ServerContext*, const quor::grpcService::BenchmarkReq*,
                                             grpc::ServerWriter<quor::grpcService::BenchmarkRes>*) {
    return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "DoBenchmark is not available");
}

}  // namespace agent
}  // namespace quor
