// Building an executor without running it: queue names and task order, the
// routines, configuration maps, program parameters and thread counts of
// every stage kind, the graph wiring, benchmark data and refused builds.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "PDecExecuteParam.h"
#include "PGenericExecuteParam.h"
#include "PRoutine.h"
#include "PTask.h"
#include "ProgramParam.h"
#include "executor_env.h"
#include "log_capture.h"

using namespace sorv;

namespace {

// The program parameters a task keeps next to its routines.
struct TaskPeek : Task {
    using Task::m_vProgramParams;
};
std::vector<std::shared_ptr<ProgramParam>>& programs(Task& task) { return task.*(&TaskPeek::m_vProgramParams); }

std::vector<std::shared_ptr<Routine>> routinesOf(Task& task) {
    std::vector<std::shared_ptr<Routine>> list;
    task.getRoutineSet(list);
    return list;
}

std::map<std::string, std::string> optionsOf(const std::shared_ptr<Routine>& routine) {
    std::map<std::string, std::string> options;
    routine->getOptions(options);
    return options;
}

std::shared_ptr<Executor> built(const std::string& text) {
    auto cfg = exec_test::stringConfig(text);
    auto executor = std::make_shared<Executor>(cfg);
    EXPECT_TRUE(executor->init(nullptr, nullptr));
    return executor;
}

TEST(TaskQueues, NamesFollowKindThenStreamThenSection) {
    auto executor = built("[System]\ndensity=2\ncpu_inference=true\n[Inference]\nmodel=a.onnx\n"
                          "[Inference]\nmodel=b.onnx\n[Decode]\nurl=x.mp4\n");
    std::vector<std::string> names;
    for (auto& q : executor->queueList()) names.push_back(q->getName());
    EXPECT_EQ(names, (std::vector<std::string>{"Task-Infer-0-0", "Task-Infer-1-0", "Task-Infer-0-1", "Task-Infer-1-1",
                                               "Task-Decode-0-0", "Task-Decode-0-1"}));
    ASSERT_EQ(executor->taskList().size(), 6u);
    ASSERT_EQ(executor->eventList().size(), 6u);
    EXPECT_NE(dynamic_cast<PDecExecuteParam*>(executor->taskList()[5]->getParam().get()), nullptr);
    // Density 0 makes nothing; a second call appends an independent set.
    executor->store()->m_iDensity = 0;
    Executor::TaskList tasks;
    Executor::QueueList queues;
    Executor::EventList events;
    EXPECT_TRUE(executor->initTaskQueue(tasks, queues, events, nullptr));
    EXPECT_TRUE(tasks.empty() && queues.empty() && events.empty());
    EXPECT_TRUE(executor->stop());
}

// Task layout at density 1: inference 0-1, demux 2, decode 3, encode 4-6,
// scaling 7, generic 8.
const char* const kAllKinds =
    "[System]\nthread=3\nnreq=3\ncpu_inference=true\n"
    "[Demux]\nurl=a.mp4\ntag=1\n"
    "[Decode]\nurl=packet\ncache=2\ntag=2\nvpp_mode=0\n"
    "[Inference]\nmodel=m/%/a.onnx\ngroup=4\nnreq=4\ntag=4\ncpu_throughput_streams=2\ncpu_threads_per_stream=4\n"
    "[Inference]\nmodel=b.onnx\ngroup=8\n"
    // Entry j of a key is its (j+1)-th line: the first encoder is the
    // FFmpeg one, the second the MSDK one, the third has no type.
    "[Encode]\nurl=o1.mp4\nnreq=0\nthread=0\nencType=2\n"
    "[Encode]\nurl=o2.mp4\nencType=3\n"
    "[Encode]\nurl=o3.mp4\n"
    "[Vpp]\nmode=2\ntag=3\ncache=2\n"
    "[Generic]\ntag=5\nthread=0\n";

TEST(TaskBuilding, EveryKindGetsItsRoutinesMapsProgramsAndThreads) {
    auto executor = built(kAllKinds);
    auto& t = executor->taskList();
    ASSERT_EQ(t.size(), 9u);

    // Inference: one CPU routine per section, "%" becomes "32" for the CPU.
    auto infer0 = routinesOf(*t[0]);
    ASSERT_EQ(infer0.size(), 1u);
    EXPECT_NE(dynamic_cast<PCpuInferenceRoutine*>(infer0[0].get()), nullptr);
    auto* prog0 = dynamic_cast<InferProgramParam*>(programs(*t[0])[0].get());
    ASSERT_NE(prog0, nullptr);
    EXPECT_EQ(prog0->m_strModel, "m/32/a.onnx");
    EXPECT_EQ(prog0->m_iBatchSize, 1);
    EXPECT_EQ(prog0->m_eInputPrecMode, I8);
    EXPECT_EQ(prog0->m_iBufferSharing, -1);
    auto opt0 = optionsOf(infer0[0]);
    EXPECT_EQ(opt0["CPU_THROUGHPUT_STREAMS"], "2");
    EXPECT_EQ(opt0["CPU_THREADS_NUM"], "8");
    EXPECT_EQ(opt0["ASYNC_DEPTH"], "4");
    // The second section sets nothing: streams fall back to 1, its request
    // count is [System]'s, and it gets no thread count of the first
    // section's.
    auto opt1 = optionsOf(routinesOf(*t[1])[0]);
    EXPECT_EQ(opt1["CPU_THROUGHPUT_STREAMS"], "1");
    EXPECT_EQ(opt1.count("CPU_THREADS_NUM"), 0u);
    EXPECT_EQ(opt1["ASYNC_DEPTH"], "3");
    EXPECT_EQ(executor->store()->m_mCpuDeviceCfg.count("CPU_THREADS_NUM"), 0u);
    EXPECT_EQ(executor->store()->m_vInferCpuWeight, (std::vector<int>{1, 1}));
    EXPECT_EQ(executor->loadedNetworkMap().size(), 2u);

    // Demux: never a thread count.
    EXPECT_EQ(t[2]->getAsyncThreadCount(), 0);
    EXPECT_EQ(optionsOf(routinesOf(*t[2])[0])["LOOP"], "0");

    // Decode: queue size from the largest group, depth from [System] nreq
    // because the cache (2) is below it; low power from vpp_mode 0.
    auto dec = optionsOf(routinesOf(*t[3])[0]);
    EXPECT_EQ(dec["BUFFER_QUEUE_SIZE"], "8");
    EXPECT_EQ(dec["ASYNC_DEPTH"], "3");
    EXPECT_EQ(dec["SKIP"], "0");
    auto* decProg = dynamic_cast<PDecProgramParam*>(programs(*t[3])[0].get());
    ASSERT_NE(decProg, nullptr);
    EXPECT_TRUE(decProg->m_bLowPower);
    EXPECT_TRUE(decProg->m_noDemux);
    EXPECT_EQ(t[3]->getAsyncThreadCount(), 3);
    // The stage's thread count is the decoder's codec threads.
    EXPECT_EQ(dec["THREADS"], "3");

    // Encode: encoder by type, depth and thread fallbacks.
    struct {
        size_t index;
        bool cpu, ffmpeg, msdk;
        int threads;
    } encoders[] = {{4, false, true, false, 3}, {5, false, false, true, 3}, {6, true, false, false, 3}};
    for (const auto& e : encoders) {
        SCOPED_TRACE("task " + std::to_string(e.index));
        auto r = routinesOf(*t[e.index]);
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(dynamic_cast<PCpuEncRoutine*>(r[0].get()) != nullptr, e.cpu);
        EXPECT_EQ(dynamic_cast<PGenXEncFFmpegRoutine*>(r[0].get()) != nullptr, e.ffmpeg);
        EXPECT_EQ(dynamic_cast<PGenXEncMsdkRoutine*>(r[0].get()) != nullptr, e.msdk);
        EXPECT_EQ(optionsOf(r[0])["ASYNC_DEPTH"], "3");
        EXPECT_EQ(optionsOf(r[0])["BUFFER_QUEUE_SIZE"], "8");
        EXPECT_EQ(t[e.index]->getAsyncThreadCount(), e.threads);
        EXPECT_EQ(optionsOf(r[0])["THREADS"], std::to_string(e.threads));
    }

    // Scaling: mode 2 on the CPU gives a CPU and a GPU routine with their
    // own programs; the cache is raised to the largest inference nreq.
    auto vpp = routinesOf(*t[7]);
    ASSERT_EQ(vpp.size(), 2u);
    EXPECT_EQ(vpp[0]->getTypes(), DEVICE_CPU);
    EXPECT_NE(dynamic_cast<PGenXVppRoutine*>(vpp[1].get()), nullptr);
    ASSERT_EQ(programs(*t[7]).size(), 2u);
    auto* vppProg = dynamic_cast<VppProgramParam*>(programs(*t[7])[0].get());
    auto* vppProg2 = dynamic_cast<VppProgramParam*>(programs(*t[7])[1].get());
    ASSERT_TRUE(vppProg && vppProg2);
    EXPECT_TRUE(vppProg->m_bLowPower);
    EXPECT_FALSE(vppProg2->m_bLowPower);
    EXPECT_EQ(vppProg->m_iBufferCache, 4);
    EXPECT_EQ(executor->store()->m_vVppCache[0], 4);
    EXPECT_EQ(t[7]->getAsyncThreadCount(), 3);

    // Generic: an explicit thread 0 is kept.
    EXPECT_NE(dynamic_cast<PGenericExecuteParam*>(t[8]->getParam().get()), nullptr);
    EXPECT_EQ(t[8]->getAsyncThreadCount(), 0);

    // Registered tags: demux 1, decode 2, scaling 3, inference 4, generic 5.
    std::vector<int> tags;
    for (auto& entry : executor->connectorMap()) tags.push_back(entry.first);
    EXPECT_EQ(tags, (std::vector<int>{1, 2, 3, 4, 5}));
    EXPECT_TRUE(executor->stop());
}

// The name of the input a scaling or inference stage without a
// pre-processing hook takes: the first output of the stage before it.
TEST(TaskBuilding, DefaultInputIsTheFirstOutputOfTheStageBefore) {
    const std::string hooks = exec_test::writeRenameHooks();
    const std::string stages =
        "[Decode]\nurl=a.mp4\nout=(64,48,3)\nout=(176,144,0)\ntag=2\n"
        "[Decode]\nurl=b.mp4\nout=(0,0,3)\ntag=6\n"
        // Hook lists line up with the sections only when the first has one.
        "[Vpp]\nmode=1\nout=(0,0,32,32,4)\ntag=8\npre_processing=" + hooks + ":to_scaler\nget_object=" + hooks +
        ":get_object\n"
        "[Vpp]\nmode=1\nout=(0,0,32,32,4)\ntag=3\n"
        "[Vpp]\nmode=1\nout=(0,0,32,32,4)\ntag=7\n"
        "[Inference]\nmodel=a.onnx\ntag=4\n"
        "[Inference]\nmodel=b.onnx\ntag=9\n";
    const struct {
        std::string graph;
        std::vector<std::string> vpp;    // DEFAULT_INPUT_NAME of tags 8, 3, 7 ("" for none)
        std::vector<std::string> infer;  // of tags 4, 9
    } cases[] = {
        // Tag 7 takes a decoder output of the stream's own size (named by
        // the routine once it sees it); tag 8 has a hook; inference 9 takes
        // the first stage before it that has a name: scaling stage 7.
        {"4(3(2))|7(6)|8(2)|9(7,6)", {"", "2-dec_output_64x48", ""}, {"3-output0", "7-output0"}},
        // Tag 4 behind a decoder directly.
        {"4(2)|3(2)|7(6)|8(2)|9(6)", {"", "2-dec_output_64x48", ""}, {"2-dec_output_64x48", ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.graph);
        auto executor = built("[System]\npipeline=true\ngraph=" + c.graph + "\ncpu_inference=true\n" + stages);
        auto& t = executor->taskList();
        // Task layout: inference 0-1, decode 2-3, scaling 4-6.
        ASSERT_EQ(t.size(), 7u);
        for (size_t k = 0; k < 3; ++k) EXPECT_EQ(optionsOf(routinesOf(*t[4 + k])[0])["DEFAULT_INPUT_NAME"], c.vpp[k]);
        for (size_t k = 0; k < 2; ++k) EXPECT_EQ(optionsOf(routinesOf(*t[k])[0])["DEFAULT_INPUT_NAME"], c.infer[k]);
        EXPECT_TRUE(executor->stop());
    }
}

TEST(TaskBuilding, GetObjectParameterTakesTheStreamNumber) {
    const struct {
        const char* text;
        int number;
        const char* expected;
    } cases[] = {{"frame{d}.bin", 2, "frame2.bin"}, {"{d}-{d}", 3, "3-3"}, {"plain", 7, "plain"}, {"", 1, ""}};
    for (const auto& c : cases) EXPECT_EQ(filterGetParam(c.text, c.number), c.expected) << c.text;
}

TEST(Wiring, StreamsPairUpAndEachOutputConnectorForwardsOnce) {
    // A demux stage 1 feeds generic stages 2 and 3; the output tag is the
    // shared source, which is reached from both expressions.
    auto executor = built("[System]\ndensity=2\npipeline=true\ngraph=2(1)|3(1)\noutputtag=1\n"
                          "[Demux]\nurl=a.mp4\ntag=1\n[Generic]\ntag=2\n[Generic]\ntag=3\n");
    auto& c = executor->connectorMap();
    ASSERT_EQ(c[1].size(), 2u);
    for (size_t s = 0; s < 2; ++s) {
        SCOPED_TRACE("stream " + std::to_string(s));
        EXPECT_EQ(c[1][s]->m_vOutputs, (std::vector<Connector*>{c[2][s], c[3][s]}));
        EXPECT_EQ(c[2][s]->m_vInputs, (std::vector<Connector*>{c[1][s]}));
        EXPECT_EQ(c[3][s]->m_vInputs, (std::vector<Connector*>{c[1][s]}));
        EXPECT_EQ(c[1][s]->m_vOutputCBs.size(), 1u);
        EXPECT_TRUE(c[2][s]->m_vOutputCBs.empty());
    }
    EXPECT_TRUE(executor->stop());
}

TEST(Wiring, GraphModeOffWiresNothing) {
    auto executor = built("[System]\ngraph=2(1)\noutputtag=2\n[Generic]\ntag=1\n[Generic]\ntag=2\n");
    for (auto& entry : executor->connectorMap()) {
        for (Connector* c : entry.second) {
            EXPECT_TRUE(c->m_vOutputs.empty() && c->m_vInputs.empty() && c->m_vOutputCBs.empty());
        }
    }
    EXPECT_TRUE(executor->stop());
}

// "2(1,1)|3(2,2)|...": each stage twice a dependency of the next, so the
// wiring would visit the first stages 2^n times.
std::string doublingGraph(int stages) {
    std::string text = "[System]\npipeline=true\ngraph=";
    for (int t = 2; t <= stages; ++t) {
        if (t > 2) text += "|";
        text += std::to_string(t) + "(" + std::to_string(t - 1) + "," + std::to_string(t - 1) + ")";
    }
    text += "\n[Demux]\nurl=a.mp4\ntag=1\n";
    for (int t = 2; t <= stages; ++t) text += "[Generic]\ntag=" + std::to_string(t) + "\n";
    return text;
}

std::string writeText(const std::string& name, const std::string& text) {
    const std::string path = sorv_test::makeTempDir("execbuild") + "/" + name;
    std::ofstream(path) << text;
    return path;
}

// A demux stage (tag 1) and a generic stage (tag 2) in graph mode; `system`
// adds [System] lines (the graph among them) and may open further sections.
std::string demuxGeneric(const std::string& system) {
    return "[Demux]\nurl=a.mp4\ntag=1\n[Generic]\ntag=2\n[System]\npipeline=true\n" + system;
}

TEST(Build, RefusedBuildsFailInitAndNameTheSection) {
    const std::string doubling = doublingGraph(30);
    const struct {
        std::string text;
        const char* error;
    } cases[] = {
        {"[Vpp]\nmode=5\n", "could not be loaded"},
        // No inference device is enabled: no manager serves the section.
        {"[Inference]\nmodel=a.onnx\n", "Inference section 0: no loaded device manager serves its devices"},
        {"[System]\npipeline=true\ngraph=1(1)\n[Generic]\ntag=1\n", "stage 1 would depend on itself"},
        {doubling, "asks for too many connections"},
        // Nothing to run.
        {"", "the configuration describes no stage"},
        {"[System]\n[ImageInput]\ntag=1\n", "the configuration describes no stage"},
        {"[System]\ndensity=0\n[Generic]\ntag=1\n", "could not be loaded"},
        // A pass of no frame per stage: the run would process nothing, and a
        // tuning run would tune for nothing.
        {"[System]\ntime=0\n[Generic]\ntag=1\n", "Invalid System time! Line 2 of the configuration text, "
                                                  "\"time=0\": [System] time takes an integer of at least 1"},
        {"[System]\ntime=-1\n[Generic]\ntag=1\n", "Invalid System time! Line 2"},
        // Graph texts that would wire nothing, or leave stages waiting: the
        // reader refuses them, naming the graph's line.
        {demuxGeneric("graph=abc\n"), "Invalid System graph! Line 8 of the configuration text, \"graph=abc\": the "
                                       "stage graph is refused: expected a stage tag but found 'a' at character 1"},
        {demuxGeneric("graph=5,4,3,2\n"), "is refused: unexpected ',' at character 2"},
        {demuxGeneric("graph=2(1\n"), "is refused: a '(' is not closed at character 4"},
        {demuxGeneric("graph=2(-1)\n"), "is refused: expected a stage tag but found '-' at character 3"},
        {demuxGeneric("graph=2(1)|\n"), "is refused: expected a stage tag at the end of the text at character 6"},
        {demuxGeneric("graph=2(256)\n"), "is refused: a stage tag must be below 256 at character 3"},
        {demuxGeneric(""), "Invalid System graph! [System] pipeline=true joins the stages by the stage graph, and no "
                           "graph line gives one"},
        {demuxGeneric("graph=2(9)\n"), "\"graph=2(9)\": it names stage 9, which no section has (the sections' "
                                        "tags: 1, 2)"},
        {demuxGeneric("graph=2\n"), "\"graph=2\": the [Demux] section with tag 1 is not in it"},
        {demuxGeneric("graph=1;2(1)\n"), "the [Generic] section with tag 2 is named only after its first ';'"},
        {demuxGeneric("graph=2(1)\n[Decode]\nurl=b.mp4\n"), "a [Decode] section has no tag"},
        {demuxGeneric("graph=1|2\n"), "the [Generic] stage with tag 2 takes its frames from other stages, but the "
                                       "stage graph gives it none"},
        {demuxGeneric("graph=2(1)\n[ImageInput]\ntag=7\n"), "the [ImageInput] section with tag 7 is not in it"},
        // The optimizer configuration cannot be used.
        {"[System]\noptimizer_cfg=/nonexistent/opt.cfg\n[Generic]\ntag=1\n",
         "the optimizer configuration /nonexistent/opt.cfg ([System] optimizer_cfg) could not be read"},
        {"[System]\noptimizer_cfg=" + writeText("ga.cfg", "[System]\noptimizer=GA\n[GA]\npop_size=0\n") +
             "\n[Generic]\ntag=1\n",
         "Invalid GA pop_size!"},
        {"[System]\noptimizer_cfg=" + writeText("xx.cfg", "[System]\noptimizer=SA\n") + "\n[Generic]\ntag=1\n",
         "names the algorithm \"SA\"; [System] optimizer must be PSO, GA or DE"},
        // A tuning run without a train_ key would run every pass of one
        // unchanged configuration and call one of them the best.
        {"[System]\noptimizer_cfg=" + writeText("pso.cfg", "[System]\noptimizer=PSO\n[PSO]\nswarm_num=2\n") +
             "\n[Generic]\ntag=1\nthread=2\n",
         "but no train_ key gives it a parameter to tune"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        sorv_test::LogCapture log(LOG_MASK_ERROR);
        auto cfg = exec_test::stringConfig(c.text);
        auto executor = std::make_shared<Executor>(cfg);
        EXPECT_FALSE(executor->init(nullptr, nullptr));
        EXPECT_TRUE(log.contains(c.error)) << log.text();
        BufferMap none;
        EXPECT_FALSE(executor->addInput(0, none, -1));  // at once, not waiting
        EXPECT_FALSE(executor->run(nullptr));
        EXPECT_EQ(executor->getBenchmarkData(), nullptr);
    }
    std::map<std::string, std::string> unknown{{"Type", "Nothing"}};
    auto executor = std::make_shared<Executor>(unknown);
    EXPECT_FALSE(executor->init(nullptr, nullptr));
    EXPECT_FALSE(executor->stop());
}

// A hook file that fails to import fails the build: the run's first error,
// which its client is told, names the hook's step, the file and the
// import's own error, and the log names the stage whose hook it is.
TEST(Build, AHookFileThatFailsToImportFailsInitAndSaysWhy) {
    const std::string broken = writeText("broken_hooks.py", "def get_object():\n    return 1\n"
                                                            "raise RuntimeError('this hook file is broken')\n");
    const std::string text = "[System]\npipeline=true\ngraph=2(1)\n[ImageInput]\ntag=1\n[Generic]\ntag=2\n"
                             "pre_processing=" + broken + ":rename\nget_object=" + broken + ":get_object\n";
    sorv_test::LogCapture log(LOG_MASK_ERROR);
    auto cfg = exec_test::stringConfig(text);
    auto executor = std::make_shared<Executor>(cfg);
    ErrorRecord record;
    {
        ErrorRecord::Scope scope(&record);
        EXPECT_FALSE(executor->init(nullptr, nullptr));
    }
    EXPECT_EQ("Python get-object hook: the hook file " + broken +
                  " cannot be loaded: RuntimeError: this hook file is broken",
              record.first());
    EXPECT_TRUE(log.contains("The Python hook of the task of [Generic] section 0 in stream 0 cannot be used"))
        << log.text();
}

TEST(Build, CountsOutOfRangeFromTheCommandLineFailInit) {
    // The command line fills the store without the configuration reader's
    // checks; the inference stage would refuse every read of its input (a
    // batch of 0) or take no frame at all (a group of 0), and the density
    // must pass the same rule as in a configuration text.
    const struct {
        std::string options, error;
    } cases[] = {
        {"-ib 0", "Inference section 0: batch 0 is below 1"},
        {"-ib abc", "Inference section 0: batch 0 is below 1"},
        {"-ig 0", "Inference section 0: group 0 is below 1"},
        {"-density 0", "[System] density is 0: a pipeline runs at least 1 stream"},
        {"-density -3", "[System] density is -3: a pipeline runs at least 1 stream"},
        {"-t 0", "[System] time (the launcher's -t) is 0"},
        // Image inputs feed one stream.
        {"-f " + writeText("images.cfg", "[ImageInput]\ntag=1\n") + " -density 2",
         "[System] density is 2, but the pipeline has [ImageInput] sections"},
    };
    for (const auto& c : cases) {
        sorv_test::LogCapture log(LOG_MASK_ERROR);
        std::map<std::string, std::string> cfg{{"Type", "Cmd"}, {"Cmd", "-m a.onnx -w a.onnx -dCPU " + c.options}};
        auto executor = std::make_shared<Executor>(cfg);
        EXPECT_FALSE(executor->init(nullptr, nullptr)) << c.options;
        EXPECT_TRUE(log.contains(c.error)) << log.text();
    }
}

TEST(BenchmarkData, KeysPerInstanceAndFramesPerSecondOfTheRoutines) {
    auto executor = built("[System]\ndensity=2\n[Demux]\nurl=a.mp4\n[Generic]\ntag=5\n");
    auto& t = executor->taskList();  // demux 0-1, generic 2-3
    ASSERT_EQ(t.size(), 4u);
    auto demuxRoutine = routinesOf(*t[1])[0];
    for (int i = 0; i < 100; ++i) t[1]->updateExecInfo(demuxRoutine, 20.0, 1);
    std::unique_ptr<BenchmarkData> data = executor->getBenchmarkData();
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data->streamIdx, 0);
    EXPECT_GT(data->timeStamp, 1600000000000ull);
    // The second stream's task replaces the first one's entry.
    EXPECT_EQ(data->moduleDatas, (std::map<std::string, std::string>{{"Demux_0_DEVICE_CPU", "50.000000"},
                                                                      {"Generic_0_DEVICE_CPU", "-1.000000"}}));
    EXPECT_TRUE(executor->stop());
}

TEST(PreTest, WeightIsWholeMillisecondsPerFrameAtLeastOne) {
    const struct {
        double fps;
        int weight;
    } cases[] = {{250.0, 4}, {2000.0, 1}, {0.0, 1}, {30.0, 33}};
    for (const auto& c : cases) EXPECT_EQ(preTestWeight(c.fps), c.weight) << c.fps;
}

TEST(PreTest, MeasuredWeightReachesTheSectionInEveryStream) {
    FLAGS_v = 16;
    const std::string model = sorv_test::fixture("tiny_detect.onnx");
    const struct {
        const char* extra;    // [System] or [Inference] lines
        bool measured;        // a CPU measuring run happens
        const char* logLine;  // expected in the log
    } cases[] = {
        {"", true, "Update CPU duration: "},
        {"[Inference]\ncpu_weight=3\n", false, "==== PreTest ===="},
        {"[System]\nbuffersharing=0\n", false, "BufferSharing Skip preTest"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.extra);
        sorv_test::LogCapture log;
        auto executor = built("[System]\ncpu_inference=true\ndensity=3\nlog=31\n[Inference]\nmodel=" + model +
                              "\n[Inference]\nmodel=" + model + "\n" + c.extra);
        auto& t = executor->taskList();
        ASSERT_EQ(t.size(), 6u);
        const std::vector<int> before = executor->store()->m_vInferCpuWeight;
        executor->preTest(t, executor->queueList(), executor->eventList());
        EXPECT_TRUE(log.contains(c.logLine)) << log.text();
        EXPECT_EQ(log.contains("PreTest CPU"), c.measured);
        const std::vector<int>& weights = executor->store()->m_vInferCpuWeight;
        if (!c.measured) {
            EXPECT_EQ(weights, before);
        } else {
            ASSERT_EQ(weights.size(), 2u);
            // Section 1 is tasks 1, 3 and 5; each keeps one CPU routine.
            for (size_t k : {1u, 3u, 5u}) {
                auto r = routinesOf(*t[k]);
                ASSERT_EQ(r.size(), 1u);
                EXPECT_EQ(r[0]->getWeight(), weights[1]) << "task " << k;
            }
            EXPECT_GE(weights[0], 1);
        }
        for (auto& entry : executor->connectorMap()) {
            for (Connector* conn : entry.second) EXPECT_TRUE(conn->m_bConnected.load());
        }
        EXPECT_TRUE(executor->stop());
    }
}

}  // namespace
