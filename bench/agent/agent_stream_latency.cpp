// StreamInfer result latency end to end through quor-agent: the agent
// program (beside this one in bin/) runs on loopback; the pipeline is made
// by Create from a graph whose model and hooks a loopback HTTP server
// serves; its generic-stage hook emits a 100 KB frame at 30 frames a second
// and stamps each with the wall clock as its pts just before the executor
// hands it on. A gRPC client on loopback reads the StreamInfer results and
// subtracts. Prints p50, p99 and the maximum in milliseconds. Target: p50
// under 2 ms. Arguments are ignored (tools/run-bench.sh passes Google
// Benchmark flags to every program).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "agent_process.h"

namespace qg = quor::grpcService;

int main(int argc, char** argv) {
    if (!quor_bench::takesNoArguments(argc, argv)) return 2;
    quor_bench::BenchAgent agent;
    if (!agent.ok()) return 1;
    auto channel = agent.channel();
    // The clip decoded 7 times (336 frames), 100 KB frames at 30 fps.
    const std::string id = quor_bench::createPipeline(
        channel, quor_bench::sampleCreateRequest(agent.filesUrl(), false, 7, "paced", std::to_string(100 * 1024)));
    if (id.empty()) return 1;
    grpc::ClientContext ctx;
    qg::InferenceReq req;
    req.set_id(id);
    req.mutable_infer_data()->mutable_stream()->set_url("rtmp://127.0.0.1/live");
    auto reader = qg::InferService::NewStub(channel)->StreamInfer(&ctx, req);
    std::vector<double> ms;
    size_t bytes = 0;
    quor_bench::readResultLatencies(*reader, ms, bytes);
    quor_bench::unloadPipeline(channel, id);
    if (ms.empty()) {
        std::fprintf(stderr, "no results\n");
        return 1;
    }
    std::sort(ms.begin(), ms.end());
    std::printf("StreamInfer result latency through quor-agent, output callback to gRPC client, %zu results of %zu "
                "bytes at 30 fps: p50 %.3f ms, p99 %.3f ms, max %.3f ms\n",
                ms.size(), bytes, quor_bench::percentile(ms, 0.50), quor_bench::percentile(ms, 0.99), ms.back());
    return 0;
}
