// The process ends while a pipeline's run thread is still at work. The
// agent does not join a run's thread (a stage's hook may hold it for good),
// so the last steps of a run whose pipeline was unloaded (its hook modules
// released as the thread lets the pipeline's hooks go) may come while the
// process exits and destroys its static objects.
//
// A gate in the session's event callback holds the run thread until the
// exit has begun; then the thread stops an executor, as a run's thread does
// when it finds its pipeline gone, which drops it from the executor manager
// (so the manager, too, must outlive the exit). The gate opens as the test
// program's own static objects are destroyed, after the exit's handlers and
// the objects made on first use (whose destructors may join threads and so
// order the run thread before what follows), before the libraries' static
// objects. The exit then waits
// for the run thread to end by watching the process's thread list, which
// orders nothing ThreadSanitizer sees: what the thread touched is touched
// before the libraries' objects are destroyed, yet unordered with their
// destruction, and ThreadSanitizer reports each table the thread reached
// that the exit destroys. In the child process of a death test, whose exit
// status is what the test checks.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ExecutorManagerIF.h"
#include "agent_pipeline.h"
#include "agent_test_env.h"

using namespace quor::agent;

namespace {

// Holds the run thread in the pipeline's event callback until the exit
// opens it.
struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool arrived = false;
    bool open = false;
    long thread = 0;  // the run thread's id, set with `arrived`
};

Gate& gate() {
    static Gate* g = new Gate;  // outlives the exit's destructors
    return *g;
}

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "exit test: %s\n", what);
    std::fflush(stderr);
    std::_Exit(3);
}

bool threadAlive(long id) {
    struct stat st {};
    return ::stat(("/proc/self/task/" + std::to_string(id)).c_str(), &st) == 0;
}

// Lets the run thread go, and waits until it has ended.
void openGate() {
    Gate& g = gate();
    long thread;
    {
        std::lock_guard<std::mutex> lock(g.mutex);
        g.open = true;
        thread = g.thread;
    }
    g.changed.notify_all();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (threadAlive(thread)) {
        if (std::chrono::steady_clock::now() > deadline) fail("the run thread did not end once the gate opened");
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Opens the gate as the exit destroys the test program's static objects,
// once armed.
struct OpenAtExit {
    ~OpenAtExit() {
        if (armed) openGate();
    }
    bool armed = false;
} g_openAtExit;

// A stream pipeline with Python hooks runs; it is unloaded while it works,
// and its run thread, reporting the run's end, is held at the gate: the
// unload goes on without it (past its short wait for that report), so the
// run thread holds the last share of the pipeline's hooks. Then the
// process exits.
void runUnloadAndExit() {
    PipelineMgrImpl::setStopWaitMs(2000);
    PipelineMgr::Ptr mgr = PipelineMgr::instance();
    quor_test::StreamOptions options;
    options.loops = 1000;
    const std::string configPath = quor_test::writeStreamConfig(options);
    PipelineWorkStatus created;
    if (!mgr->createPipeline(quor_test::pipelineConfig("exit", SORV_STREAM, configPath), created))
        fail("the pipeline was not created");
    const PipelineIdentity id{created.id_};
    // The executor the held thread stops once the exit has begun.
    std::map<std::string, std::string> executorConfig{{"Type", "Cmd"}, {"Cmd", "-f " + configPath}};
    sorv::ExecutorIF::Ptr spare = sorv::ExecutorManager::getExecutorManager()->getExecutor(executorConfig);
    Gate& g = gate();
    auto held = [&g, spare](std::unique_ptr<Event>) {
        {
            std::unique_lock<std::mutex> lock(g.mutex);
            if (g.arrived) return;
            g.thread = static_cast<long>(::syscall(SYS_gettid));
            g.arrived = true;
            g.changed.notify_all();
            g.changed.wait(lock, [&g]() { return g.open; });
        }
        if (!spare->stop()) fail("the held run thread could not stop its executor as the process exits");
    };
    if (!mgr->registerEvent(&id, PIPELINE_INTERNAL_STOPPED, held, &g)) fail("the event was not registered");
    std::mutex resultMutex;
    std::condition_variable resulted;
    bool result = false;
    auto results = [&](std::unique_ptr<InferResult> r) {
        std::lock_guard<std::mutex> lock(resultMutex);
        result = result || r != nullptr;
        resulted.notify_all();
    };
    auto data = make_unique_quor<InferData>();
    data->stream_.url_ = "rtmp://127.0.0.1/live";
    if (!mgr->doStreamInferAsync(&id, std::move(data), results)) fail("the stream was not started");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(300);
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(resultMutex);
            if (resulted.wait_for(lock, std::chrono::milliseconds(100), [&]() { return result; })) break;
        }
        std::lock_guard<std::mutex> lock(g.mutex);
        if (g.arrived) fail("the run ended before its first result (its log above says why)");
        if (std::chrono::steady_clock::now() > deadline) fail("the run gave no result");
    }
    std::vector<PipelineWorkStatus> status;
    if (!mgr->unloadPipeline(&id, status)) fail("the pipeline was not unloaded");
    {
        std::lock_guard<std::mutex> lock(g.mutex);
        if (!g.arrived) fail("the run thread did not report the run's end before the unload ended");
    }
    mgr.reset();
    g_openAtExit.armed = true;
    std::exit(0);
}

TEST(ProcessExit, ARunThreadThatReleasesHookModulesAsTheProcessExitsMeetsNothingDestroyed) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(runUnloadAndExit(), ::testing::ExitedWithCode(0), "")
        << "the run thread's last steps (releasing hook modules, stopping an executor) met the exit's destruction "
           "of what they touch (the sanitizer's report above names it)";
}

}  // namespace
