// Test-only gRPC services over the agent core: just enough of InferService,
// PipelineInferService and MicroBenchmark to drive the session controllers
// from a real client over loopback. They follow the handlers' outline (make
// the controller, init, run it on a thread, post the request, poll every
// millisecond for the end of the session or the client's cancel, join) and
// leave out authentication and request translation. The real front end is
// built elsewhere.
#pragma once

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <memory>
#include <string>

#include "quor_agent.grpc.pb.h"

namespace quor_test {

// StreamInfer and ImageInfer; the pipeline is named by the public id
// "<agent>-<internal id>". ImageInfer copies each request's images.
// With `streamEosPolls` above 0, StreamInfer posts the end of the input
// stream (STREAM_EOS) to its session every that many polls, as a producer
// of that event would.
class TestInferService : public quor::grpcService::InferService::Service {
public:
    std::atomic<int> streamEosPolls{0};
    grpc::Status StreamInfer(grpc::ServerContext* context, const quor::grpcService::InferenceReq* request,
                             grpc::ServerWriter<quor::grpcService::InferenceRes>* writer) override;
    grpc::Status ImageInfer(grpc::ServerContext* context,
                            grpc::ServerReaderWriter<quor::grpcService::InferenceRes,
                                                     quor::grpcService::InferenceReq>* stream) override;
};

// StreamInfer on the pipeline whose internal id is attributes["id"],
// posting a heartbeat every `heartbeatPolls` polls.
class TestPipelineInferService : public quor::grpcService::PipelineInferService::Service {
public:
    std::atomic<int> heartbeatPolls{5000};
    grpc::Status StreamInfer(grpc::ServerContext* context, const quor::grpcService::PipelineInferenceReq* request,
                             grpc::ServerWriter<quor::grpcService::InferenceRes>* writer) override;
};

// DoBenchmark on the pipeline whose internal id is attributes["id"],
// posting a benchmark tick every `tickPolls` polls.
class TestBenchmarkService : public quor::grpcService::MicroBenchmark::Service {
public:
    std::atomic<int> tickPolls{5000};
    grpc::Status DoBenchmark(grpc::ServerContext* context, const quor::grpcService::BenchmarkReq* request,
                             grpc::ServerWriter<quor::grpcService::BenchmarkRes>* writer) override;
};

// The three services on 127.0.0.1 at a port the system picks.
class TestGrpcServer {
public:
    TestGrpcServer();
    ~TestGrpcServer();
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    std::shared_ptr<grpc::Channel> channel() const;

    TestInferService infer;
    TestPipelineInferService pipelineInfer;
    TestBenchmarkService benchmark;

private:
    int port_ = 0;
    std::unique_ptr<grpc::Server> server_;
};

}  // namespace quor_test
