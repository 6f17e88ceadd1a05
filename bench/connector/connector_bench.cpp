// Hand-over cost of the connector: frames of 4 buffers travel through a
// chain of 5 connectors (4 hops: send, merge into the next connector's cache,
// pop), all driven by one thread. "per_hop" is the time per frame and hop.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "Connector.h"

namespace {

constexpr int kConnectors = 5;
constexpr int kBuffersPerFrame = 4;

void BM_ChainHandOver(benchmark::State& state) {
    std::vector<std::unique_ptr<sorv::Connector>> chain;
    for (int i = 0; i < kConnectors; ++i)
        chain.push_back(std::make_unique<sorv::Connector>(i, sorv::EP_TYPE_VPP));
    for (int i = 0; i + 1 < kConnectors; ++i) {
        chain[i]->addOutput(chain[i + 1].get());
        chain[i + 1]->addInput(chain[i].get());
    }
    sorv::BufferMap source;
    const char* names[kBuffersPerFrame] = {"output", "pts", "url", "origin_resolution"};
    for (const char* n : names) source[n] = sorv::makeOwnedCopy(n, 8);

    int frame = 0;
    for (auto _ : state) {
        chain[0]->send(frame, source);
        for (int i = 1; i < kConnectors; ++i) {
            sorv::BufferMap in;
            if (!chain[i]->pop(frame, in)) state.SkipWithError("frame lost");
            if (i + 1 < kConnectors) chain[i]->send(frame, in);
            benchmark::DoNotOptimize(in);
        }
        ++frame;
    }
    const double hops = static_cast<double>(state.iterations()) * (kConnectors - 1);
    state.counters["per_hop"] = benchmark::Counter(hops, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ChainHandOver);

}  // namespace

BENCHMARK_MAIN();
