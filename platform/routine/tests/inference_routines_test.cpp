// Inference routines with OpenCV DNN on the generated ONNX model (input
// "data" 3x32x32, outputs "class_prob" 4 and "detection_out" 2x7), the
// network descriptions of the inference-runtime stand-in and the
// process-wide network map.
#include <gtest/gtest.h>
#include <opencv2/core/utility.hpp>

#include <cmath>
#include <map>
#include <typeinfo>

#include "DeviceSupport.h"
#include "InferenceEngine.h"
#include "InferenceResMapIF.h"
#include "InferenceRoutines.h"
#include "ProgramParam.h"
#include "fixtures.h"
#include "log_capture.h"
#include "routine_fakes.h"

using namespace sorv;

namespace {

// Pixel i of frame `frame`'s 3x32x32 item: a pattern that differs per frame.
uint8_t pixelOf(int frame, int i) { return static_cast<uint8_t>((frame * 37 + i * 13 + (i >> 5) * 7) & 0xff); }

// Reads like the inference stage with one item per frame: loads groups of
// `group` frames, hands out one batch per read, moves m_iFrame as the stage
// does, and reports the end once `frames` frames are used up. Finished
// batches are recorded by (first frame, batch number).
class InferParam : public ExecuteParam {
public:
    // The batch is the number of slots in each buffer handed out, the group is how many frames one
    // load covers, and `name` is the one input name the frames carry.
    InferParam(int batch, int group, int frames, std::string name = "data")
        : m_batch(batch), m_group(group), m_frames(frames), m_name(std::move(name)) {}

    // Works from m_iFrame as the caller left it. If it has passed the current group, the next
    // group is loaded; otherwise the next batch of the same group is read. Example, batch 2, group
    // 4, 8 frames, m_iFrame 0: the group 0-3 is loaded and frames 0 and 1 are filled, leaving
    // m_iFrame at -1. The caller's increment brings it back to 0, so frames 2 and 3 are read next
    // and m_iFrame is left at 3. After that, 4 starts the group 4-7, and 8 ends the stream.
    void* readInputBuffer(std::string& key, int& len, void* dst) override {
        if (m_iFrame > m_last) {
            // No frame is left after the last group: len -1 with a null return reports the end of
            // the stream.
            if (m_last + 1 >= m_frames) {
                len = -1;
                return nullptr;
            }
            // The last group may be short: with 10 frames in groups of 4, the third group holds
            // frames 8 and 9 only.
            m_first = m_last + 1;
            m_count = std::min(m_group, m_frames - m_first);
            m_last = m_first + m_count - 1;
            m_read = 0;
        } else {
            ++m_read;
            // Rewinding to the group's first frame lets each read of a group start from the same
            // frame.
            m_iFrame = m_first;
        }
        // Reads needed per group, rounded up: a group of 5 in batches of 3 takes 2 reads.
        const int batches = (m_count + m_batch - 1) / m_batch;
        const bool lastRead = m_read + 1 == batches;
        // A name mismatch consumes the whole group without filling anything, after recording the
        // carried name through leaveInputNames. The routine is expected to report that name in its
        // error.
        if (key != m_name) {  // no frame carries the name: the group counts as read
            leaveInputNames(*this, {m_name});
            // Setting m_iFrame to m_last means the caller's increment moves on to the next group
            // rather than rereading this one.
            m_iFrame = m_last;
            return nullptr;
        }
        // len is the whole batch's buffer in bytes, so each slot gets an equal share.
        const int unit = len / m_batch;
        for (int slot = 0; slot < m_batch; ++slot) {
            const int f = m_first + m_read * m_batch + slot;
            // The final batch of a short group is filled only partly. For group 5-9 in batches of
            // 3, the second read fills frames 8 and 9 and stops at slot 2; that slot keeps
            // whatever it held.
            if (f > m_last) break;
            auto* p = static_cast<uint8_t*>(dst) + slot * unit;
            for (int i = 0; i < unit; ++i) p[i] = pixelOf(f, i);
        }
        // After the group's last read, m_iFrame stays at m_last so the increment leads to a new
        // group. Before that, it is one below the group's first frame, so the increment returns to
        // that frame and the group continues.
        m_iFrame = lastRead ? m_last : m_iFrame - 1;
        return dst;
    }
    // Results are keyed by the finish frame and index, which the tests expect to be the group's
    // first frame and the batch number within the group. The end of the stream is recorded as an
    // entry holding "eos".
    void onFinish() override { finished[{m_iFinishFrame, m_iFinishIndex}] = m_mapOutputs; }

    std::map<std::pair<int, int>, BufferMap> finished;

private:
    int m_batch, m_group, m_frames;
    std::string m_name;
    // m_last starts at -1 so that the first read, with m_iFrame at 0 or above, loads the group
    // starting at frame 0.
    int m_last = -1, m_first = 0, m_count = 0, m_read = 0;
};

// Every routine here loads the tiny_detect.onnx fixture. Each test passes the same batch here as
// to its InferParam, so len divides evenly into slots.
std::shared_ptr<InferProgramParam> program(int batch) {
    return std::make_shared<InferProgramParam>(sorv_test::fixture("tiny_detect.onnx"), "", F32, I8, F32, bfyx, batch,
                                               1, 1, false, -1);
}

// Drives `routine` like a task: m_iFrame advances after every execution
// that handled a frame, until the routine reports the end.
int drive(Routine& routine, std::shared_ptr<ProgramParam> prog, ExecuteParam& ep) {
    int status = ROUTINE_STATUS_OK;
    int executions = 0;
    // The cap of 200 executions ends the loop even if a routine never reports the end; the last
    // status is returned either way.
    while (status == ROUTINE_STATUS_OK && executions++ < 200) {
        status = routine.executeProgram(prog, &ep);
        if (status == ROUTINE_STATUS_OK) ++ep.m_iFrame;
    }
    return status;
}

// detection_out (14 floats) and class_prob (4 floats) of every frame, from
// batches of one.
std::map<int, std::vector<float>> reference(int frames) {
    // Batch 1 and group 1 give every frame a batch of its own, so each entry's first frame is that
    // frame.
    DeviceParam dp;
    CpuInferenceRoutine r(dp);
    InferParam ep(1, 1, frames);
    auto prog = program(1);
    EXPECT_EQ(drive(r, prog, ep), ROUTINE_STATUS_EOS);
    std::map<int, std::vector<float>> ref;
    for (auto& kv : ep.finished) {
        // The end-of-stream entry carries no network outputs.
        if (kv.second.count("eos")) continue;
        const auto* det = static_cast<const float*>(kv.second.at("detection_out")->m_buf);
        const auto* cls = static_cast<const float*>(kv.second.at("class_prob")->m_buf);
        // Each reference holds 18 floats: the 14 of detection_out followed by the 4 of class_prob.
        std::vector<float> v(det, det + 14);
        v.insert(v.end(), cls, cls + 4);
        ref[kv.first.first] = v;
    }
    return ref;
}

}  // namespace

TEST(InferenceRoutine, BatchesAndGroupsGiveEveryFrameItsOwnResults) {
    const int frames = 10;
    std::map<int, std::vector<float>> ref = reference(frames);
    // Ten entries means each frame finished exactly once with its own results.
    ASSERT_EQ(ref.size(), static_cast<size_t>(frames));
    // Different frames infer to different results.
    EXPECT_NE(ref[0], ref[1]);

    struct Case {
        int batch, group;
    } cases[] = {{4, 4}, {2, 4}, {4, 2}, {3, 5}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "batch " << c.batch << " group " << c.group);
        DeviceParam dp;
        CpuInferenceRoutine r(dp);
        InferParam ep(c.batch, c.group, frames);
        auto prog = program(c.batch);
        ASSERT_EQ(drive(r, prog, ep), ROUTINE_STATUS_EOS);
        std::map<int, int> seen;
        for (auto& kv : ep.finished) {
            const int first = kv.first.first, bi = kv.first.second;
            if (kv.second.count("eos")) {
                // The end of the stream is reported at the frame after the last one.
                EXPECT_EQ(first, frames);
                continue;
            }
            const ExecuteBuffer& det = *kv.second.at("detection_out");
            const ExecuteBuffer& cls = *kv.second.at("class_prob");
            // m_len counts bytes: batch slots, each of 14 float outputs at 4 bytes, even when the
            // last slots are unused.
            ASSERT_EQ(det.m_len, c.batch * 14 * 4);
            ASSERT_EQ(cls.m_len, c.batch * 4 * 4);
            // The group's last frame, cut at the stream's end. With first frame 5 and group 5, it
            // is min(10, 10) - 1 = 9.
            const int groupLast = std::min(first + c.group, frames) - 1;
            for (int slot = 0; slot < c.batch; ++slot) {
                const int f = first + bi * c.batch + slot;
                if (f > groupLast) break;
                ++seen[f];
                const auto* d = static_cast<const float*>(det.m_buf) + slot * 14;
                const auto* p = static_cast<const float*>(cls.m_buf) + slot * 4;
                for (int k = 0; k < 14; ++k) ASSERT_NEAR(d[k], ref[f][static_cast<size_t>(k)], 1e-4) << "frame " << f;
                for (int k = 0; k < 4; ++k) ASSERT_NEAR(p[k], ref[f][static_cast<size_t>(14 + k)], 1e-4);
            }
        }
        ASSERT_EQ(seen.size(), static_cast<size_t>(frames));
        // No frame may be inferred in two batches, or in none.
        for (auto& kv : seen) EXPECT_EQ(kv.second, 1) << "frame " << kv.first;
    }
}

TEST(InferenceRoutine, RoutinesTakingTurnsOnOneStageAgreeOnGroupAndBatch) {
    // Batch 2, group 4: every group takes two reads, made by alternating
    // routines (as a task with two device routines does).
    DeviceParam dp;
    CpuInferenceRoutine a(dp), b(dp);
    auto prog = program(2);
    InferParam ep(2, 4, 8);
    int status = ROUTINE_STATUS_OK;
    for (int i = 0; status == ROUTINE_STATUS_OK && i < 50; ++i) {
        // Routine a makes every first read of a group and b every second one. The expected keys
        // show that the batch number follows the stage's state, not the routine's.
        status = (i % 2 == 0 ? a : b).executeProgram(prog, &ep);
        if (status == ROUTINE_STATUS_OK) ++ep.m_iFrame;
    }
    EXPECT_EQ(status, ROUTINE_STATUS_EOS);
    std::vector<std::pair<int, int>> keys;
    for (auto& kv : ep.finished) keys.push_back(kv.first);
    // Two groups of two batches each, then the end of the stream at frame 8.
    EXPECT_EQ(keys, (std::vector<std::pair<int, int>>{{0, 0}, {0, 1}, {4, 0}, {4, 1}, {8, 0}}));

    // A new stage starts reading afresh, also after one abandoned mid-group.
    auto abandoned = std::make_unique<InferParam>(2, 4, 8);
    // One read leaves this stage mid-group before it is destroyed.
    ASSERT_EQ(a.executeProgram(prog, abandoned.get()), ROUTINE_STATUS_OK);
    abandoned.reset();
    InferParam fresh(2, 4, 4);
    ASSERT_EQ(drive(a, prog, fresh), ROUTINE_STATUS_EOS);
    keys.clear();
    for (auto& kv : fresh.finished) keys.push_back(kv.first);
    // The fresh stage of 4 frames is read from batch 0 of frame 0 and ends at frame 4: nothing
    // carries over from the abandoned stage.
    EXPECT_EQ(keys, (std::vector<std::pair<int, int>>{{0, 0}, {0, 1}, {4, 0}}));
}

// The input's name: config "INPUT_NAME", else the executor's name for the
// stage before ("DEFAULT_INPUT_NAME"), else the network's own ("data").
// A group that holds none of it fails, naming what the frames hold.
TEST(InferenceRoutine, InputNameAndAGroupWithoutIt) {
    const struct {
        std::map<std::string, std::string> config;
        std::string carried;  // the one name the frames carry
        std::string error;    // empty: every frame is inferred
    } cases[] = {
        {{}, "data", ""},
        {{{"DEFAULT_INPUT_NAME", "3-output0"}}, "3-output0", ""},
        {{{"DEFAULT_INPUT_NAME", "3-output0"}, {"INPUT_NAME", "data"}}, "data", ""},
        {{{"INPUT_NAME", "5-output0"}}, "data",
         "reads its input data under \"5-output0\" (config INPUT_NAME), which the frames from 0 do not hold; they "
         "hold: data"},
        {{{"DEFAULT_INPUT_NAME", "3-output0"}}, "4-output0",
         "under \"3-output0\" (the first output of the stage before), which the frames from 0 do not hold; they hold: "
         "4-output0"},
        {{}, "3-output0", "under \"data\" (the network's own input name)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.carried + " " + c.error);
        sorv_test::LogCapture log;
        DeviceParam dp;
        CpuInferenceRoutine r(dp);
        r.setConfig(c.config);
        // With batch 2, group 2 and 4 frames, a successful run finishes two groups plus the end
        // entry, which makes 3 entries.
        InferParam ep(2, 2, 4, c.carried);
        if (c.error.empty()) {
            ASSERT_EQ(drive(r, program(2), ep), ROUTINE_STATUS_EOS);
            ASSERT_EQ(ep.finished.size(), 3u);
            EXPECT_EQ(ep.finished.at({0, 0}).count("detection_out"), 1u);
            EXPECT_EQ(ep.finished.at({2, 0}).count("detection_out"), 1u);
        } else {
            EXPECT_EQ(drive(r, program(2), ep), ROUTINE_STATUS_ERROR);
            // A failing group finishes nothing, not even the end of the stream.
            EXPECT_TRUE(ep.finished.empty());
            // The logged error names the name that was looked for, where it came from, and what
            // the frames hold.
            EXPECT_TRUE(log.contains(c.error)) << log.text();
        }
    }
}

TEST(InferenceRoutine, AcceleratorClassesRunOnlyOnSimulatedDevices) {
    struct Case {
        DeviceType type;
        std::shared_ptr<Routine> (*make)(DeviceParam&);
    } cases[] = {
        {DEVICE_GPU_GENX, [](DeviceParam& p) -> std::shared_ptr<Routine> { return std::make_shared<GenXInferenceRoutine>(p); }},
        {DEVICE_VPU_MOVI, [](DeviceParam& p) -> std::shared_ptr<Routine> { return std::make_shared<MoviInferenceRoutine>(p); }},
        {DEVICE_MULTI, [](DeviceParam& p) -> std::shared_ptr<Routine> { return std::make_shared<MultiDInferenceRoutine>(p); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(deviceTypeName(c.type));
        DeviceParam dp;
        // With every simulated device off, loading must fail and log that no device of the
        // routine's type is present.
        setSimulatedDevices(DEVICE_ALL, false);
        {
            sorv_test::LogCapture log;
            auto r = c.make(dp);
            EXPECT_EQ(r->getTypes(), c.type);
            EXPECT_FALSE(r->loadProgram(program(1)));
            EXPECT_TRUE(log.contains(std::string("no ") + deviceTypeName(c.type) + " device is present"));
        }
        // Only this routine's type is turned on; the same construction then runs two frames,
        // giving two results plus the end entry.
        setSimulatedDevices(c.type, true);
        auto r = c.make(dp);
        InferParam ep(1, 1, 2);
        EXPECT_EQ(drive(*r, program(1), ep), ROUTINE_STATUS_EOS);
        EXPECT_EQ(ep.finished.size(), 3u);
    }
    // Turns the simulated devices off again so later tests start without them.
    setSimulatedDevices(DEVICE_ALL, false);
}

TEST(InferenceRoutine, EachRoutineRunsItsNetworkOnItsOwnThreadCount) {
    // OpenCV's count for everything else: no routine changes it.
    const int processThreads = cv::getNumThreads();
    const int savedVerbosity = FLAGS_v;
    // Raised verbosity lets the routines log how many threads their loops ran on; the old value is
    // restored at the end.
    FLAGS_v = 8;
    {
        sorv_test::LogCapture log;
        DeviceParam dp;
        auto one = std::make_shared<CpuInferenceRoutine>(dp);
        auto two = std::make_shared<CpuInferenceRoutine>(dp);
        auto none = std::make_shared<CpuInferenceRoutine>(dp);
        one->setConfig({{"CPU_THREADS_NUM", "1"}});
        two->setConfig({{"CPU_THREADS_NUM", "2"}});
        // Loaded in this order, a process-wide setting would leave the
        // first with the second one's count.
        ASSERT_TRUE(one->loadProgram(program(2)));
        ASSERT_TRUE(two->loadProgram(program(2)));
        ASSERT_TRUE(none->loadProgram(program(2)));
        // Loading with CPU_THREADS_NUM must leave OpenCV's process-wide thread count as it was.
        EXPECT_EQ(cv::getNumThreads(), processThreads);
        InferParam ep1(2, 2, 8), ep2(2, 2, 8), ep0(2, 2, 8);
        EXPECT_EQ(drive(*one, program(2), ep1), ROUTINE_STATUS_EOS);
        EXPECT_EQ(drive(*two, program(2), ep2), ROUTINE_STATUS_EOS);
        EXPECT_EQ(drive(*none, program(2), ep0), ROUTINE_STATUS_EOS);
        EXPECT_EQ(cv::getNumThreads(), processThreads);
        // Each says, as it goes, how many threads its loops ran on.
        one.reset();
        two.reset();
        none.reset();
        const std::string line = "CPU inference routine: network " + sorv_test::fixture("tiny_detect.onnx") +
                                 " ran its parallel loops on at most ";
        EXPECT_TRUE(log.contains(line + "1 threads (CPU_THREADS_NUM 1;")) << log.text();
        // Two at most: how many a small network's loops reach depends on
        // how soon the second thread wakes.
        EXPECT_TRUE(log.contains(line + "1 threads (CPU_THREADS_NUM 2;") ||
                    log.contains(line + "2 threads (CPU_THREADS_NUM 2;"))
            << log.text();
        EXPECT_TRUE(log.contains("(no CPU_THREADS_NUM: OpenCV's default of " + std::to_string(processThreads) + ";"))
            << log.text();
    }
    FLAGS_v = savedVerbosity;
}

TEST(InferenceEngineStandIn, DescribesTheNetworkOfAModelFile) {
    InferenceEngine::Core core;
    InferenceEngine::CNNNetwork net = core.ReadNetwork(sorv_test::fixture("tiny_detect.onnx"));
    EXPECT_EQ(net.getName(), "tiny_detect");
    auto inputs = net.getInputsInfo();
    ASSERT_EQ(inputs.size(), 1u);
    EXPECT_EQ(inputs.at("data")->getTensorDesc().getDims(), (InferenceEngine::SizeVector{0, 3, 32, 32}));
    EXPECT_EQ(inputs.at("data")->getLayout(), InferenceEngine::NCHW);
    auto outputs = net.getOutputsInfo();
    ASSERT_EQ(outputs.size(), 2u);
    // Ordered by name.
    EXPECT_EQ(outputs.begin()->first, "class_prob");
    EXPECT_EQ(outputs.at("class_prob")->getTensorDesc().getLayout(), InferenceEngine::NC);
    EXPECT_EQ(outputs.at("detection_out")->getTensorDesc().getLayout(), InferenceEngine::CHW);
    EXPECT_STREQ(outputs.at("detection_out")->getPrecision().name(), "FP32");

    // Unreadable and non-model files.
    EXPECT_THROW(core.ReadNetwork("/nonexistent.onnx"), InferenceEngine::Exception);
    // A file of bytes that are no model must throw, as must a path that cannot be read.
    const std::string junk = sorv_test::makeTempDir() + "/junk.onnx";
    FILE* f = fopen(junk.c_str(), "wb");
    fputs("\xff\xff\xff\xff garbage", f);
    fclose(f);
    EXPECT_THROW(core.ReadNetwork(junk), InferenceEngine::Exception);
}

TEST(InferenceEngineStandIn, ParametersAndMetricSources) {
    InferenceEngine::Parameter empty;
    try {
        empty.as<int>();
        FAIL() << "no exception";
    } catch (const InferenceEngine::Exception& e) {
        EXPECT_STREQ(e.what(), "Parameter is empty!");
    }
    InferenceEngine::Parameter seven(7);
    EXPECT_EQ(seven.as<int>(), 7);
    // Reading a Parameter as a type it does not hold throws std::bad_cast.
    EXPECT_THROW(seven.as<std::vector<float>>(), std::bad_cast);

    InferenceEngine::Core core;
    EXPECT_THROW(core.GetMetric("NOPE", "X"), InferenceEngine::Exception);
    // A metric source registered under "TEST" answers GetMetric for that device; its own exception
    // for an unknown metric reaches the caller.
    InferenceEngine::registerMetricSource("TEST", [](const std::string& name) {
        if (name == "N") return InferenceEngine::Parameter(3);
        throw InferenceEngine::Exception("no metric " + name);
    });
    EXPECT_EQ(core.GetMetric("TEST", "N").as<int>(), 3);
    EXPECT_THROW(core.GetMetric("TEST", "M"), InferenceEngine::Exception);
    auto devices = core.GetAvailableDevices();
    EXPECT_NE(std::find(devices.begin(), devices.end(), "CPU"), devices.end());
    EXPECT_NE(std::find(devices.begin(), devices.end(), "TEST"), devices.end());
    // Registering nullptr removes the source, so GetMetric for "TEST" throws again.
    InferenceEngine::registerMetricSource("TEST", nullptr);
    EXPECT_THROW(core.GetMetric("TEST", "N"), InferenceEngine::Exception);
}

TEST(InferenceResMap, RegistersLoadedNetworksSharesThemOnRequestAndForgetsThem) {
    // The map is process-wide, so whatever this test sets on it stays in place for later tests.
    InferenceResMapIF* map = InferenceResMapIF::getInferenceEngineCoreResourceMap();
    ASSERT_NE(map, nullptr);
    map->init(1);
    std::shared_ptr<InferenceEngine::Core> core;
    map->getCore(core);
    EXPECT_NE(core, nullptr);

    for (bool share : {false, true}) {
        SCOPED_TRACE(share);
        map->setShareNetwork(share);
        DeviceParam dp;
        CpuInferenceRoutine a(dp), b(dp);
        auto pa = program(2), pb = program(2);
        ASSERT_TRUE(a.loadProgram(pa));
        ASSERT_TRUE(b.loadProgram(pb));
        InferenceResMapIF::NetworkMap nets = map->getNetworkMap();
        ASSERT_EQ(nets.count(pa), 1u);
        ASSERT_EQ(nets.count(pb), 1u);
        EXPECT_EQ(nets[pa]->getName(), "tiny_detect");
        // Two program params loaded by two routines share one network object only when sharing is
        // on.
        EXPECT_EQ(nets[pa] == nets[pb], share);

        // Each of the two programs is listed as loaded once; resetIeCore must remove both from the
        // network map.
        InferenceResMapIF::LoadedNetworks loaded{{{pa, {}}, 1}, {{pb, {}}, 1}};
        InferenceResMapIF::resetIeCore(loaded);
        nets = map->getNetworkMap();
        EXPECT_EQ(nets.count(pa) + nets.count(pb), 0u);
        // Routines keep what they loaded.
        InferParam ep(2, 2, 2);
        // Routine a still infers after its network has left the map.
        EXPECT_EQ(drive(a, pa, ep), ROUTINE_STATUS_EOS);
    }
    // Turns sharing off again for the tests after this one.
    map->setShareNetwork(false);
}
