// quor-agent: start-up, command-line check and the gRPC server.
#include <glog/logging.h>
#include <grpcpp/grpcpp.h>

#include <string>

#include "agent_flags.h"
#include "agent_service.h"

namespace {

void RunServer() {
    const std::string address = FLAGS_gh + ":" + std::to_string(FLAGS_gp);
    // The services live in this frame and must outlive the server, which Wait() keeps running
    // until it shuts down.
    quor::agent::AgentServiceImpl agentService;
    quor::agent::PipelineServiceImpl pipelineService;
    quor::agent::InferServiceImpl inferService;
    quor::agent::PipelineInferServiceImpl pipelineInferService;
    quor::agent::MicroBenchmarkImpl microBenchmark;
    grpc::ServerBuilder builder;
    builder.AddListeningPort(address, grpc::InsecureServerCredentials());
    builder.RegisterService(&agentService);
    builder.RegisterService(&pipelineService);
    builder.RegisterService(&inferService);
    builder.RegisterService(&pipelineInferService);
    builder.RegisterService(&microBenchmark);
    std::unique_ptr<grpc::Server> server(builder.BuildAndStart());
    // When the server cannot start, for example if the port cannot be bound, RunServer returns
    // without logging and main exits with 0.
    if (!server) return;
    LOG(INFO) << "Server listening on: " << address;
    server->Wait();
}

}  // namespace

int main(int argc, char* argv[]) {
    // Parses the command line into the FLAGS_ values read above and removes recognised flags from
    // argv; help flags are not acted on here.
    gflags::ParseCommandLineNonHelpFlags(&argc, &argv, true);
    google::InitGoogleLogging(argv[0]);
    RunServer();
    return 0;
}
