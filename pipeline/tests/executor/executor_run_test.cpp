// The run loop: call order under an optimizer, passes without one, stop,
// refused calls and the summary lines.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <atomic>
#include <thread>

#include "DeviceManagerIF.h"
#include "Optimizer.h"
#include "executor_env.h"
#include "log_capture.h"
#include "loopback_server.h"

using namespace sorv;

namespace {

// Everything the run loop did, in order, with the pass count at that time.
struct Journal {
    std::vector<std::string> events;
    Executor* executor = nullptr;
    void add(const std::string& what) {
        events.push_back(what + "@" + std::to_string(executor != nullptr ? executor->passCount() : -1));
    }
};

// Ends its training on the `passes`-th question after a pass.
class RecordingOptimizer : public ParamOptimizer<double> {
public:
    RecordingOptimizer(OptParam<double>& param, Journal& journal, int passes)
        : ParamOptimizer<double>(param), m_journal(journal), m_passes(passes) {}
    void update() override {
        m_journal.add("update");
        m_inUpdate = true;
        ParamOptimizer<double>::update();
        m_inUpdate = false;
    }
    void update_intern() override {}
    bool isTrainingEnd() override {
        if (m_inUpdate) return false;
        m_journal.add("end?");
        return ++m_asked >= m_passes;
    }
    void getCurrentParam(std::map<std::string, std::string>& out) override {
        if (!m_inUpdate) m_journal.add("current");
        ParamOptimizer<double>::getCurrentParam(out);
    }
    void getOptimizedParam(std::map<std::string, std::string>& out) override {
        m_journal.add("best");
        m_inUpdate = true;  // the base answers through getCurrentParam
        ParamOptimizer<double>::getOptimizedParam(out);
        m_inUpdate = false;
    }
    std::string getOptimizedTarget() override {
        m_journal.add("target");
        return "12.500000";
    }

private:
    Journal& m_journal;
    int m_passes;
    int m_asked = 0;
    bool m_inUpdate = false;
};

class RecordingExecutor : public Executor {
public:
    RecordingExecutor(std::map<std::string, std::string>& cfg, Journal& journal, int passes)
        : Executor(cfg), m_journal(journal), m_passes(passes) {
        journal.executor = this;
    }
    void loadResource() override {
        m_journal.add("load");
        Executor::loadResource();
    }
    void UnloadResource() override {
        m_journal.add("unload");
        Executor::UnloadResource();
    }
    void configResource() override {
        m_journal.add("config");
        Executor::configResource();
    }

protected:
    std::shared_ptr<ParamOptimizerIF> makeOptimizer(OptParam<double>& param) override {
        return std::make_shared<RecordingOptimizer>(param, m_journal, m_passes);
    }

private:
    Journal& m_journal;
    int m_passes;
};

// Demux and decode of the generated clip; `extra` adds [System] lines.
std::string decodePipeline(const std::string& extra) {
    return "[System]\npipeline=true\ngraph=2(1)\noutputtag=2\ntime=48\nlog=31\n" + extra +
           "[Demux]\nurl=" + sorv_test::fixture("clip_small.mp4") +
           "\ntag=1\n[Decode]\nurl=packet\nout=(176,144,3)\ntag=2\nthread=1\ntrain_thread=1:2\n";
}

std::string writeOptimizerConfig() {
    const std::string path = sorv_test::makeTempDir("execopt") + "/opt.cfg";
    std::ofstream(path) << "[System]\noptimizer=PSO\n[PSO]\nswarm_num=2\niter_num=2\n";
    return path;
}

size_t loadedManagers() {
    std::vector<ResourceManagerIF::Ptr> list;
    DeviceManagerIF::GetDeviceManager()->GetAllResourceByType(DEVICE_ALL, list);
    return list.size();
}

size_t threadCount() {
    size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) n += entry.is_directory() ? 1 : 0;
    return n;
}

int countLines(const sorv_test::LogCapture& log, const std::string& needle) {
    int n = 0;
    for (const auto& line : log.lines()) n += line.find(needle) != std::string::npos ? 1 : 0;
    return n;
}

class RunLoop : public ::testing::Test {
protected:
    void SetUp() override { FLAGS_v = 16; }
};

TEST_F(RunLoop, TuningLoopCallsTheOptimizerAndRebuildsInOrder) {
    sorv_test::LogCapture log;
    Journal journal;
    auto cfg = exec_test::stringConfig(decodePipeline("optimizer_cfg=" + writeOptimizerConfig() + "\n"));
    auto executor = std::make_shared<RecordingExecutor>(cfg, journal, 2);
    const size_t threadsBefore = threadCount();
    ASSERT_TRUE(executor->init(nullptr, nullptr));
    int called = 0;
    ASSERT_TRUE(executor->run([&]() { ++called; }));
    EXPECT_EQ(called, 1);
    // Unloading and reloading between passes leaves no manager, monitor
    // thread or queue worker behind.
    EXPECT_EQ(loadedManagers(), 0u);
    EXPECT_LE(threadCount(), threadsBefore);
    const std::vector<std::string> expected{
        "current@0", "load@0", "config@0", "update@0",                        // init: something to tune
        "current@1", "unload@1", "end?@1", "update@1", "load@1", "config@1",  // after pass 1: rebuild
        "current@2", "unload@2", "end?@2",                                    // after pass 2: training ends
        "end?@2",   "update@2", "best@2",   "target@2"};                      // summary
    EXPECT_EQ(journal.events, expected);
    EXPECT_EQ(countLines(log, "]Target: "), 2);
    EXPECT_EQ(countLines(log, "Best Target: 12.500000 fps"), 1);
    EXPECT_EQ(countLines(log, "Best Param["), 1) << log.text();
    EXPECT_EQ(countLines(log, "Iter[0] fps="), 1);
    EXPECT_EQ(countLines(log, "Iter[1] fps="), 1);
    EXPECT_EQ(countLines(log, "Iter[2] fps="), 0);
    EXPECT_NE(executor->getBenchmarkData(), nullptr);  // the last pass's record
}

TEST_F(RunLoop, WithoutOptimizerPassesRepeatWithResourcesKeptAndTheSecondHalfAveraged) {
    sorv_test::LogCapture log;
    Journal journal;
    auto cfg = exec_test::stringConfig(decodePipeline("iter_num=3\n"));
    auto executor = std::make_shared<RecordingExecutor>(cfg, journal, 1);
    ASSERT_TRUE(executor->init(nullptr, nullptr));
    ASSERT_TRUE(executor->run(nullptr));
    EXPECT_EQ(journal.events, (std::vector<std::string>{"load@0", "config@0", "unload@3"}));
    EXPECT_EQ(countLines(log, "Iter at "), 3);
    double pass[3] = {0, 0, 0};
    for (const auto& line : log.lines()) {
        int i = -1;
        double v = 0;
        auto at = line.find("Iter[");
        if (at != std::string::npos && std::sscanf(line.c_str() + at, "Iter[%d] fps=%lf", &i, &v) == 2 && i >= 0 &&
            i < 3) {
            pass[i] = v;
        }
    }
    EXPECT_NEAR(executor->lastFps(), (pass[1] + pass[2]) / 2, 1e-3);
    EXPECT_EQ(countLines(log, "PreTest =="), 1);  // before the first pass only
    // A second run is refused and does not call back.
    int called = 0;
    EXPECT_FALSE(executor->run([&]() { ++called; }));
    EXPECT_EQ(called, 0);
}

TEST_F(RunLoop, StopEndsARunOfSeveralPassesAfterTheCurrentOne) {
    sorv_test::LogCapture log;
    auto cfg = exec_test::stringConfig(decodePipeline("iter_num=5\n"));
    ExecutorIF::Ptr executor = ExecutorManager::getExecutorManager()->getExecutor(cfg);
    std::thread stopper;
    std::atomic<bool> stopped{false};
    std::atomic<bool> stopResult{false};
    ASSERT_TRUE(executor->init(nullptr, [&](int, int frame, BufferMap) {
        // The first frame asks for the stop from a thread of its own: stop
        // waits for the run, which needs this stage thread to go on.
        if (frame == 3 && !stopped.exchange(true)) {
            stopper = std::thread([&]() { stopResult = executor->stop(); });
        }
    }));
    int called = 0;
    ASSERT_TRUE(executor->run([&]() { ++called; }));
    stopper.join();
    EXPECT_TRUE(stopResult);
    EXPECT_EQ(called, 1);
    EXPECT_EQ(countLines(log, "Iter at "), 1);
    EXPECT_EQ(countLines(log, "Iter[0] fps="), 1);
    EXPECT_EQ(countLines(log, "Iter[1] fps="), 0);
    BufferMap none;
    EXPECT_FALSE(executor->addInput(0, none, -1));  // refused at once
}

// Asks for a stop while the tuning loop reloads its resources, between the
// end-of-training question and the rebuild: the stop finds no task to stop.
class StopDuringRebuildExecutor : public Executor {
public:
    explicit StopDuringRebuildExecutor(std::map<std::string, std::string>& cfg) : Executor(cfg) {}
    ~StopDuringRebuildExecutor() override {
        if (m_stopper.joinable()) m_stopper.join();
    }
    void loadResource() override {
        if (++m_loads == 2) {
            m_stopper = std::thread([this]() { m_stopResult = stop(); });
            // Returns once the stop has refused input, i.e. has been asked.
            BufferMap none;
            m_inputDuringStop = addInput(0, none, -1);
        }
        Executor::loadResource();
    }
    void joinStopper() { m_stopper.join(); }
    bool stopResult() const { return m_stopResult; }
    bool inputDuringStop() const { return m_inputDuringStop; }

private:
    int m_loads = 0;
    std::thread m_stopper;
    std::atomic<bool> m_stopResult{false};
    bool m_inputDuringStop = true;
};

// A stop that comes between init and run (a session cancelled while its
// run thread starts): the run then makes no pass, releases what init
// loaded and still calls back.
TEST_F(RunLoop, AStopBeforeRunEndsTheRunWithoutAPass) {
    sorv_test::LogCapture log;
    Journal journal;
    auto cfg = exec_test::stringConfig(decodePipeline("iter_num=3\n"));
    auto executor = std::make_shared<RecordingExecutor>(cfg, journal, 1);
    ASSERT_TRUE(executor->init(nullptr, nullptr));
    ASSERT_TRUE(executor->stop());
    int called = 0;
    executor->run([&]() { ++called; });
    EXPECT_EQ(called, 1);
    EXPECT_EQ(countLines(log, "Iter at "), 0);
    EXPECT_EQ(journal.events, (std::vector<std::string>{"load@0", "config@0", "unload@0"}));
}

TEST_F(RunLoop, StopDuringARebuildEndsTheRunBeforeTheRebuiltPass) {
    // The generic stage reads only what addInput brings: once the stop has
    // refused input, a rebuilt pass that started would wait for the stop.
    sorv_test::LogCapture log;
    auto cfg = exec_test::stringConfig("[System]\npipeline=true\ngraph=2(1)\ntime=2\nlog=31\noptimizer_cfg=" +
                                       writeOptimizerConfig() +
                                       "\n[ImageInput]\ntag=1\n[Generic]\ntag=2\nthread=1\ntrain_thread=1:2\n");
    auto executor = std::make_shared<StopDuringRebuildExecutor>(cfg);
    ASSERT_TRUE(executor->init(nullptr, nullptr));
    std::thread feeder([&]() {
        for (int frame = 0; frame < 2; ++frame) {
            BufferMap m{{"image", std::make_shared<ExecuteBuffer>(nullptr, frame)}};
            EXPECT_TRUE(executor->addInput(frame, m, -1));
        }
    });
    int called = 0;
    ASSERT_TRUE(executor->run([&]() { ++called; }));
    feeder.join();
    executor->joinStopper();
    EXPECT_TRUE(executor->stopResult());
    EXPECT_FALSE(executor->inputDuringStop());
    EXPECT_EQ(called, 1);
    EXPECT_EQ(countLines(log, "Iter[0] fps="), 1);
    EXPECT_EQ(countLines(log, "Iter[1] fps="), 0) << log.text();
}

// What one pass measured: its target text and the parameter values it ran
// with, as the run loop logs them.
struct PassRecord {
    std::string target;
    std::map<std::string, std::string> params;
    bool operator==(const PassRecord& o) const { return target == o.target && params == o.params; }
};

void PrintTo(const PassRecord& r, std::ostream* os) {
    *os << r.target << " fps with";
    for (const auto& p : r.params) *os << " " << p.first << "=" << p.second;
}

std::string after(const std::string& line, const std::string& marker) {
    auto at = line.find(marker);
    return at == std::string::npos ? std::string() : line.substr(at + marker.size());
}

// Reads "Target: T fps" / "Param[n] = v" groups of the passes and the "Best"
// group of the summary from the log.
void readTuningLog(const sorv_test::LogCapture& log, std::vector<PassRecord>& passes, PassRecord& best) {
    for (const auto& line : log.lines()) {
        std::string text;
        if (!(text = after(line, "]Best Target: ")).empty()) {
            best.target = text.substr(0, text.find(" fps"));
        } else if (!(text = after(line, "]Best Param[")).empty()) {
            best.params[text.substr(0, text.find(']'))] = after(text, "] = ");
        } else if (!(text = after(line, "]Target: ")).empty()) {
            passes.push_back(PassRecord{text.substr(0, text.find(" fps")), {}});
        } else if (!(text = after(line, "]Param[")).empty() && !passes.empty()) {
            passes.back().params[text.substr(0, text.find(']'))] = after(text, "] = ");
        }
    }
}

// The best parameters and target a tuning run reports are those of a pass
// that ran, and a successful run logs no error. A GA population of one that
// mutates every generation, and a small DE, end their training while a
// candidate is still queued: that candidate must be measured before it is
// booked, and nothing is applied once the configuration is torn down.
TEST_F(RunLoop, TheReportedBestIsAPassThatRan) {
    const struct {
        const char* name;
        const char* optimizer;
        int passes;
    } cases[] = {
        {"GA", "[System]\noptimizer=GA\n[GA]\npop_size=1\niter_num=1\ncrossover_coef=0\nmutation_coef=1\n", 2},
        {"DE", "[System]\noptimizer=DE\n[GA]\npop_size=2\niter_num=2\n", 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = sorv_test::makeTempDir("execbest") + "/opt.cfg";
        std::ofstream(path) << c.optimizer;
        const std::string text = "[System]\npipeline=true\ngraph=2(1)\noutputtag=2\ntime=12\nlog=31\noptimizer_cfg=" +
                                 path + "\n[Demux]\nurl=" + sorv_test::fixture("clip_small.mp4") +
                                 "\ntag=1\n[Decode]\nurl=packet\nout=(176,144,3)\ntag=2\nthread=1\n"
                                 "train_thread=1:9\nnreq=1\ntrain_nreq=1:9\n";
        sorv_test::LogCapture log;
        auto cfg = exec_test::stringConfig(text);
        auto executor = std::make_shared<Executor>(cfg);
        std::srand(7);  // the same candidates in every run of the test
        ASSERT_TRUE(executor->init(nullptr, nullptr));
        ASSERT_TRUE(executor->run(nullptr));
        EXPECT_EQ(executor->passCount(), c.passes);
        EXPECT_FALSE(log.contains("[error]")) << log.text();
        std::vector<PassRecord> passes;
        PassRecord best;
        readTuningLog(log, passes, best);
        ASSERT_EQ(passes.size(), static_cast<size_t>(c.passes)) << log.text();
        ASSERT_EQ(best.params.size(), 2u) << log.text();
        EXPECT_TRUE(std::find(passes.begin(), passes.end(), best) != passes.end())
            << "best: " << ::testing::PrintToString(best) << "\n" << log.text();
    }
}

// A pass with a failed task or a failing hook ends the run, which reports
// the failure; the remaining passes and the tuning summary do not happen.
TEST_F(RunLoop, AFailedPassEndsTheRunAsFailed) {
    const std::string dir = sorv_test::makeTempDir("execfail");
    const std::string hooks = dir + "/hooks.py";
    std::ofstream(hooks) << "def get_object():\n    return {}\n"
                            "def answer_none(obj, frame):\n    return None\n";
    // An input that is there but cannot be read: the pass that opens it fails.
    std::ofstream(dir + "/empty.mp4").close();
    const std::string unreadable = "url=" + dir + "/empty.mp4";
    const std::string clip = "url=" + sorv_test::fixture("clip_small.mp4");
    auto pipeline = [](const std::string& demuxUrl, const std::string& generic, const std::string& extra) {
        return "[System]\npipeline=true\ngraph=3(2(1))\ntime=48\nlog=31\n" + extra + "[Demux]\n" + demuxUrl +
               "\ntag=1\n[Decode]\nurl=packet\nout=(176,144,3)\ntag=2\n[Generic]\ntag=3\n" + generic;
    };
    const struct {
        std::string name, text, error;
    } cases[] = {
        {"unreadable input", pipeline(unreadable, "", "iter_num=3\n"),
         "The task of [Demux] section 0 in stream 0 failed"},
        {"hook answers None", pipeline(clip, "post_processing=" + hooks + ":answer_none\nget_object=" + hooks +
                                                 ":get_object\n", "iter_num=3\n"),
         "The Python hook of the task of [Generic] section 0 in stream 0 failed 48 time(s)"},
        {"tuning",
         pipeline(unreadable, "thread=1\ntrain_thread=1:2\n", "optimizer_cfg=" + writeOptimizerConfig() + "\n"),
         "The task of [Demux] section 0 in stream 0 failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sorv_test::LogCapture log;
        auto cfg = exec_test::stringConfig(c.text);
        auto executor = std::make_shared<Executor>(cfg);
        ASSERT_TRUE(executor->init(nullptr, nullptr));
        int called = 0;
        EXPECT_FALSE(executor->run([&]() { ++called; }));
        EXPECT_EQ(called, 1);
        EXPECT_EQ(executor->passCount(), 1);
        EXPECT_TRUE(log.contains(c.error)) << log.text();
        EXPECT_TRUE(log.contains("run: pass 1 failed; the run ends")) << log.text();
        EXPECT_EQ(countLines(log, "Best Target"), 0);
        // The failed pass measured nothing, and says so.
        EXPECT_EQ(countLines(log, "Iter[0] failed: the pass did not run to its end and has no frame rate"), 1)
            << log.text();
        EXPECT_EQ(countLines(log, "Iter[0] fps="), 0) << log.text();
        EXPECT_EQ(loadedManagers(), 0u);
        EXPECT_TRUE(executor->stop());
    }
}

// An input file that is not there is found before the run does anything,
// the device pre-test included, for a demux or a decode stage, in a tuning
// run too.
TEST_F(RunLoop, AMissingInputFileIsRefusedBeforeAnythingRuns) {
    const std::string dir = sorv_test::makeTempDir("execmissing");
    const std::string missing = dir + "/missing.mp4";
    const std::string model = sorv_test::fixture("tiny_detect.onnx");
    const std::string inference = "[Inference]\nmodel=" + model + "\nweight=" + model + "\ntag=3\n";
    const struct {
        std::string name, text, said;
    } cases[] = {
        {"demux", "[System]\npipeline=true\ngraph=2(1)\ntime=48\nlog=31\n[Demux]\nurl=" + missing +
                      "\ntag=1\n[Decode]\nurl=packet\nout=(176,144,3)\ntag=2\n",
         missing + ": No such file or directory (the url of [Demux] section 0)"},
        {"decode, with inference whose devices a pre-test would measure",
         "[System]\npipeline=true\ngraph=3(2)\ntime=48\nlog=31\ncpu_decode=true\ncpu_inference=true\n"
         "optimizer_cfg=" + writeOptimizerConfig() + "\n[Decode]\nurl=file:" + missing +
             "\nout=(176,144,3)\ntag=2\nthread=1\ntrain_thread=1:2\n" + inference,
         "file:" + missing + ": No such file or directory (the url of [Decode] section 0)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sorv_test::LogCapture log;
        auto cfg = exec_test::stringConfig(c.text);
        auto executor = std::make_shared<Executor>(cfg);
        ASSERT_TRUE(executor->init(nullptr, nullptr));
        int called = 0;
        EXPECT_FALSE(executor->run([&]() { ++called; }));
        EXPECT_EQ(called, 1);
        EXPECT_TRUE(log.contains("run: Cannot open " + c.said + "; nothing was run")) << log.text();
        EXPECT_FALSE(log.contains("PreTest")) << log.text();
        EXPECT_FALSE(log.contains("Test Start")) << log.text();
        EXPECT_EQ(countLines(log, "Iter["), 0) << log.text();
        EXPECT_EQ(loadedManagers(), 0u);
        EXPECT_TRUE(executor->stop());
    }
}

}  // namespace

// The optimizers draw with rand(); while a FixedRand lives, every draw
// gives its value, else the C library's rand() answers.
std::atomic<int> gFixedDraw{-1};
constexpr int kLowDraw = 0;
constexpr int kHighDraw = static_cast<int>(0.99 * 2147483647.0);

struct FixedRand {
    explicit FixedRand(int draw) { gFixedDraw = draw; }
    ~FixedRand() { gFixedDraw = -1; }
};

extern "C" int rand() {
    const int draw = gFixedDraw.load();
    if (draw >= 0) return draw;
    static const auto libc = reinterpret_cast<int (*)()>(dlsym(RTLD_NEXT, "rand"));
    return libc();
}

// The fps of each "Iter[i] fps=" line, in order, and the "Best Target".
struct PassResults {
    std::vector<double> passes;
    double best = -1.0;
};

PassResults passResults(const sorv_test::LogCapture& log) {
    PassResults r;
    for (const auto& line : log.lines()) {
        int i = -1;
        double v = 0;
        auto at = line.find("Iter[");
        if (at != std::string::npos && std::sscanf(line.c_str() + at, "Iter[%d] fps=%lf", &i, &v) == 2) {
            r.passes.push_back(v);
        }
        at = line.find("Best Target: ");
        if (at != std::string::npos) std::sscanf(line.c_str() + at, "Best Target: %lf", &r.best);
    }
    return r;
}

// A genetic run whose only generation step changes no member (no crossover,
// no mutation) measures each member once and then ends: no pass runs that
// no member owns, and the best reported is the best pass, whichever members
// selection kept. With every draw held low, selection keeps member 0 twice;
// held high, member 1 twice: one of the two drops the better pass.
TEST_F(RunLoop, AGeneticRunMeasuresEachMemberOnceAndReportsTheBestPass) {
    struct Case {
        int population;
        int draw;  // every rand() of the run, or -1 for the C library's
    } cases[] = {{1, -1}, {2, kLowDraw}, {2, kHighDraw}};
    for (const Case& c : cases) {
        SCOPED_TRACE("population " + std::to_string(c.population) + ", draw " + std::to_string(c.draw));
        sorv_test::LogCapture log;
        const std::string dir = sorv_test::makeTempDir("execga");
        const std::string opt = dir + "/ga.cfg";
        std::ofstream(opt) << "[System]\noptimizer=GA\n[GA]\npop_size=" << c.population
                           << "\niter_num=1\ncrossover_coef=0\nmutation_coef=0\n";
        auto cfg = exec_test::stringConfig(decodePipeline("optimizer_cfg=" + opt + "\n"));
        ExecutorIF::Ptr executor = ExecutorManager::getExecutorManager()->getExecutor(cfg);
        bool ok;
        {
            FixedRand fixed(c.draw);
            ok = executor->init(nullptr, nullptr) && executor->run(nullptr);
        }
        std::filesystem::remove_all(dir);
        ASSERT_TRUE(ok) << log.text();
        const PassResults r = passResults(log);
        EXPECT_EQ(r.passes.size(), static_cast<size_t>(c.population)) << log.text();
        ASSERT_FALSE(r.passes.empty());
        EXPECT_NEAR(r.best, *std::max_element(r.passes.begin(), r.passes.end()), 1e-6) << log.text();
    }
}

// A stop while a stage waits for a network input that never answers (the
// agent's Unload of such a pipeline) interrupts the wait: the run ends on
// the stop, not on the input's time-out, by the decoder's url and behind a
// demux stage.
TEST_F(RunLoop, AStopEndsAWaitOnANetworkInputAtOnce) {
    sorv_test::LoopbackServer silent;
    const std::string url = silent.url("clip.mp4");
    const std::string configs[] = {
        "[System]\npipeline=true\ngraph=2\ntime=48\nlog=31\n[Decode]\nurl=" + url + "\ntag=2\n",
        "[System]\npipeline=true\ngraph=2(1)\ntime=48\nlog=31\n[Demux]\nurl=" + url +
            "\ntag=1\n[Decode]\nurl=packet\ntag=2\n",
    };
    for (size_t i = 0; i < std::size(configs); ++i) {
        SCOPED_TRACE(configs[i]);
        sorv_test::LogCapture log;
        auto cfg = exec_test::stringConfig(configs[i]);
        ExecutorIF::Ptr executor = ExecutorManager::getExecutorManager()->getExecutor(cfg);
        ASSERT_TRUE(executor->init(nullptr, nullptr));
        std::thread runner([&]() { executor->run(nullptr); });
        const bool waiting = silent.waitForConnections(static_cast<int>(i) + 1);
        EXPECT_TRUE(executor->stop());
        runner.join();
        ASSERT_TRUE(waiting);
        EXPECT_EQ(countLines(log, "Cannot open " + url + ": the pipeline was stopped"), 1) << log.text();
        EXPECT_EQ(countLines(log, "no answer within"), 0) << log.text();
    }
}
