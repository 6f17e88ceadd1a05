// Resource-manager costs: one request plus release of a handle on the CPU
// manager with 64 units, and the CPU time one CPU monitor takes at a 50 ms
// interval.
#include <benchmark/benchmark.h>
#include <limits.h>
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "LoadParam.h"
#include "ResourceManagerIF.h"

namespace {

// The bin folder, from where this program lies.
std::string binDir() {
    char real[4096];
    std::string path = realpath("/proc/self/exe", real) ? real : "";
    return path.substr(0, path.rfind('/') + 1);
}

double processCpuSeconds() {
    struct timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

sorv::ResourceManagerIF::Ptr cpuManager(int units) {
    static sorv::ResourceManagerIF::Ptr rm = [units] {
        sorv::LoadParam p(sorv::DEVICE_CPU, binDir() + "libbench_dm_units.so", "", false, 1000);
        p.m_mConfig["UNITS"] = std::to_string(units);
        return sorv::ResourceManagerIF::LoadResourceManager(&p);
    }();
    return rm;
}

void BM_CpuRequestRelease(benchmark::State& state) {
    auto rm = cpuManager(64);
    if (!rm) {
        state.SkipWithError("no CPU manager");
        return;
    }
    for (auto _ : state) {
        void* h = rm->requestResource(10, nullptr, 0);
        benchmark::DoNotOptimize(h);
        rm->releaseResource(h, 10, 0);
    }
}
BENCHMARK(BM_CpuRequestRelease)->Threads(1)->Threads(4);


// Share of a core the process uses while the main thread sleeps 3 s.
void measureIdleShare(benchmark::State& state) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // past the first cycles
    double share = 0;
    for (auto _ : state) {
        const double cpu0 = processCpuSeconds();
        const auto wall0 = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(3));
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
        share = (processCpuSeconds() - cpu0) / wall;
        state.SetIterationTime(wall);
    }
    state.counters["core_percent"] = share * 100.0;
}

// The process's CPU time is the monitor's: one CPU manager sampling the real
// plug-in every 50 ms.
void BM_CpuMonitorCost(benchmark::State& state) {
    sorv::LoadParam p(sorv::DEVICE_CPU, "", "", true, 50);
    auto rm = sorv::ResourceManagerIF::LoadResourceManager(&p);
    if (!rm) {
        state.SkipWithError("no CPU plug-in");
        return;
    }
    measureIdleShare(state);
}
BENCHMARK(BM_CpuMonitorCost)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// The work of one monitor cycle on the real CPU plug-in (what the monitor
// asks for every 50 ms), without the wake-up. Share of a core at 50 ms =
// time per cycle x 20 per second.
void BM_CpuMonitorCycle(benchmark::State& state) {
    std::vector<std::shared_ptr<sorv::DeviceMetricsIF>> metrics;
    if (sorv::DeviceMetricsIF::listAvailableDevice(metrics, {binDir() + "libsorv_dm_cpu.so"}) != 1) {
        state.SkipWithError("no CPU plug-in");
        return;
    }
    const std::vector<std::string> names{"CPU_USAGE", "CPU_CUR_FREQ", "CPU_TEMP", "MEM_INFO"};
    std::vector<sorv::DeviceOption> options(names.size());
    const double cpu0 = processCpuSeconds();
    for (auto _ : state) benchmark::DoNotOptimize(metrics[0]->getOption(names, options));
    const double perCycle = (processCpuSeconds() - cpu0) / static_cast<double>(state.iterations());
    state.counters["core_percent_at_50ms"] = perCycle * 20.0 * 100.0;
}
BENCHMARK(BM_CpuMonitorCycle)->Unit(benchmark::kMicrosecond);

// For comparison: a thread that only wakes every 50 ms, the floor of any
// 50 ms sampler on this host.
void BM_WakeupFloor(benchmark::State& state) {
    std::mutex m;
    std::condition_variable cv;
    bool stop = false;
    std::thread t([&] {
        std::unique_lock<std::mutex> lock(m);
        while (!stop) cv.wait_for(lock, std::chrono::milliseconds(50));
    });
    measureIdleShare(state);
    {
        std::lock_guard<std::mutex> lock(m);
        stop = true;
    }
    cv.notify_all();
    t.join();
}
BENCHMARK(BM_WakeupFloor)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
