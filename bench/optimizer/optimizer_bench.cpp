// Cost of one optimizer update() (averaged over a whole default run with
// three registered parameters) for each algorithm, and of a log statement
// whose level is disabled (with a count of the allocations it makes).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <new>
#include <string>

#include "ParamOptimizerIF.h"
#include "sorv_log.h"

namespace {
std::atomic<long> gAllocations{0};
}

void* operator new(std::size_t size) {
    gAllocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}

namespace {

// Sends standard output (the statistic lines) to /dev/null while alive.
class QuietStdout {
public:
    QuietStdout() {
        fflush(stdout);
        m_saved = dup(1);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        close(null);
    }
    ~QuietStdout() {
        fflush(stdout);
        dup2(m_saved, 1);
        close(m_saved);
    }

private:
    int m_saved;
};

// One whole default run per benchmark iteration; the reported time is the
// average of one update(). The iteration counts are fixed because each
// iteration is a whole run while the time reported for it is one update.
void BM_Update(benchmark::State& state) {
    int algorithm = static_cast<int>(state.range(0));
    srand(1);
    long totalUpdates = 0;
    double totalSeconds = 0.0;
    QuietStdout quiet;
    for (auto _ : state) {
        double target = 0.0;
        int batch = 0, nreq = 0;
        double weight = 0.0;
        sorv::OptParam<double> rec;
        rec.m_iAlgorithm = algorithm;
        rec.m_fnTarget = [&target]() -> const double& { return target; };
        if (algorithm == 1) {
            rec.m_iMaxIter = 10, rec.m_iPopSize = 5;
            rec.m_dCoef1 = 0.8, rec.m_dCoef2 = 0.5, rec.m_dCoef3 = 0.5;
        } else {
            rec.m_iMaxIter = 50, rec.m_iPopSize = 100;
            rec.m_dCoef1 = 0.8, rec.m_dCoef2 = 0.1;
        }
        auto opt = sorv::ParamOptimizerIF::getParamOptimizer<double>(rec);
        opt->regist<double, int>("Inference-batch-12-1", 4, 1, 8,
                                 [&batch](std::string, const int& v) -> const int& { return batch = v; });
        opt->regist<double, int>("Decode-nreq-30", 4, 2, 6,
                                 [&nreq](std::string, const int& v) -> const int& { return nreq = v; });
        opt->regist<double, double>("Inference-cpu_scalescore-14-1", 1.0, 0.5, 2.5,
                                    [&weight](std::string, const double& v) -> const double& { return weight = v; });
        long updates = 0;
        auto start = std::chrono::steady_clock::now();
        do {
            target = 100.0 - (batch - 6) * (batch - 6) - (nreq - 3) * (nreq - 3) + weight;
            opt->update();
            ++updates;
        } while (!opt->isTrainingEnd());
        auto end = std::chrono::steady_clock::now();
        double seconds = std::chrono::duration<double>(end - start).count();
        state.SetIterationTime(seconds / updates);
        totalSeconds += seconds;
        totalUpdates += updates;
    }
    state.counters["updates_per_run"] = static_cast<double>(totalUpdates) / state.iterations();
    state.counters["ns_per_update"] = totalSeconds * 1e9 / totalUpdates;
}
BENCHMARK(BM_Update)->Arg(1)->ArgName("pso")->UseManualTime()->Iterations(4000);
BENCHMARK(BM_Update)->Arg(3)->ArgName("de")->UseManualTime()->Iterations(40);
BENCHMARK(BM_Update)->Arg(2)->ArgName("ga")->UseManualTime()->Iterations(40);

void BM_DisabledLogStatement(benchmark::State& state) {
    sorv::LogUtils::init(sorv::LOG_MASK_ERROR);
    std::string text = "configuration text";
    long before = gAllocations.load();
    for (auto _ : state) {
        SORV_LOG_INFO("Pipeline value %s = %d\n", text.c_str(), 42);
        benchmark::ClobberMemory();
    }
    long allocations = gAllocations.load() - before;
    state.counters["allocations"] = static_cast<double>(allocations);
    if (allocations != 0) state.SkipWithError("a disabled log statement allocated");
}
BENCHMARK(BM_DisabledLogStatement);

}  // namespace

BENCHMARK_MAIN();
