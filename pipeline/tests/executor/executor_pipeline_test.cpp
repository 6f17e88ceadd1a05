// The executor driven through its public interface on the sample pipeline:
// frames reach the output callback, stop, refused calls and resources.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "ExecuteBuffer.h"

#include "DeviceManagerIF.h"
#include "ExecutorManagerIF.h"
#include "executor_env.h"
#include "log_capture.h"
#include "temp_dir.h"

extern "C" {
#include <libavformat/avformat.h>
}

using namespace sorv;

namespace {

const int kFrames = 48;  // frames of the generated clip

// Gathers what the sample pipeline hands its output callback; every field is guarded by `mutex`
// because the callback can run on more than one stage thread, and the collector must outlive the
// executor's run since the callback keeps `this`.
struct Collected {
    std::mutex mutex;
    // A count rather than a set, so a frame delivered twice shows as 2 and fails the check that
    // each frame arrives once.
    std::map<int, int> framesSeen;  // frame -> deliveries
    std::set<int> withDetections;
    int eosFrames = 0;
    // Tags the callback was called with; the sample pipeline's outputtag is 5, so only {5} is
    // expected.
    std::set<int> tags;

    OutputCallback callback() {
        return [this](int tag, int frame, BufferMap map) {
            std::lock_guard<std::mutex> lock(mutex);
            tags.insert(tag);
            // An end-of-stream map is counted apart and returns early, so its frame number never
            // enters `framesSeen` and the 48 picture frames stay exactly 48 keys.
            if (map.count("5-eos") != 0) {
                ++eosFrames;
                return;
            }
            ++framesSeen[frame];
            for (const auto& entry : map) {
                // A frame counts as detected when any buffer whose name contains "detect" is
                // present and non-empty; an empty detect buffer does not count.
                if (entry.first.find("detect") != std::string::npos && entry.second && entry.second->m_len > 0) {
                    withDetections.insert(frame);
                }
            }
        };
    }
};

// Counts the resources the device manager holds across every device type; compared right after
// init (above zero) and after the run (zero) to see that the run takes resources and gives them
// all back.
size_t loadedManagers() {
    std::vector<ResourceManagerIF::Ptr> list;
    DeviceManagerIF::GetDeviceManager()->GetAllResourceByType(DEVICE_ALL, list);
    return list.size();
}

// Runs the sample pipeline of executor_env.h once and checks delivery, end of stream, tags,
// released resources and the kept benchmark record.
TEST(ExecutorPipeline, OutputCallbackReceivesEveryFrameOnceWithDetections) {
    auto cfg = exec_test::stringConfig(exec_test::samplePipeline(exec_test::writeRenameHooks()));
    ExecutorIF::Ptr executor = ExecutorManager::getExecutorManager()->getExecutor(cfg);
    Collected got;
    ASSERT_TRUE(executor->init(nullptr, got.callback()));
    EXPECT_GT(loadedManagers(), 0u);
    int callbacks = 0;
    // The run's completion callback must fire exactly once for the single run.
    ASSERT_TRUE(executor->run([&]() { ++callbacks; }));
    EXPECT_EQ(callbacks, 1);

    // First the number of distinct frames, then each one: 48 keys, each seen once and each with
    // detections.
    ASSERT_EQ(got.framesSeen.size(), static_cast<size_t>(kFrames));
    for (int f = 0; f < kFrames; ++f) {
        EXPECT_EQ(got.framesSeen[f], 1) << "frame " << f;
        EXPECT_EQ(got.withDetections.count(f), 1u) << "frame " << f;
    }
    EXPECT_EQ(got.eosFrames, 1);
    EXPECT_EQ(got.tags, std::set<int>{5});
    // Everything the run loaded is given back.
    EXPECT_EQ(loadedManagers(), 0u);
    // The record of the last pass stays readable after the run.
    std::unique_ptr<BenchmarkData> last = executor->getBenchmarkData();
    ASSERT_NE(last, nullptr);
    EXPECT_FALSE(last->moduleDatas.empty());
}

// A configuration written by hand, without a single hook: the scaling stage
// takes the decoder's picture (the first of its two outputs) and the
// inference stage the scaler's first output; every frame has results.
TEST(ExecutorPipeline, HandWrittenPipelineWithoutHooksInfersEveryFrame) {
    // Decode and scaling each list two outputs; with no hooks the test expects each next stage to
    // read the first one, so the (64,48,0) and (0,0,16,16,0) outputs go unused.
    const std::string text = "[System]\npipeline=true\ngraph=4(3(2))\noutputtag=4\ncpu_decode=true\n"
                             "cpu_vpp=true\ncpu_inference=true\ntime=100000\n"
                             "[Decode]\nurl=" + sorv_test::fixture("clip_small.mp4") + "\n"
                             "out=(176,144,3)\nout=(64,48,0)\ntag=2\n"
                             "[Vpp]\nmode=1\nout=(0,0,32,32,4)\nout=(0,0,16,16,0)\ntag=3\n"
                             "[Inference]\nmodel=" + sorv_test::fixture("tiny_detect.onnx") + "\nbatch=2\ngroup=2\ntag=4\n";
    auto cfg = exec_test::stringConfig(text);
    ExecutorIF::Ptr executor = ExecutorManager::getExecutorManager()->getExecutor(cfg);
    std::mutex mutex;
    // Bytes are summed over all detect buffers of a frame, so a frame appears here even if its
    // buffers are empty; the later loop then requires each sum to be above zero.
    std::map<int, int> detections;  // frame -> bytes of detections
    int eos = 0;
    ASSERT_TRUE(executor->init(nullptr, [&](int tag, int frame, BufferMap map) {
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_EQ(tag, 4);
        // Buffer names carry the output stage's tag as prefix, here 4, so the end of stream
        // arrives as "4-eos".
        if (map.count("4-eos") != 0) {
            ++eos;
            return;
        }
        for (const auto& entry : map) {
            if (entry.first.find("detect") != std::string::npos && entry.second) detections[frame] += entry.second->m_len;
        }
    }));
    ASSERT_TRUE(executor->run(nullptr));
    ASSERT_EQ(detections.size(), static_cast<size_t>(kFrames));
    for (const auto& d : detections) EXPECT_GT(d.second, 0) << "frame " << d.first;
    EXPECT_EQ(eos, 1);
}

// A stage that finds nothing it can read fails the run with one error naming
// what the frames hold.
TEST(ExecutorPipeline, AStageWithNothingToReadFailsTheRunNamingWhatItSaw) {
    const std::string clip = sorv_test::fixture("clip_small.mp4");
    const std::string model = sorv_test::fixture("tiny_detect.onnx");
    // Each case gives the stage sections, the graph that links them and a part of the single error
    // line the failing stage must log.
    const struct {
        const char* name;
        std::string stages;
        std::string graph;
        std::string error;
    } cases[] = {
        {"scaling packets", "[Demux]\nurl=" + clip + "\ntag=1\n[Vpp]\nmode=1\nout=(0,0,32,32,4)\ntag=3\n", "3(1)",
         "CPU scaling routine: frame 0 holds no picture to scale; the frame holds: 1-output, 1-pts."},
        {"inference behind a generic stage",
         "[Decode]\nurl=" + clip + "\nout=(32,32,4)\ntag=2\n[Generic]\ntag=5\n[Inference]\nmodel=" + model +
             "\ntag=4\n",
         "4(5(2))",
         "reads its input data under \"data\" (the network's own input name), which the frames from 0 do not hold; "
         "they hold: 5-2-dec_output_32x32, 5-2-origin_resolution."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sorv_test::LogCapture log;
        // Only the graph and the stages change between cases; the [System] header is shared.
        const std::string text = "[System]\npipeline=true\ngraph=" + c.graph + "\ncpu_inference=true\ntime=100000\n" +
                                 c.stages;
        auto cfg = exec_test::stringConfig(text);
        ExecutorIF::Ptr executor = ExecutorManager::getExecutorManager()->getExecutor(cfg);
        // Init still succeeds: the missing input is only found when frames reach the stage, so the
        // failure shows as run returning false.
        ASSERT_TRUE(executor->init(nullptr, nullptr));
        EXPECT_FALSE(executor->run(nullptr));
        EXPECT_TRUE(log.contains(c.error)) << log.text();
        // Stop returns true even after a failed run.
        EXPECT_TRUE(executor->stop());
    }
}

// Verbosity 16 lets the statistic lines through; the setting is left on after this test.
TEST(ExecutorPipeline, StatisticsLinesOfThePass) {
    FLAGS_v = 16;
    sorv_test::LogCapture log;
    auto cfg = exec_test::stringConfig(exec_test::samplePipeline(exec_test::writeRenameHooks(), "log=31\n"));
    ExecutorIF::Ptr executor = ExecutorManager::getExecutorManager()->getExecutor(cfg);
    ASSERT_TRUE(executor->init(nullptr, nullptr));
    ASSERT_TRUE(executor->run(nullptr));
    const std::string text = log.text();
    // The statistic text of a device that handled no frames; a CPU-only run must show it for the
    // gpu, vpu and md columns.
    const std::string empty = "[count=0(0%)|avg_fps=0.000000,0.000000|max_fps=0.000000,0.000000|min_fps=0.000000,0.000000]";
    // Task order: inference 0, demux 1, decode 2, scaling 3, generic 4.
    EXPECT_NE(text.find("Stream[0] Inference fps:"), std::string::npos) << text;
    EXPECT_NE(text.find(", gpu:" + empty + ", vpu:" + empty + ", md:" + empty), std::string::npos);
    EXPECT_NE(text.find("Stream[2] Decode fps:"), std::string::npos);
    EXPECT_NE(text.find("dec:[count=48(100%)|avg_fps="), std::string::npos);
    EXPECT_NE(text.find("Stream[3] Vpp fps:"), std::string::npos);
    EXPECT_NE(text.find("vpp_eu:[count=48(100%)|avg_fps="), std::string::npos);
    // The inference stage runs batches of 4 frames: its count is of frames
    // too, and so are the device totals.
    EXPECT_NE(text.find("cpu:[count=48(100%)|avg_fps="), std::string::npos) << text;
    // Device totals share out the frames: cpu 48, vpp_eu 48 and decode 48 make 144, so each is
    // 48/144, printed as 33%.
    EXPECT_NE(text.find(" md:0 0% cpu:48 33% gpu:0 0% vpu:0 0% vpp_eu:48 33% vpp_sfc:0 0% dec:33%"), std::string::npos);
    // [System] time is 100000, but the clip ends after 48 frames: the report
    // and the frame rate count what the stages finished.
    EXPECT_EQ(text.find("for 100000 times"), std::string::npos) << text;
    const size_t total = text.find("Total time ");
    ASSERT_NE(total, std::string::npos);
    long elapsed = 0;
    double overall = 0.0;
    // Both the elapsed time and the overall rate must parse, and the same pattern also requires
    // the report to say 48 times and density 1.
    ASSERT_EQ(std::sscanf(text.c_str() + total, "Total time %ld for 48 times and density is 1 fps:%lf", &elapsed,
                          &overall),
              2)
        << text.substr(total, 80);
    // Five tasks finished 48 frames each.
    const double ms = elapsed > 0 ? static_cast<double>(elapsed) : 1.0;
    // The overall rate counts every task's frames: 5 tasks × 48 frames × 1000 / ms, e.g. 2000 ms
    // gives 120, while the executor's own last rate is 48 × 1000 / ms, 24 at 2000 ms.
    EXPECT_NEAR(overall, 5 * kFrames * 1000.0 / ms, 1e-6);
    EXPECT_NEAR(std::dynamic_pointer_cast<Executor>(executor)->lastFps(), kFrames * 1000.0 / ms, 1e-6);
    // "frame_number:48 " must come after the stage's own line start and before that line's
    // newline, so a 48 from another stage's line cannot satisfy it.
    for (const char* stage : {"Inference", "Decode", "Vpp"}) {
        const size_t line = text.find(std::string(stage) + " fps:");
        ASSERT_NE(line, std::string::npos) << stage;
        EXPECT_NE(text.find("frame_number:48 ", line), std::string::npos) << stage;
        EXPECT_LT(text.find("frame_number:48 ", line), text.find('\n', line)) << stage;
    }
    EXPECT_NE(text.find("weight:(cpu0="), std::string::npos);
    EXPECT_NE(text.find(",vpp_eu0=1,vpp_sfc0=1) scale:(cpu0="), std::string::npos);
    EXPECT_NE(text.find("Streams average_fps:"), std::string::npos);
    EXPECT_NE(text.find("Update CPU duration: "), std::string::npos);
    EXPECT_EQ(text.find("Stream[1] "), std::string::npos);  // demux tasks report nothing
}

// Image input (tag 1) feeds a generic stage (tag 2) through addInput, before init, during the run
// and after it ends.
TEST(ExecutorPipeline, ImageInputsFeedTheGraphThroughAddInput) {
    auto cfg = exec_test::stringConfig(
        "[System]\npipeline=true\ngraph=2(1)\noutputtag=2\ntime=100\n[ImageInput]\ntag=1\n[Generic]\ntag=2\n");
    ExecutorIF::Ptr executor = ExecutorManager::getExecutorManager()->getExecutor(cfg);
    auto image = [](int value) {
        BufferMap m;
        // The buffer has no data, only a length; the length is what travels to the output and
        // tells which image arrived.
        m["image"] = std::make_shared<ExecuteBuffer>(nullptr, value);
        return m;
    };
    std::mutex mutex;
    std::map<int, int> lengths;
    int eos = 0;
    // Sent before init: waits until the executor is built, then delivers.
    std::thread early([&]() {
        BufferMap m = image(10);
        EXPECT_TRUE(executor->addInput(0, m, -1));
    });
    ASSERT_TRUE(executor->init(nullptr, [&](int tag, int frame, BufferMap map) {
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_EQ(tag, 2);
        if (map.count("2-eos") != 0) ++eos;
        // The generic stage's tag 2 prefixes the image input's own "1-image" name.
        auto it = map.find("2-1-image");
        if (it != map.end()) lengths[frame] = it->second->m_len;
    }));
    early.join();
    // Run blocks until the end of stream, so it goes on its own thread while the test keeps
    // feeding inputs.
    std::thread runner([&]() { EXPECT_TRUE(executor->run(nullptr)); });
    BufferMap second = image(11);
    EXPECT_TRUE(executor->addInput(1, second, 1));
    BufferMap ignored = image(99);
    EXPECT_TRUE(executor->addInput(1, ignored, 7));  // no such input: nothing sent
    BufferMap end{{"eos", nullptr}};
    // An end of stream at frame 2 ends the run, so the runner thread can be joined.
    EXPECT_TRUE(executor->addInput(2, end, -1));
    runner.join();
    EXPECT_EQ(lengths, (std::map<int, int>{{0, 10}, {1, 11}}));
    EXPECT_EQ(eos, 1);
    BufferMap late = image(12);
    EXPECT_FALSE(executor->addInput(3, late, -1));  // finished: refused at once
    EXPECT_TRUE(executor->stop());
}

// Image inputs over several passes: each pass takes the next [System] time
// frames, frames sent ahead of their pass wait for it, and every frame
// reaches the caller once, under the number it was sent with, which is the
// number its hooks saw.
TEST(ExecutorPipeline, EveryPassTakesTheNextFramesOfTheImageInputs) {
    // The hook passes the "1-image" buffer on by name and adds a four-byte little-endian int32
    // holding the frame number the hook was given, so the test can compare it with the number the
    // frame was sent under.
    const std::string hooks = sorv_test::makeTempDir("passframes") + "/numbered.py";
    std::ofstream(hooks) << "import numpy as np\n"
                            "def get_object():\n    return 1\n"
                            "def numbered(obj, frame):\n"
                            "    n = np.array([frame['FrameNo']], dtype='<i4').view(np.uint8)\n"
                            "    return {'1-image': (None, 0, (0, 0, 0), (0, 0, 0)),\n"
                            "            'hook_frame': (n, 4, (4, 1, 1), (1, 4, 4), -1)}\n";
    struct Case {
        const char* what;
        int frames;    // sent, all at once, before the run starts
        int eosAt;     // an end of stream sent after them, or -1
        int expected;  // frames that reach the caller
    };
    // With time=3 and iter_num=3 the run takes 9 frames: ten frames sent give 9 delivered and
    // frame 9 refused; four frames then an end of stream at 4 give passes 0–2 and 3, then stop, so
    // 4.
    for (const Case& c : {Case{"three passes of three", 10, -1, 9}, Case{"an end of stream in the second pass", 4, 4, 4}}) {
        SCOPED_TRACE(c.what);
        auto cfg = exec_test::stringConfig("[System]\npipeline=true\ngraph=2(1)\noutputtag=2\ntime=3\niter_num=3\n"
                                           "[ImageInput]\ntag=1\n[Generic]\ntag=2\npost_processing=" + hooks +
                                           ":numbered\nget_object=" + hooks + ":get_object\n");
        ExecutorIF::Ptr executor = ExecutorManager::getExecutorManager()->getExecutor(cfg);
        std::mutex mutex;
        std::map<int, int> lengths;
        std::map<int, int> hookFrames;
        // Counts deliveries of a frame number already seen; any repeat fails the once-only check.
        int twice = 0;
        ASSERT_TRUE(executor->init(nullptr, [&](int, int frame, BufferMap map) {
            auto it = map.find("2-1-image");
            // Maps without the image, such as end of stream, are skipped before taking the lock.
            if (it == map.end()) return;
            std::lock_guard<std::mutex> lock(mutex);
            twice += lengths.count(frame) ? 1 : 0;
            lengths[frame] = it->second->m_len;
            auto seen = map.find("2-hook_frame");
            // The length is checked before the bytes are read as one int32.
            if (seen != map.end() && seen->second->m_len == 4) {
                hookFrames[frame] = *static_cast<const int32_t*>(seen->second->m_buf);
            }
        }));
        // inputFrames is time × iter_num: 3 × 3 = 9.
        EXPECT_EQ(executor->inputFrames(), 9);
        std::vector<bool> taken;
        for (int frame = 0; frame < c.frames; ++frame) {
            BufferMap m{{"image", std::make_shared<ExecuteBuffer>(nullptr, 100 + frame)}};
            // Every addInput result is kept so the test can check afterwards which frames were
            // taken.
            taken.push_back(executor->addInput(frame, m, -1));
        }
        if (c.eosAt >= 0) {
            BufferMap end{{"eos", nullptr}};
            EXPECT_TRUE(executor->addInput(c.eosAt, end, -1));
        }
        // Run goes through async with a 60 s limit so a run still waiting for frames fails the
        // test instead of hanging it; stop is called to let run return.
        auto done = std::async(std::launch::async, [&]() { return executor->run(nullptr); });
        if (done.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            ADD_FAILURE() << "the run still waits for frames after 60 s";
            executor->stop();
        }
        EXPECT_TRUE(done.get());
        std::map<int, int> expected, numbers;
        for (int frame = 0; frame < c.expected; ++frame) {
            expected[frame] = 100 + frame;
            numbers[frame] = frame;
        }
        EXPECT_EQ(lengths, expected);
        EXPECT_EQ(hookFrames, numbers);
        EXPECT_EQ(twice, 0);
        // Only a frame past the last pass is refused.
        for (int frame = 0; frame < c.frames; ++frame) EXPECT_EQ(taken[frame], frame < 9) << "frame " << frame;
        EXPECT_TRUE(executor->stop());
    }
}

// Stage keys whose effect shows in what a run gives: each case runs a small
// graph with and without the key and checks the difference.
struct KeyRun {
    std::set<std::string> names;  // buffer names at the output (tag prefix and all)
    std::string url;              // the bytes of a "url" buffer, if any
};

// Runs one configuration to its end and gathers every buffer name the output callback saw, plus
// the bytes of any buffer whose name ends in "url" (e.g. "2-url"), found with rfind and an
// end-of-name check.
KeyRun runForNames(const std::string& text) {
    KeyRun got;
    std::mutex mutex;
    auto cfg = exec_test::stringConfig(text);
    ExecutorIF::Ptr executor = ExecutorManager::getExecutorManager()->getExecutor(cfg);
    EXPECT_TRUE(executor->init(nullptr, [&](int, int, BufferMap map) {
        std::lock_guard<std::mutex> lock(mutex);
        for (const auto& entry : map) {
            got.names.insert(entry.first);
            const size_t at = entry.first.rfind("url");
            // Only a name whose last three characters are "url" and whose buffer has data is
            // copied; a later such buffer overwrites an earlier one.
            if (at != std::string::npos && at + 3 == entry.first.size() && entry.second && entry.second->m_buf) {
                got.url.assign(static_cast<const char*>(entry.second->m_buf), entry.second->m_len);
            }
        }
    }));
    EXPECT_TRUE(executor->run(nullptr));
    executor->stop();
    return got;
}

// Frame rate and time base of the video stream of an encoded file.
bool streamTiming(const std::string& path, AVRational& rate, AVRational& timeBase) {
    AVFormatContext* fmt = nullptr;
    // Opens with libavformat, requires exactly one stream and reads that stream's average frame
    // rate and time base; the input is closed whether or not the read succeeded.
    if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0) return false;
    const bool ok = avformat_find_stream_info(fmt, nullptr) >= 0 && fmt->nb_streams == 1;
    if (ok) {
        rate = fmt->streams[0]->avg_frame_rate;
        timeBase = fmt->streams[0]->time_base;
    }
    avformat_close_input(&fmt);
    return ok;
}

// Each case runs one graph without and with a key, and its check compares the two runs.
TEST(ExecutorPipeline, StageKeysChangeWhatTheRunGives) {
    const std::string clip = sorv_test::fixture("clip_small.mp4");
    const std::string hooks = sorv_test::fixture("pyhooks/sorv_hooks.py");
    const std::string head = "[System]\npipeline=true\ncpu_decode=true\ncpu_vpp=true\ntime=100000\n";
    const std::string decode = "[Decode]\nurl=" + clip + "\nout=(176,144,3)\ntag=2\n";
    const std::string vpp = "[Vpp]\nmode=1\nout=(0,0,32,32,4)\ntag=3\n";
    const std::string passthrough = "post_processing=" + hooks + ":passthrough\nget_object=" + hooks + ":get_object\n";
    const struct {
        const char* key;
        std::string without, with;
        std::function<void(const KeyRun& without, const KeyRun& with)> check;
    } cases[] = {
        {"[System] output_source_url", head + "graph=2\noutputtag=2\n" + decode,
         head + "output_source_url=true\ngraph=2\noutputtag=2\n" + decode,
         [&](const KeyRun& off, const KeyRun& on) {
             EXPECT_EQ(off.names.count("2-url"), 0u);
             EXPECT_EQ(on.names.count("2-url"), 1u);
             // The url buffer carries the decode stage's source path as given in the
             // configuration.
             EXPECT_EQ(on.url, clip);
         }},
        {"[Decode] post_processing", head + "graph=2\noutputtag=2\n" + decode,
         head + "graph=2\noutputtag=2\n" + decode + passthrough,
         [](const KeyRun& off, const KeyRun& on) {
             EXPECT_EQ(off.names.count("2-hook_frame"), 0u);
             EXPECT_EQ(on.names.count("2-hook_frame"), 1u);
         }},
        {"[Vpp] post_processing", head + "graph=3(2)\noutputtag=3\n" + decode + vpp,
         head + "graph=3(2)\noutputtag=3\n" + decode + vpp + passthrough,
         [](const KeyRun& off, const KeyRun& on) {
             EXPECT_EQ(off.names.count("3-hook_frame"), 0u);
             EXPECT_EQ(on.names.count("3-hook_frame"), 1u);
             // With the passthrough hook the scaler's own output0 still reaches the output beside
             // the hook's buffer.
             EXPECT_EQ(on.names.count("3-output0"), 1u);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        c.check(runForNames(c.without), runForNames(c.with));
    }
}

// [Demux] get_object hands its parameter to the demux stage's hooks: here
// the file a recording hook appends one line per packet to.
TEST(ExecutorPipeline, DemuxGetObjectHandsItsParameterToTheHooks) {
    const std::string dir = sorv_test::makeTempDir("demuxobj");
    const std::string hooks = dir + "/record_hooks.py";
    {
        // Written inside its own block so the stream is closed and flushed before the run loads
        // the module.
        std::ofstream out(hooks);
        out << "def get_object(param=\"\"):\n"
               "    return {\"path\": param}\n"
               "\n"
               "def record(obj, frame):\n"
               "    with open(obj[\"path\"], \"a\") as f:\n"
               "        f.write(\"frame %d\\n\" % frame[\"FrameNo\"])\n"
               "    return {}\n";
    }
    const std::string record = dir + "/packets.txt";
    // The text after the second colon of get_object is passed to get_object as its parameter, here
    // the record file's path; the run's names are not needed.
    runForNames("[System]\npipeline=true\ngraph=1\noutputtag=1\ntime=100000\n[Demux]\nurl=" +
                sorv_test::fixture("clip_small.mp4") + "\ntag=1\npost_processing=" + hooks +
                ":record\nget_object=" + hooks + ":get_object:" + record + "\n");
    std::ifstream in(record);
    std::string line;
    int lines = 0;
    // One line per packet in order: line n must read "frame n", so packets are numbered from 0 and
    // the hook runs in packet order.
    while (std::getline(in, line)) {
        EXPECT_EQ(line, "frame " + std::to_string(lines));
        ++lines;
    }
    EXPECT_EQ(lines, kFrames);
}

// [Encode] framerateNum and timebaseDen reach the encoded file.
TEST(ExecutorPipeline, EncodeFrameRateAndTimeBaseReachTheFile) {
    const std::string dir = sorv_test::makeTempDir("enctiming");
    // Encodes the clip's decoded frames at full size through the graph 5(2); `keys` adds timing
    // keys to [Encode], and the file path is returned for reading back.
    auto encode = [&](const std::string& name, const std::string& keys) {
        const std::string path = dir + "/" + name;
        runForNames("[System]\npipeline=true\ncpu_decode=true\ngraph=5(2)\ntime=100000\n[Decode]\nurl=" +
                    sorv_test::fixture("clip_small.mp4") + "\nout=(176,144,3)\ntag=2\n[Encode]\nurl=" + path +
                    "\nwidth=176\nheight=144\ntag=5\n" + keys);
        return path;
    };
    AVRational rate{0, 1}, timeBase{0, 1};
    ASSERT_TRUE(streamTiming(encode("default.mp4", ""), rate, timeBase));
    EXPECT_EQ(av_cmp_q(rate, AVRational{25, 1}), 0) << rate.num << "/" << rate.den;
    // The default time base only has to differ from 90000, so the second file's 90000 can only
    // come from timebaseDen.
    EXPECT_NE(timeBase.den, 90000) << timeBase.num << "/" << timeBase.den;
    ASSERT_TRUE(streamTiming(encode("set.mp4", "framerateNum=30\nframerateDen=1\ntimebaseNum=1\ntimebaseDen=90000\n"),
                             rate, timeBase));
    EXPECT_EQ(av_cmp_q(rate, AVRational{30, 1}), 0) << rate.num << "/" << rate.den;
    EXPECT_EQ(timeBase.den, 90000) << timeBase.num << "/" << timeBase.den;
}

// Each getExecutor call registers a new executor; stop removes it, along with any entries whose
// executors have been released.
TEST(ExecutorManagerRegistry, EveryCallMakesANewExecutorAndStopRemovesIt) {
    ExecutorManager* manager = ExecutorManager::getExecutorManager();
    ASSERT_EQ(manager, ExecutorManager::getExecutorManager());
    // A null executor is only logged; the count is unchanged.
    manager->removeExecutor(nullptr);  // logged, nothing changes
    std::map<std::string, std::string> cfg{{"Type", "ConfigString"}, {"ConfigString", "[ImageInput]\ntag=1\n"}};
    // Counts are taken relative to this baseline, since earlier tests may leave executors
    // registered.
    const size_t before = manager->registered();
    ExecutorIF::Ptr a = manager->getExecutor(cfg);
    ExecutorIF::Ptr b = manager->getExecutor(cfg);
    EXPECT_NE(a, b);
    EXPECT_EQ(manager->registered(), before + 2);
    {
        // This executor is released at the end of the block, but its entry stays listed until a
        // later stop clears it.
        ExecutorIF::Ptr gone = manager->getExecutor(cfg);
    }
    EXPECT_EQ(manager->registered(), before + 3);  // expired, still listed
    // Stopping `a` drops both `a` and the expired entry, leaving only `b` above the baseline.
    EXPECT_TRUE(a->stop());                        // never ran: returns at once
    EXPECT_EQ(manager->registered(), before + 1);  // a and the expired entry dropped
    EXPECT_TRUE(b->stop());
    EXPECT_EQ(manager->registered(), before);
}

}  // namespace
