// Placeholder handlers: answer UNIMPLEMENTED.
#include "agent_service.h"

namespace quor {
namespace agent {

// Returns before anything is written to the ServerWriter, so a streaming client receives no
// messages, then UNIMPLEMENTED.
grpc::Status InferServiceImpl::StreamInfer(grpc::ServerContext*, const quor::grpcService::InferenceReq*, grpc::ServerWriter<quor::grpcService::InferenceRes>*) {
    return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "StreamInfer is not available");
}

// No request is read from the bidirectional stream and no reply is written; returning ends the
// stream at once.
grpc::Status InferServiceImpl::ImageInfer(grpc::ServerContext*, grpc::ServerReaderWriter<quor::grpcService::InferenceRes, quor::grpcService::InferenceReq>*) {
    return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "ImageInfer is not available");
}

// This is the unary form of the same inference request. Its response is left unfilled.
grpc::Status InferServiceImpl::RestfulInfer(grpc::ServerContext*, const quor::grpcService::InferenceReq*, quor::grpcService::InferenceRes*) {
    return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "RestfulInfer is not available");
}

}  // namespace agent
}  // namespace quor
