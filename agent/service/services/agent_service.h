// The five gRPC services of quor-agent. The classes hold no state but the
// settings start-up gives them; each handler translates and checks the
// request, calls the agent core and packs the reply. They are constructed and registered by RunServer (startup/main.cpp).
#pragma once

#include <grpcpp/grpcpp.h>

#include "quor_agent.grpc.pb.h"

namespace quor {
namespace agent {

class AgentServiceImpl : public quor::grpcService::AgentService::Service {
public:
    AgentServiceImpl() = default;
    ~AgentServiceImpl() override {}
    grpc::Status SystemInfo(grpc::ServerContext* context, const quor::grpcService::SystemInfoReq* request,
                            quor::grpcService::SystemInfoRes* reply) override;
    grpc::Status DevicesMetrics(grpc::ServerContext* context, const quor::grpcService::DeviceMetricsReq* request,
                                quor::grpcService::DeviceMetricsRes* reply) override;
    grpc::Status AgentStatus(grpc::ServerContext* context, const quor::grpcService::AgentStatusReq* request,
                             quor::grpcService::AgentStatusRes* reply) override;
};

class PipelineServiceImpl : public quor::grpcService::PipelineService::Service {
public:
    PipelineServiceImpl() = default;
    ~PipelineServiceImpl() override {}
    grpc::Status PipelineStatus(grpc::ServerContext* context, const quor::grpcService::PipelineStatusReq* request,
                                quor::grpcService::PipelineStatusRes* reply) override;
    grpc::Status Create(grpc::ServerContext* context, const quor::grpcService::PipelineCreateReq* request,
                        quor::grpcService::PipelineCreateRes* reply) override;
    grpc::Status Unload(grpc::ServerContext* context, const quor::grpcService::PipelineUnloadReq* request,
                        quor::grpcService::PipelineUnloadRes* reply) override;
};

class InferServiceImpl : public quor::grpcService::InferService::Service {
public:
    InferServiceImpl() = default;
    ~InferServiceImpl() override {}
    // How long an ImageInfer call may wait for its client (-idle_ms; default
    // 60000). Set before the server starts.
    void setIdleMs(int ms) { idle_ms_ = ms; }
    grpc::Status StreamInfer(grpc::ServerContext* context, const quor::grpcService::InferenceReq* request,
                             grpc::ServerWriter<quor::grpcService::InferenceRes>* writer) override;
    grpc::Status ImageInfer(
        grpc::ServerContext* context,
        grpc::ServerReaderWriter<quor::grpcService::InferenceRes, quor::grpcService::InferenceReq>* stream) override;
    grpc::Status RestfulInfer(grpc::ServerContext* context, const quor::grpcService::InferenceReq* request,
                              quor::grpcService::InferenceRes* reply) override;

private:
    int idle_ms_ = 60000;
};

class PipelineInferServiceImpl : public quor::grpcService::PipelineInferService::Service {
public:
    PipelineInferServiceImpl() = default;
    ~PipelineInferServiceImpl() override {}
    grpc::Status StreamInfer(grpc::ServerContext* context, const quor::grpcService::PipelineInferenceReq* request,
                             grpc::ServerWriter<quor::grpcService::InferenceRes>* writer) override;
};

class MicroBenchmarkImpl : public quor::grpcService::MicroBenchmark::Service {
public:
    MicroBenchmarkImpl() = default;
    ~MicroBenchmarkImpl() override {}
    grpc::Status DoBenchmark(grpc::ServerContext* context, const quor::grpcService::BenchmarkReq* request,
                             grpc::ServerWriter<quor::grpcService::BenchmarkRes>* writer) override;
};

}  // namespace agent
}  // namespace quor
