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
#include <future>
#include <memory>
#include <mutex>
#include <string>

#include "quor_agent.grpc.pb.h"

namespace quor::agent {
class QUORImageInferController;
}

namespace quor_test {

// Holds the event loop of an ImageInfer session: its first event (a
// heartbeat the handler posts as the session starts) is handled only once
// open() is called, so that events queue behind it meanwhile.
struct LoopGate {
    void open() { opening.set_value(); }
    std::promise<void> opening;
    std::shared_future<void> opened = opening.get_future().share();
    // The session, from its start until its call ends.
    std::atomic<quor::agent::QUORImageInferController*> session{nullptr};
    // The handler has read the client's last request and told the session.
    std::atomic<bool> drained{false};
};

// StreamInfer and ImageInfer; the pipeline is named by the public id
// "<agent>-<internal id>". ImageInfer copies each request's images and
// hands them to its session on the handler's thread, as the agent's does;
// the next call's session is held by the gate given to gateNextImageCall.
// With `streamEosPolls` above 0, StreamInfer posts the end of the input
// stream (STREAM_EOS) to its session every that many polls, as a producer
// of that event would.
class TestInferService : public quor::grpcService::InferService::Service {
public:
    std::atomic<int> streamEosPolls{0};
    void gateNextImageCall(std::shared_ptr<LoopGate> gate) {
        std::lock_guard<std::mutex> lock(gate_mutex_);
        gate_ = std::move(gate);
    }
    grpc::Status StreamInfer(grpc::ServerContext* context, const quor::grpcService::InferenceReq* request,
                             grpc::ServerWriter<quor::grpcService::InferenceRes>* writer) override;
    grpc::Status ImageInfer(grpc::ServerContext* context,
                            grpc::ServerReaderWriter<quor::grpcService::InferenceRes,
                                                     quor::grpcService::InferenceReq>* stream) override;

private:
    std::mutex gate_mutex_;
    std::shared_ptr<LoopGate> gate_;  // with gate_mutex_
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
