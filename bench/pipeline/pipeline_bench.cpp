// The sample pipeline (demux, decode, scale to the network's 32x32 planar
// RGB input, CPU inference) on the 1080p clip: through the executor at
// density 1 and 2, and the same FFmpeg and OpenCV DNN calls in a plain loop.
// One thread per routine in both. Items per second are frames per second
// over all streams; the executor's figure is its own timed pass.
//
// Run pinned to two cores: taskset -c 0,1 bin/bench_pipeline
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>

#include "../common/PlainDecode.h"
#include "Executor.h"

namespace {

constexpr int kFrames = 240;  // frames of the 1080p clip
constexpr int kSide = 32;     // the network's input is 3 x 32 x 32

std::string modelPath() { return std::string(SORV_FIXTURE_DIR) + "/tiny_detect.onnx"; }

// Names the inputs of the scaling and inference routines, which the
// configuration text cannot express, before the tasks are built.
class BenchExecutor : public sorv::Executor {
public:
    using sorv::Executor::Executor;
    void configResource() override {
        sorv::Executor::configResource();
        store()->m_mGpuVppCfg["INPUT_NAME"] = "2-dec_output_1920x1080";
        store()->m_mCpuDeviceCfg["INPUT_NAME"] = "3-output0";
    }
};

std::string pipelineText(int density) {
    return "[System]\npipeline=true\ngraph=4(3(2(1)))\ncpu_inference=true\nthread=1\ncpu_threads_per_stream=1\n"
           "time=" + std::to_string(kFrames) + "\ndensity=" + std::to_string(density) +
           "\n[Demux]\nurl=" + sorv_bench::clip1080pPath() + "\ntag=1\n[Decode]\nurl=packet\nout=(1920,1080,3)\ntag=2\n"
           "[Vpp]\nmode=1\nout=(0,0,32,32,4)\ntag=3\n[Inference]\nmodel=" + modelPath() + "\ntag=4\n";
}

void BM_Executor(benchmark::State& state) {
    const int density = static_cast<int>(state.range(0));
    long frames = 0;
    for (auto _ : state) {
        std::map<std::string, std::string> cfg{{"Type", "ConfigString"}, {"ConfigString", pipelineText(density)}};
        auto executor = std::make_shared<BenchExecutor>(cfg);
        if (!executor->init(nullptr, nullptr) || !executor->run(nullptr)) std::abort();
        // The executor's rate is per stream: repeat count over the pass time.
        state.SetIterationTime(kFrames / executor->lastFps());
        frames += static_cast<long>(kFrames) * density;
    }
    state.SetItemsProcessed(frames);
}

void BM_PlainLoop(benchmark::State& state) {
    cv::setNumThreads(1);
    long frames = 0;
    std::vector<uint8_t> planes(3 * kSide * kSide);
    uint8_t* const dst[4] = {planes.data(), planes.data() + kSide * kSide, planes.data() + 2 * kSide * kSide, nullptr};
    const int pitch[4] = {kSide, kSide, kSide, 0};
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        cv::dnn::Net net = cv::dnn::readNetFromONNX(modelPath());
        frames += sorv_bench::decodeAndScale(sorv_bench::clip1080pPath(), 1, kSide, kSide, AV_PIX_FMT_GBRP, dst, pitch,
                                             [&] {
                                                 cv::Mat blob;
                                                 cv::Mat(1, 3 * kSide * kSide, CV_8U, planes.data())
                                                     .convertTo(blob, CV_32F);
                                                 int shape[] = {1, 3, kSide, kSide};
                                                 net.setInput(cv::Mat(4, shape, CV_32F, blob.data), "data");
                                                 std::vector<cv::Mat> outs;
                                                 net.forward(outs);
                                                 benchmark::DoNotOptimize(outs.data());
                                             });
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    state.SetItemsProcessed(frames);
}

}  // namespace

BENCHMARK(BM_PlainLoop)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_Executor)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

BENCHMARK_MAIN();
