// Cost of one pass of the executor over its configuration: reset() then
// load() of a realistic 200-line configuration text. The "allocs" counter
// is the number of heap allocations per pass (operator new is counted in
// this program); the second benchmark reads 200 lines that store nothing,
// so its count shows what the reading loop itself allocates.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "ConfigParser.h"

namespace {

std::atomic<long> g_allocs{0};

}  // namespace

void* operator new(std::size_t n) {
    g_allocs.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

int countLines(const std::string& text) {
    int n = 0;
    for (char c : text) n += c == '\n';
    return n;
}

// A pipeline of four streams: demux, decode, scaling, two inference stages
// per stream, a generic post-processing stage and an encoder, with the
// system settings a tuned deployment carries, joined by a stage graph that
// every load judges. 200 lines.
std::string realisticConfig() {
    std::string t =
        "# Four-stream detection and classification pipeline\n"
        "[System]\n"
        "density=4\n"
        "time=500\n"
        "stat_ratio=20\n"
        "thread_group=decode\n"
        "thread_group=infer\n"
        "thread=2\n"
        "nreq=4\n"
        "log=1\n"
        "freq_max=1.0\n"
        "freq_min=0.2\n"
        "usage_max=0.9\n"
        "usage_min=0.1\n"
        "cpu_monitor_ratio=50\n"
        "gpu_monitor_ratio=50\n"
        "vpu_monitor_ratio=100\n"
        "cpu_bind_thread=YES\n"
        "cpu_throughput_streams=2\n"
        "cpu_threads_per_stream=4\n"
        "cpu_share_net=true\n"
        "gpu_share_net=false\n"
        "cpu_inference=true\n"
        "gpu_inference=true\n"
        "multi_device_inference=HDDL(100),GPU(1),CPU(1)\n"
        "gpu_decode=true\n"
        "gpu_vpp=true\n"
        "cpu_affinity=11110000\n"
        "graph=4(3(2(1)))|14(13(12(11)))|24(23(22(21)))|34(33(32(31)))|6(4,14,24,34)|7(6)\n"
        "pipeline=true\n"
        "buffersharing=1\n"
        "outputtag=5\n"
        "outputtag=6\n"
        "output_pts=true\n"
        "iter_num=1\n"
        "\n";  // 36 lines
    for (int s = 0; s < 4; ++s) {
        const std::string n = std::to_string(s);
        t += "# stream " + n + "\n"
             "[Demux]\n"
             "url=rtmp://camera-" + n + ".local/live/stream\n"
             "tag=" + std::to_string(10 * s + 1) + "\n"
             "thread_group=decode\n"
             "[Decode]\n"
             "url=/data/clips/camera-" + n + ".h264\n"
             "out=(1920,1080,0)\n"
             "out=(416,416,1)\n"
             "cache=8\n"
             "tag=" + std::to_string(10 * s + 2) + "\n"
             "thread_group=decode\n"
             "thread=1\n"
             "nreq=2\n"
             "loop=1\n"
             "[Vpp]\n"
             "mode=0\n"
             "max_crop=4\n"
             "out=(0,0,1920,1080,1)\n"
             "cache=4\n"
             "tag=" + std::to_string(10 * s + 3) + "\n"
             "thread=1\n"
             "[Inference]\n"
             "model=/models/detect/FP16/detect.xml\n"
             "weight=/models/detect/FP16/detect.bin\n"
             "cpu_scalescore=1.5\n"
             "cpu_weight=2\n"
             "gpu_scalescore=1.0\n"
             "gpu_weight=1\n"
             "vpu_scalescore=0.5\n"
             "vpu_weight=1\n"
             "post_processing=/scripts/detect_post.py:process\n"
             "tag=" + std::to_string(10 * s + 4) + "\n"
             "batch=4\n"
             "group=1\n"
             "thread_group=infer\n"
             "thread=2\n";  // 37 lines per stream
    }
    t += "[Generic]\n"
         "pre_processing=/scripts/merge.py:prepare\n"
         "post_processing=/scripts/merge.py:publish\n"
         "tag=6\n"
         "thread=1\n"
         "output_network_info=true\n"
         "[Encode]\n"
         "url=/data/out/result.h264\n"
         "tag=7\n"
         "bitrate=4000\n"
         "width=1920\n"
         "height=1080\n"
         "gop=30\n"
         "codecType=h264\n"
         "memType=video\n"
         "encType=1\n";  // 16 lines
    return t;
}

// 200 lines that store nothing: comments, blank lines, headers and lines the
// [Generic] section skips silently.
std::string linesWithoutValues() {
    std::string t;
    for (int i = 0; i < 50; ++i) {
        t += "# a comment line that the reader passes over without storing anything\n";
        t += "\n";
        t += "[Generic]\n";
        t += "unknown_generic_key=" + std::string(40, 'v') + "\n";
    }
    return t;
}

void runResetLoad(benchmark::State& state, const std::string& text) {
    sorv::ConfigParser parser{std::string(text)};
    if (!parser.load(nullptr)) {
        state.SkipWithError("configuration does not load");
        return;
    }
    long allocs = 0;
    for (auto _ : state) {
        long before = g_allocs.load(std::memory_order_relaxed);
        parser.reset();
        bool ok = parser.load(nullptr);
        allocs += g_allocs.load(std::memory_order_relaxed) - before;
        benchmark::DoNotOptimize(ok);
    }
    state.counters["lines"] = countLines(text);
    state.counters["allocs"] = benchmark::Counter(static_cast<double>(allocs), benchmark::Counter::kAvgIterations);
}

void BM_ResetLoad200Lines(benchmark::State& state) { runResetLoad(state, realisticConfig()); }
BENCHMARK(BM_ResetLoad200Lines);

void BM_ResetLoad200LinesWithoutValues(benchmark::State& state) { runResetLoad(state, linesWithoutValues()); }
BENCHMARK(BM_ResetLoad200LinesWithoutValues);

}  // namespace

BENCHMARK_MAIN();
