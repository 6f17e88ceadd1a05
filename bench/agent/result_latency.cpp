// Result latency from the executor's output to the client's receipt: the
// sample pipeline (generated clip and model) runs with a generic-stage hook
// that emits a 100 KB frame at 30 frames a second and stamps each with the
// wall clock as its pts just before the executor hands it on; a real gRPC
// client on loopback reads the session's results and subtracts. Prints
// p50, p99 and the maximum in milliseconds. Target: p50 under 1 ms, p99
// under 5 ms. Arguments are ignored (tools/run-bench.sh passes Google
// Benchmark flags to every program).
#include <algorithm>
#include <cstdio>
#include <vector>

#include "agent_pipeline.h"
#include "agent_test_env.h"
#include "bench_latency.h"
#include "test_services.h"

using namespace quor::agent;
namespace qg = quor::grpcService;

int main(int argc, char** argv) {
    if (!quor_bench::takesNoArguments(argc, argv)) return 2;
    PipelineMgr::Ptr mgr = PipelineMgr::instance();
    quor_test::StreamOptions options;
    options.loops = 7;  // 336 frames, about 11 seconds
    options.outputHook = "paced";
    options.frameBytes = 100 * 1024;
    PipelineWorkStatus status;
    if (!mgr->createPipeline(quor_test::pipelineConfig("latency", SORV_STREAM, quor_test::writeStreamConfig(options)),
                             status)) {
        std::fprintf(stderr, "cannot create the pipeline\n");
        return 1;
    }
    quor_test::TestGrpcServer server;
    auto stub = qg::InferService::NewStub(server.channel());
    grpc::ClientContext ctx;
    qg::InferenceReq req;
    req.set_id("bench-" + status.id_);
    req.mutable_infer_data()->mutable_stream()->set_url("rtmp://127.0.0.1/live");
    auto reader = stub->StreamInfer(&ctx, req);
    std::vector<double> ms;
    size_t bytes = 0;
    quor_bench::readResultLatencies(*reader, ms, bytes);
    std::vector<PipelineWorkStatus> list;
    PipelineIdentity id{status.id_};
    mgr->unloadPipeline(&id, list);
    if (ms.empty()) {
        std::fprintf(stderr, "no results\n");
        return 1;
    }
    std::sort(ms.begin(), ms.end());
    std::printf("result latency, output callback to gRPC client, %zu results of %zu bytes at 30 fps: "
                "p50 %.3f ms, p99 %.3f ms, max %.3f ms\n",
                ms.size(), bytes, quor_bench::percentile(ms, 0.50), quor_bench::percentile(ms, 0.99), ms.back());
    return 0;
}
