#include "StageThreads.h"

#include <pthread.h>
#include <sched.h>
#include <tbb/blocked_range.h>
#include <tbb/global_control.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <map>
#include <memory>
#include <mutex>
#include <opencv2/core/parallel/parallel_backend.hpp>

namespace sorv {

namespace {

// The StageThreads whose run() is on this thread, if any.
thread_local StageThreads* tlsStage = nullptr;

// Where a loop's workers run: on the CPUs the thread that started the loop
// may run on. TBB's workers are shared by every arena of the process and
// keep the CPUs of the thread that made them; without this, a pipeline that
// pins its stage threads ([System] cpu_affinity) would pin the workers of
// every later loop, another pipeline's too. OpenCV runs one loop of the
// process in parallel at a time, so the CPUs of the loop in progress are
// one value, numbered by a generation that changes with it.
class LoopCpus {
public:
    static LoopCpus& get() {
        static LoopCpus* instance = new LoopCpus;  // loops may run while the process exits
        return *instance;
    }
    // Called by the thread that starts a loop, before the loop.
    void startLoop() {
        cpu_set_t set;
        CPU_ZERO(&set);
        if (sched_getaffinity(0, sizeof(set), &set) != 0) return;
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_generation.load(std::memory_order_relaxed) != 0 && CPU_EQUAL(&set, &m_set)) return;
        m_set = set;
        m_generation.fetch_add(1, std::memory_order_release);
    }
    // Called by every thread of a loop before each piece of it: one load
    // and a comparison, unless the loop's CPUs are new to the thread.
    void follow() {
        thread_local uint64_t followed = 0;
        const uint64_t generation = m_generation.load(std::memory_order_acquire);
        if (generation == followed) return;
        cpu_set_t set;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            set = m_set;
        }
        cpu_set_t own;
        CPU_ZERO(&own);
        if (pthread_getaffinity_np(pthread_self(), sizeof(own), &own) != 0 || !CPU_EQUAL(&own, &set))
            pthread_setaffinity_np(pthread_self(), sizeof(set), &set);
        followed = generation;
    }

private:
    std::mutex m_mutex;
    cpu_set_t m_set;
    std::atomic<uint64_t> m_generation{0};  // 0: no loop has started yet
};

// The arena of `threads` threads (0: automatic, one thread per CPU), made on
// first use and kept for the life of the process: stages of the same count
// share one (OpenCV runs one loop at a time in parallel).
tbb::task_arena& arenaOf(int threads) {
    static std::mutex mutex;
    static auto* arenas = new std::map<int, std::unique_ptr<tbb::task_arena>>;
    std::lock_guard<std::mutex> lock(mutex);
    std::unique_ptr<tbb::task_arena>& arena = (*arenas)[threads > 0 ? threads : 0];
    if (!arena) arena = std::make_unique<tbb::task_arena>(threads > 0 ? threads : int(tbb::task_arena::automatic));
    return *arena;
}

// Runs the stripes [0, tasks) of one OpenCV loop in `arena`; `piece` is
// told the arena slot of each thread that runs a piece.
template <typename Piece>
void runLoop(tbb::task_arena& arena, int tasks, void (*body)(int, int, void*), void* data, Piece piece) {
    LoopCpus::get().startLoop();
    arena.execute([&] {
        tbb::parallel_for(tbb::blocked_range<int>(0, tasks), [&](const tbb::blocked_range<int>& r) {
            LoopCpus::get().follow();
            piece(tbb::this_task_arena::current_thread_index());
            body(r.begin(), r.end(), data);
        });
    });
}

// The thread count of the loops no stage owns: automatic, as OpenCV's own
// TBB back-end sizes its arena, or the count of cv::setNumThreads.
std::atomic<int> processThreads{0};

// OpenCV's parallel back-end for the whole process: a loop inside
// StageThreads::run goes to that stage; any other to the process arena.
class StageBackend : public cv::parallel::ParallelForAPI {
public:
    void parallel_for(int tasks, FN_parallel_for_body_cb_t body, void* data) override {
        if (StageThreads* stage = tlsStage) {
            stage->loop(tasks, body, data);
            return;
        }
        runLoop(arenaOf(processThreads.load()), tasks, body, data, [](int) {});
    }

    int getThreadNum() const override {
        const int index = tbb::this_task_arena::current_thread_index();
        return index < 0 ? 0 : index;
    }

    int getNumThreads() const override {
        StageThreads* stage = tlsStage;
        if (stage && stage->threads() > 0) return stage->threads();
        return arenaOf(processThreads.load()).max_concurrency();
    }

    int setNumThreads(int threads) override { return processThreads.exchange(threads > 0 ? threads : 0); }

    const char* getName() const override { return "sorv stage threads (TBB)"; }
};

// Installed when the library is loaded, before any thread of the program
// can be in an OpenCV loop (OpenCV's replacement call is not thread-safe).
// TBB lets all arenas together have one worker less than the CPUs the
// process may use, unless told otherwise: a stage asking for more threads
// than that (three on a two-CPU machine, which a tuning run may try) would
// quietly get fewer. The bound is raised to what TBB can hold; a default
// arena still asks for one thread per CPU, and OpenCV runs one loop of the
// process in parallel at a time.
[[maybe_unused]] const bool kBackendInstalled = [] {
    static tbb::global_control* workers = new tbb::global_control(tbb::global_control::max_allowed_parallelism, 256);
    (void)workers;
    cv::parallel::setParallelForBackend(std::make_shared<StageBackend>(), false);
    return true;
}();

}  // namespace

StageThreads::StageThreads(int threads) : m_iThreads(threads > 0 ? threads : 0) {}

void StageThreads::run(const std::function<void()>& work) {
    struct Scope {
        explicit Scope(StageThreads* stage) : previous(tlsStage) { tlsStage = stage; }
        ~Scope() { tlsStage = previous; }
        StageThreads* previous;
    } scope(this);
    work();
}

void StageThreads::loop(int tasks, void (*body)(int, int, void*), void* data) {
    std::atomic<uint64_t> seen{0};
    runLoop(arenaOf(m_iThreads > 0 ? m_iThreads : processThreads.load()), tasks, body, data, [&](int slot) {
        seen.fetch_or(uint64_t(1) << (slot < 0 ? 0 : slot % 64), std::memory_order_relaxed);
    });
    const int threads = __builtin_popcountll(seen.load());
    int most = m_iMostSeen.load();
    while (threads > most && !m_iMostSeen.compare_exchange_weak(most, threads)) {
    }
    m_lLoops.fetch_add(1);
}

}  // namespace sorv
