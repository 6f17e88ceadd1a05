// Decode plus scale of a 1080p H.264 clip to 640x360 RGB4 (BGRA): through the
// routine library's demux-and-decode routine, and through the same FFmpeg
// calls in a plain loop, with the same decoder thread counts. Frames per
// second are reported as items per second.
//
// The clip is made (tools/fixtures/gen_clip_1080p.sh with
// SORV_FIXTURES_1080P=1) into the build's fixture folder when it is missing,
// before the first benchmark runs.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "../common/PlainDecode.h"
#include "DecodeRoutines.h"
#include "ExecuteParam.h"
#include "ProgramParam.h"

namespace {

constexpr int kOutW = 640;
constexpr int kOutH = 360;

// Counts finished pictures and drops them.
class CountingParam : public sorv::DecExecuteParam {
public:
    void onFinish() override {
        if (m_mapOutputs.count("eos") == 0) ++frames;
    }
    long frames = 0;
};

void BM_Routine(benchmark::State& state) {
    const int threads = static_cast<int>(state.range(0));
    long frames = 0;
    for (auto _ : state) {
        sorv::DeviceParam dp;
        sorv::CpuDecodeRoutine routine(dp);
        routine.setConfig({{"THREADS", std::to_string(threads)}});
        std::vector<sorv::DecOutput> outs{sorv::DecOutput(kOutW, kOutH, sorv::RGB4)};
        auto program = std::make_shared<sorv::PDecProgramParam>(outs, sorv_bench::clip1080pPath(), 0);
        CountingParam ep;
        while (routine.executeProgram(program, &ep) == sorv::ROUTINE_STATUS_OK) {
        }
        frames += ep.frames;
    }
    state.SetItemsProcessed(frames);
}

void BM_PlainLoop(benchmark::State& state) {
    const int threads = static_cast<int>(state.range(0));
    long frames = 0;
    std::vector<uint8_t> out(static_cast<size_t>(kOutW) * kOutH * 4);
    uint8_t* const dst[4] = {out.data(), nullptr, nullptr, nullptr};
    const int pitch[4] = {kOutW * 4, 0, 0, 0};
    for (auto _ : state) {
        frames += sorv_bench::decodeAndScale(sorv_bench::clip1080pPath(), threads, kOutW, kOutH, AV_PIX_FMT_BGRA, dst,
                                             pitch, [&] { benchmark::DoNotOptimize(out.data()); });
    }
    state.SetItemsProcessed(frames);
}

}  // namespace

BENCHMARK(BM_PlainLoop)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Routine)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    // The clip is made before any timing: made on its first use, it would
    // be timed inside the first measured round.
    sorv_bench::clip1080pPath();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
