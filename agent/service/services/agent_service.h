// The five gRPC services of quor-agent. The classes hold no state but the
// settings and parts start-up gives them at construction; each handler
// translates and checks the request, calls the agent core and packs the
// reply. They are constructed and registered by RunServer
// (startup/main.cpp).
//
// `auth`, given to each: the authorization operator (auth/agent_auth.h)
// every call must pass, or null when authentication is off. `create`, given
// to the services that make pipelines: what making one takes
// (services/agent_request.h).
#pragma once

#include <grpcpp/grpcpp.h>

#include <functional>
#include <memory>

#include "auth/agent_auth.h"
#include "limits/agent_budget.h"
#include "quor_agent.grpc.pb.h"
#include "services/agent_request.h"

namespace quor {
namespace agent {

class AgentServiceImpl : public quor::grpcService::AgentService::Service {
public:
    explicit AgentServiceImpl(std::shared_ptr<AuthOp> auth) : auth_(std::move(auth)) {}
    ~AgentServiceImpl() override {}
    grpc::Status SystemInfo(grpc::ServerContext* context, const quor::grpcService::SystemInfoReq* request,
                            quor::grpcService::SystemInfoRes* reply) override;
    grpc::Status DevicesMetrics(grpc::ServerContext* context, const quor::grpcService::DeviceMetricsReq* request,
                                quor::grpcService::DeviceMetricsRes* reply) override;
    grpc::Status AgentStatus(grpc::ServerContext* context, const quor::grpcService::AgentStatusReq* request,
                             quor::grpcService::AgentStatusRes* reply) override;

private:
    const std::shared_ptr<AuthOp> auth_;
};

class PipelineServiceImpl : public quor::grpcService::PipelineService::Service {
public:
    PipelineServiceImpl(std::shared_ptr<AuthOp> auth, CreateParts create)
        : auth_(std::move(auth)), create_(std::move(create)) {}
    ~PipelineServiceImpl() override {}
    grpc::Status PipelineStatus(grpc::ServerContext* context, const quor::grpcService::PipelineStatusReq* request,
                                quor::grpcService::PipelineStatusRes* reply) override;
    grpc::Status Create(grpc::ServerContext* context, const quor::grpcService::PipelineCreateReq* request,
                        quor::grpcService::PipelineCreateRes* reply) override;
    grpc::Status Unload(grpc::ServerContext* context, const quor::grpcService::PipelineUnloadReq* request,
                        quor::grpcService::PipelineUnloadRes* reply) override;

private:
    const std::shared_ptr<AuthOp> auth_;
    const CreateParts create_;
};

// Told on a call's thread each time its handler has let go of a request
// message it read (ImageInfer's, one by one, in the order it read them):
// what the message parsed into is no longer held.
using MessageLetGo = std::function<void(grpc::ServerContext*)>;

class InferServiceImpl : public quor::grpcService::InferService::Service {
public:
    // `budget`: what the images of requests in flight may take;
    // `idleMs`: how long an ImageInfer call may wait for its client
    // (-idle_ms, 1 or more); `letGo`: told of each ImageInfer request the
    // handler is done with (none: nobody is).
    InferServiceImpl(std::shared_ptr<AuthOp> auth, const Budget& budget, int idleMs, MessageLetGo letGo = nullptr)
        : auth_(std::move(auth)), budget_(budget), idle_ms_(idleMs), letGo_(std::move(letGo)) {}
    ~InferServiceImpl() override {}
    grpc::Status StreamInfer(grpc::ServerContext* context, const quor::grpcService::InferenceReq* request,
                             grpc::ServerWriter<quor::grpcService::InferenceRes>* writer) override;
    grpc::Status ImageInfer(
        grpc::ServerContext* context,
        grpc::ServerReaderWriter<quor::grpcService::InferenceRes, quor::grpcService::InferenceReq>* stream) override;
    grpc::Status RestfulInfer(grpc::ServerContext* context, const quor::grpcService::InferenceReq* request,
                              quor::grpcService::InferenceRes* reply) override;

private:
    const std::shared_ptr<AuthOp> auth_;
    const Budget budget_;
    const int idle_ms_;
    const MessageLetGo letGo_;
};

class PipelineInferServiceImpl : public quor::grpcService::PipelineInferService::Service {
public:
    PipelineInferServiceImpl(std::shared_ptr<AuthOp> auth, CreateParts create)
        : auth_(std::move(auth)), create_(std::move(create)) {}
    ~PipelineInferServiceImpl() override {}
    grpc::Status StreamInfer(grpc::ServerContext* context, const quor::grpcService::PipelineInferenceReq* request,
                             grpc::ServerWriter<quor::grpcService::InferenceRes>* writer) override;

private:
    const std::shared_ptr<AuthOp> auth_;
    const CreateParts create_;
};

class MicroBenchmarkImpl : public quor::grpcService::MicroBenchmark::Service {
public:
    MicroBenchmarkImpl(std::shared_ptr<AuthOp> auth, CreateParts create)
        : auth_(std::move(auth)), create_(std::move(create)) {}
    ~MicroBenchmarkImpl() override {}
    grpc::Status DoBenchmark(grpc::ServerContext* context, const quor::grpcService::BenchmarkReq* request,
                             grpc::ServerWriter<quor::grpcService::BenchmarkRes>* writer) override;

private:
    const std::shared_ptr<AuthOp> auth_;
    const CreateParts create_;
};

}  // namespace agent
}  // namespace quor
