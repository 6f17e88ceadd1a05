// Where a running pipeline's work goes: every routine places each execution
// through its device's resource manager (payload counters, perf traces of
// the placements), the routines leave the managers when the pipeline goes,
// and the affinity keys pin the stages' threads.
#include <gtest/gtest.h>
#include <sched.h>

#include <dirent.h>

#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>

#include "Connector.h"
#include "DeviceManagerIF.h"
#include "InferenceResMapIF.h"
#include "LoadParam.h"
#include "TaskManagerIF.h"
#include "executor_env.h"
#include "log_capture.h"
#include "thread_cpus.h"

using namespace sorv;

namespace {

const int kFrames = 48;  // frames of the generated clip

// A reference to the manager of one device type for the test's life, so
// that what a run left in it can be read after the executor unloaded it.
class HeldManager {
public:
    explicit HeldManager(DeviceType type) : m_type(type) {
        LoadParam load(type, "", "", false, 1000);
        DeviceManagerIF::GetDeviceManager()->LoadResource(&load);
        DeviceManagerIF::GetDeviceManager()->GetAllResourceByType(type, m_list);
    }
    ~HeldManager() { DeviceManagerIF::GetDeviceManager()->UnloadResource(m_list); }
    ResourceManagerIF::Ptr get() const { return m_list.empty() ? nullptr : m_list.front(); }

private:
    DeviceType m_type;
    std::vector<ResourceManagerIF::Ptr> m_list;
};

struct RunResult {
    bool ok = false;
    int outputs = 0;
};

// Builds and runs `text`; `whileRunning` is called once, from the first
// output, while every stage thread is alive. The routines the executor built
// are handed to `routines` (weakly), so that a test can see them go.
RunResult runPipeline(const std::string& text, std::vector<std::weak_ptr<Routine>>* routines = nullptr,
                      const std::function<void()>& whileRunning = nullptr) {
    RunResult result;
    auto cfg = exec_test::stringConfig(text);
    auto executor = std::make_shared<Executor>(cfg);
    std::mutex mutex;
    bool called = false;
    const bool started = executor->init(nullptr, [&](int, int, BufferMap map) {
        std::lock_guard<std::mutex> lock(mutex);
        for (const auto& entry : map) {
            if (entry.first.find("eos") != std::string::npos) return;
        }
        ++result.outputs;
        if (!called && whileRunning) whileRunning();
        called = true;
    });
    if (!started) return result;
    if (routines) {
        for (auto& task : executor->taskList()) {
            std::vector<std::shared_ptr<Routine>> list;
            task->getRoutineSet(list);
            routines->insert(routines->end(), list.begin(), list.end());
        }
    }
    result.ok = executor->run(nullptr);
    executor->stop();
    return result;
}

// The perf traces of one device's placements: how many starts and ends,
// and the threads that started work.
struct Traces {
    int starts = 0;
    int ends = 0;
    std::set<std::string> threads;
    std::set<int> units;  // CPU numbers (CPU manager only)
};

Traces tracesOf(const sorv_test::LogCapture& log, const std::string& startWord, const std::string& endWord) {
    Traces t;
    const std::regex start("\\[sorv\\]\\[perf\\]Thread:([0-9]+) Tick:-?[0-9]+ " + startWord + "([0-9]*) Start$");
    const std::regex end("\\[sorv\\]\\[perf\\]Thread:[0-9]+ Tick:-?[0-9]+ " + endWord + " End$");
    for (const std::string& line : log.lines()) {
        std::smatch m;
        if (std::regex_search(line, m, start)) {
            ++t.starts;
            t.threads.insert(m[1]);
            if (m[2].length() > 0) t.units.insert(std::stoi(m[2]));
        } else if (std::regex_search(line, end)) {
            ++t.ends;
        }
    }
    return t;
}

struct DeviceCase {
    const char* name;
    DeviceType device;
    const char* startWord;  // of the device's perf traces
    const char* endWord;
    std::string text;       // the pipeline
    int tasks;              // tasks whose routines run on the device
    int work;               // their executions in a pass, at least
};

std::string clip() { return sorv_test::fixture("clip_small.mp4"); }
std::string model() { return sorv_test::fixture("tiny_detect.onnx"); }

// Demux (1), decode (2), scale (3), infer (4), generic (5), and an encoder
// (6) of the decoded pictures; `system` chooses the devices.
std::string fullPipeline(const std::string& system, const std::string& encoded, int encType) {
    return "[System]\npipeline=true\ngraph=5(4(3(2(1))))|6(2)\noutputtag=5\ntime=100000\nlog=31\n"
           "cpu_monitor_ratio=200000\ngpu_monitor_ratio=200000\nvpu_monitor_ratio=200000\n" +
           system + "[Demux]\nurl=" + clip() + "\ntag=1\n[Decode]\nurl=packet\nout=(176,144,3)\ntag=2\n" +
           "[Vpp]\nmode=1\nout=(0,0,32,32,4)\ntag=3\n[Inference]\nmodel=" + model() + "\nbatch=2\ngroup=2\ntag=4\n" +
           "[Generic]\ntag=5\n[Encode]\nurl=" + encoded + "\nwidth=88\nheight=72\nencType=" + std::to_string(encType) +
           "\ntag=6\n";
}

// Decode (2), scale (3), infer (4) on `system`'s devices.
std::string inferencePipeline(const std::string& system) {
    return "[System]\npipeline=true\ngraph=4(3(2))\noutputtag=4\ntime=100000\nlog=31\n"
           "cpu_monitor_ratio=200000\ngpu_monitor_ratio=200000\nvpu_monitor_ratio=200000\n" +
           system + "[Decode]\nurl=" + clip() + "\nout=(176,144,3)\ntag=2\n[Vpp]\nmode=1\nout=(0,0,32,32,4)\ntag=3\n" +
           "[Inference]\nmodel=" + model() + "\nbatch=2\ngroup=2\ntag=4\n";
}

TEST(ExecutorPlacement, EveryRoutinePlacesItsWorkThroughItsDeviceManager) {
    const std::string dir = sorv_test::makeTempDir("placement");
    // A stage executes once per frame, inference once per batch of 2.
    const int inference = kFrames / 2;
    const DeviceCase cases[] = {
        // Demux, decode, scaling, inference, generic and encode routines.
        {"CPU", DEVICE_CPU, "CPU", "CPU",
         fullPipeline("cpu_decode=true\ncpu_vpp=true\ncpu_inference=true\n", dir + "/cpu.mp4", 0), 6,
         5 * kFrames + inference},
        // The GenX decode, scaling, inference and FFmpeg encode routines.
        {"GPU", DEVICE_GPU_GENX, "GPU", "GPU",
         fullPipeline("gpu_decode=true\ngpu_vpp=true\ngpu_inference=true\n", dir + "/gpu.mp4", 1), 4,
         3 * kFrames + inference},
        {"VPU", DEVICE_VPU_MOVI, "VPU", "VPU",
         inferencePipeline("cpu_decode=true\ncpu_vpp=true\nvpu_inference=true\n"), 1, inference},
        {"multi-device", DEVICE_MULTI, "Multi", "multi device",
         inferencePipeline("cpu_decode=true\ncpu_vpp=true\nmulti_device_inference=HDDL(100),GPU(1),CPU(1)\n"), 1,
         inference},
    };
    FLAGS_v = 16;  // perf traces
    // The VPU metrics come from the process's inference core, made here as
    // the executor makes it, so that the test's own reference can load.
    InferenceResMapIF::getInferenceEngineCoreResourceMap()->init(1);
    for (const DeviceCase& c : cases) {
        SCOPED_TRACE(c.name);
        HeldManager held(c.device);
        ResourceManagerIF::Ptr manager = held.get();
        ASSERT_NE(manager, nullptr);
        std::vector<std::weak_ptr<Routine>> routines;
        RunResult run;
        {
            sorv_test::LogCapture log;
            run = runPipeline(c.text, &routines);
            EXPECT_TRUE(run.ok) << log.text();
            EXPECT_EQ(run.outputs, kFrames);

            const Traces t = tracesOf(log, c.startWord, c.endWord);
            // Every task of the device placed its work, each execution once
            // and each placement given back.
            EXPECT_EQ(static_cast<int>(t.threads.size()), c.tasks) << log.text().substr(0, 4000);
            EXPECT_EQ(t.starts, t.ends);
            EXPECT_GE(t.starts, c.work);
            if (c.device == DEVICE_CPU) {
                ASSERT_FALSE(t.units.empty());
                EXPECT_LT(*t.units.rbegin(), static_cast<int>(sysconf(_SC_NPROCESSORS_CONF)));
            }
        }
        // The pass's payload (the executor resets counter 0 before it): one
        // for each execution, the one that ends each stream included; all
        // of it given back.
        EXPECT_EQ(manager->getAccPayload(0), c.work + c.tasks);
        EXPECT_EQ(manager->getCurPayload(0), 0);
        std::string held_now;
        manager->getPerfDescription(held_now);
        EXPECT_EQ(held_now.find_first_of("123456789", held_now.find(']') + 1), std::string::npos) << held_now;
        // The pipeline is gone, and its routines with it: the manager no
        // longer holds them.
        ASSERT_FALSE(routines.empty());
        for (const auto& r : routines) EXPECT_TRUE(r.expired());
    }
}

// ---- Affinity and request counts ----

std::set<int> allowedCpus() { return sorv_test::callingThreadCpus(); }

std::string maskOf(int cpu) { return std::string(cpu, '0') + "1"; }

std::string readText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// "0-2,5" as a set.
std::set<int> parseList(const std::string& list) {
    std::set<int> cpus;
    std::stringstream ss(list);
    for (std::string range; std::getline(ss, range, ',');) {
        const size_t dash = range.find('-');
        const int a = std::stoi(range.substr(0, dash));
        const int b = dash == std::string::npos ? a : std::stoi(range.substr(dash + 1));
        for (int i = a; i <= b; ++i) cpus.insert(i);
    }
    return cpus;
}

struct ThreadCpus {
    std::string name;
    std::set<int> cpus;
};

// The name of each of the process's threads and the CPUs it may run on, by
// thread id.
std::map<std::string, ThreadCpus> threadsById() {
    std::map<std::string, ThreadCpus> result;
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr) return result;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        const std::string base = std::string("/proc/self/task/") + entry->d_name;
        std::string name = readText(base + "/comm");
        if (!name.empty() && name.back() == '\n') name.pop_back();
        std::istringstream status(readText(base + "/status"));
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("Cpus_allowed_list:", 0) != 0) continue;
            result[entry->d_name] = {name, parseList(line.substr(line.find_first_not_of(" \t", 18)))};
        }
    }
    closedir(dir);
    return result;
}

// The same by thread name (one entry per thread).
std::multimap<std::string, std::set<int>> threadAffinities() {
    std::multimap<std::string, std::set<int>> result;
    for (const auto& thread : threadsById()) result.emplace(thread.second.name, thread.second.cpus);
    return result;
}

TEST(ExecutorPlacement, AffinityKeysPinTheStageThreadsAndRequestCountsReachTheRoutines) {
    const std::set<int> cpus = allowedCpus();
    if (cpus.size() < 2) GTEST_SKIP() << "needs two CPUs to tell the affinities apart";
    const std::vector<int> list(cpus.begin(), cpus.end());
    const int a = list[0], b = list[1], c = list[list.size() > 2 ? 2 : 0];
    const std::string dir = sorv_test::makeTempDir("affinity");
    // [System] cpu_affinity pins every stage thread; [Decode] and [Vpp]
    // give their own. The decoder runs two codec threads, which follow its
    // stage's CPUs.
    const std::string text = "[System]\npipeline=true\ngraph=5(4(3(2)))|6(2)\noutputtag=5\ntime=100000\n"
                             "cpu_decode=true\ncpu_vpp=true\ncpu_inference=true\ncpu_monitor_ratio=200000\n"
                             "cpu_affinity=" + maskOf(a) + "\n"
                             "[Decode]\nurl=" + clip() + "\nout=(176,144,3)\ntag=2\nthread=2\ncpu_affinity=" +
                             maskOf(b) + "\n[Vpp]\nmode=1\nout=(0,0,32,32,4)\ntag=3\nnreq=3\ncpu_affinity=" +
                             maskOf(c) + "\n[Inference]\nmodel=" + model() + "\ntag=4\n[Generic]\ntag=5\n"
                             "[Encode]\nurl=" + dir + "/out.mp4\nwidth=88\nheight=72\ntag=6\nnreq=2\n";

    auto cfg = exec_test::stringConfig(text);
    auto executor = std::make_shared<Executor>(cfg);
    std::multimap<std::string, std::set<int>> seen;
    std::mutex mutex;
    bool taken = false;
    ASSERT_TRUE(executor->init(nullptr, [&](int, int, BufferMap) {
        std::lock_guard<std::mutex> lock(mutex);
        if (!taken) seen = threadAffinities();
        taken = true;
    }));
    // The request counts reach the routines of their stages.
    std::map<int, std::string> depth;  // stage kind -> "ASYNC_DEPTH"
    for (auto& task : executor->taskList()) {
        auto* stage = dynamic_cast<Connector*>(task->getParam().get());
        std::vector<std::shared_ptr<Routine>> routines;
        if (!stage || !task->getRoutineSet(routines)) continue;
        RoutineConfig options;
        routines.front()->getOptions(options);
        depth[stage->m_eType] = options.count("ASYNC_DEPTH") ? options["ASYNC_DEPTH"] : "none";
    }
    EXPECT_EQ(depth[EP_TYPE_VPP], "3");
    EXPECT_EQ(depth[EP_TYPE_ENCODE], "2");
    EXPECT_TRUE(executor->run(nullptr));
    executor->stop();
    executor.reset();

    ASSERT_TRUE(taken);
    const std::set<int> onA{a}, onB{b}, onC{c};
    const auto expectAll = [&](const std::string& name, const std::set<int>& want, size_t atLeast) {
        size_t n = 0;
        for (auto it = seen.lower_bound(name); it != seen.upper_bound(name); ++it, ++n)
            EXPECT_EQ(it->second, want) << name;
        EXPECT_GE(n, atLeast) << name << " threads";
    };
    expectAll("Task-Decode-0-0", onB, 2);  // the stage's thread and its codec threads
    expectAll("Task-Vpp-0-0", onC, 1);
    expectAll("Task-Generic-0-", onA, 1);
    expectAll("Task-Encode-0-0", onA, 1);
    // The inference stage's thread (the process's OpenCV workers, named
    // after whichever stage thread started them, may be older).
    bool inferOnA = false;
    for (auto it = seen.lower_bound("Task-Infer-0-0"); it != seen.upper_bound("Task-Infer-0-0"); ++it)
        inferOnA = inferOnA || it->second == onA;
    EXPECT_TRUE(inferOnA);
}

// [System] cpu_affinity keeps the pipeline's work off the CPUs it marks
// (the CPU manager places none of its executions there) from its first
// load on, also on a manager that another user loaded first (as the
// agent's pipeline manager does), and holds for that pipeline alone: the
// next pipeline of the process places and pins as if it had never been.
TEST(ExecutorPlacement, SystemAffinityActsForItsOwnPipelineOnly) {
    const std::set<int> cpus = allowedCpus();
    if (cpus.size() < 2 || *cpus.begin() != 0) GTEST_SKIP() << "needs CPUs 0 and another to tell placements apart";
    FLAGS_v = 16;  // perf traces
    const std::string masked = inferencePipeline("cpu_decode=true\ncpu_vpp=true\ncpu_inference=true\n"
                                                 "cpu_affinity=1\n");
    const std::string plain = inferencePipeline("cpu_decode=true\ncpu_vpp=true\ncpu_inference=true\n");
    const auto unitsOf = [](const std::string& text, std::map<std::string, ThreadCpus>* threads) {
        sorv_test::LogCapture log;
        const RunResult run = runPipeline(text, nullptr, [&] {
            if (threads) *threads = threadsById();
        });
        EXPECT_TRUE(run.ok) << log.text();
        const Traces t = tracesOf(log, "CPU", "CPU");
        EXPECT_GE(t.starts, 2 * kFrames) << log.text().substr(0, 4000);
        return t.units;
    };
    {
        // The CPU manager is already loaded, without any affinity; a
        // pipeline that gives none has left free slots on CPU 0, which the
        // manager would reuse first.
        HeldManager held(DEVICE_CPU);
        EXPECT_EQ(unitsOf(plain, nullptr).count(0), 1u);
        const std::set<int> own = unitsOf(masked, nullptr);
        EXPECT_FALSE(own.empty());
        EXPECT_EQ(own.count(0), 0u) << "the masked pipeline placed work on CPU 0";
    }
    // Loaded by the masked pipeline itself (as in the launcher), then by
    // the next one.
    EXPECT_EQ(unitsOf(masked, nullptr).count(0), 0u) << "the masked pipeline placed work on CPU 0";
    // Its stage threads (and the threads they start) are its own: new ones,
    // not pinned. Older threads (OpenCV's workers) are left out.
    const std::map<std::string, ThreadCpus> before = threadsById();
    std::map<std::string, ThreadCpus> threads;
    EXPECT_EQ(unitsOf(plain, &threads).count(0), 1u) << "the other pipeline kept off CPU 0";
    int stageThreads = 0;
    for (const auto& thread : threads) {
        if (before.count(thread.first) != 0 || thread.second.name.rfind("Task-", 0) != 0) continue;
        ++stageThreads;
        EXPECT_EQ(thread.second.cpus, cpus) << thread.second.name << " is pinned by the pipeline before";
    }
    EXPECT_GE(stageThreads, 3);
}

}  // namespace
