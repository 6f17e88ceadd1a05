// Two pipelines of one process, as the agent runs its clients' pipelines:
// each one's [System] settings act for that pipeline alone. Its log mask
// governs the lines written for it, and network sharing joins its own
// inference stages only.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "executor_env.h"
#include "log_capture.h"

using namespace sorv;

namespace {

std::string clip() { return sorv_test::fixture("clip_small.mp4"); }

// Demux (1), decode (2) and an x264 encoder (3): at its end the encoder's
// closing statistics come as FFmpeg's information lines.
std::string encodingPipeline(int log, const std::string& out) {
    return "[System]\npipeline=true\ngraph=3(2(1))\ntime=48\nlog=" + std::to_string(log) +
           "\ncpu_monitor_ratio=200000\n[Demux]\nurl=" + clip() +
           "\ntag=1\n[Decode]\nurl=packet\nout=(176,144,3)\ntag=2\n[Encode]\nurl=" + out +
           "\nwidth=88\nheight=72\nencType=0\ntag=3\n";
}

// Demux (1) and decode (2) only.
std::string decodingPipeline(int log) {
    return "[System]\npipeline=true\ngraph=2(1)\ntime=48\nlog=" + std::to_string(log) +
           "\ncpu_monitor_ratio=200000\n[Demux]\nurl=" + clip() + "\ntag=1\n[Decode]\nurl=packet\nout=(176,144,3)\ntag=2\n";
}

// Decode (2), scale (3) and infer (4) on the CPU, `density` streams; the
// inference stage's output goes to the output callback.
std::string inferencePipeline(int density, bool share) {
    return "[System]\npipeline=true\ngraph=4(3(2))\noutputtag=4\ntime=48\ncpu_decode=true\ncpu_vpp=true\n"
           "cpu_inference=true\ncpu_monitor_ratio=200000\ndensity=" +
           std::to_string(density) + "\ncpu_share_net=" + (share ? "true" : "false") + "\n[Decode]\nurl=" + clip() +
           "\nout=(176,144,3)\ntag=2\n[Vpp]\nmode=1\nout=(0,0,32,32,4)\ntag=3\n[Inference]\nmodel=" +
           sorv_test::fixture("tiny_detect.onnx") + "\nbatch=2\ngroup=2\ntag=4\n";
}

size_t countOf(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

// Initialises the executors in the order given (the agent initialises each
// pipeline on its session's thread when its stream starts), then runs them
// side by side.
void initThenRunTogether(const std::vector<std::shared_ptr<Executor>>& executors,
                         const std::vector<OutputCallback>& outputs) {
    for (size_t i = 0; i < executors.size(); ++i) ASSERT_TRUE(executors[i]->init(nullptr, outputs[i])) << i;
    std::vector<std::thread> runs;
    for (const auto& executor : executors) runs.emplace_back([executor] { EXPECT_TRUE(executor->run(nullptr)); });
    for (auto& run : runs) run.join();
}

TEST(NeighbourPipelines, EachLogMaskGovernsTheLinesOfItsOwnPipeline) {
    const std::string dir = sorv_test::makeTempDir("neighbourlog");
    const struct {
        const char* name;
        int encodingLog;  // the encoder's closing lines are information (4)
        int decodingLog;
        bool encodingFirst;
    } cases[] = {
        // A quiet pipeline silences nobody else, whichever starts last.
        {"quiet encoder started first", 0, 31, true},
        {"quiet encoder started last", 0, 31, false},
        // A loud pipeline turns nothing on for another.
        {"loud encoder beside a silent one", 20, 0, true},
    };
    FLAGS_v = 16;  // statistic lines
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The process's own mask: errors only.
        sorv_test::LogCapture log(LOG_MASK_ERROR);
        auto encodingCfg = exec_test::stringConfig(encodingPipeline(c.encodingLog, dir + "/out.mp4"));
        auto decodingCfg = exec_test::stringConfig(decodingPipeline(c.decodingLog));
        auto encoding = std::make_shared<Executor>(encodingCfg);
        auto decoding = std::make_shared<Executor>(decodingCfg);
        if (c.encodingFirst) {
            initThenRunTogether({encoding, decoding}, {nullptr, nullptr});
        } else {
            initThenRunTogether({decoding, encoding}, {nullptr, nullptr});
        }
        encoding.reset();
        decoding.reset();
        const std::string text = log.text();
        // Each pass writes one "Iter at" statistic line.
        const size_t passLines = ((c.encodingLog & 16) ? 1u : 0u) + ((c.decodingLog & 16) ? 1u : 0u);
        EXPECT_EQ(countOf(text, "[sorv][statistic]Iter at "), passLines) << text.substr(0, 6000);
        EXPECT_EQ(text.find("FFmpeg: [libx264 @") != std::string::npos, (c.encodingLog & 4) != 0)
            << text.substr(0, 6000);
    }
    FLAGS_v = 0;
}

// Holds every output of the pipelines until released, so that their
// networks stay loaded while the test looks at them; counts the stage
// threads that have reached it.
struct OutputGate {
    std::mutex mutex;
    std::condition_variable changed;
    std::set<std::thread::id> arrived;
    bool released = false;
    // Waits until `threads` stage threads hold an output; false after
    // two minutes.
    bool waitFor(size_t threads) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(120), [&] { return arrived.size() >= threads; });
    }
    void release() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            released = true;
        }
        changed.notify_all();
    }
    OutputCallback callback() {
        return [this](int, int, BufferMap) {
            std::unique_lock<std::mutex> lock(mutex);
            arrived.insert(std::this_thread::get_id());
            changed.notify_all();
            changed.wait_for(lock, std::chrono::seconds(120), [this] { return released; });
        };
    }
};

std::vector<std::shared_ptr<ProgramParam>> programsOf(const Executor& executor) {
    std::vector<std::shared_ptr<ProgramParam>> programs;
    for (const auto& entry : executor.loadedNetworkMap()) programs.push_back(entry.first.first);
    return programs;
}

TEST(NeighbourPipelines, NetworksAreSharedWithinThePipelineThatAsksOnly) {
    const struct {
        const char* name;
        bool firstShares;  // two streams of the same network
        bool secondShares;
    } cases[] = {
        {"the pipeline started first shares", true, false},
        {"both share", true, true},
        {"the pipeline started last shares", false, true},
    };
    InferenceResMapIF* map = InferenceResMapIF::getInferenceEngineCoreResourceMap();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto firstCfg = exec_test::stringConfig(inferencePipeline(2, c.firstShares));
        auto secondCfg = exec_test::stringConfig(inferencePipeline(1, c.secondShares));
        auto first = std::make_shared<Executor>(firstCfg);
        auto second = std::make_shared<Executor>(secondCfg);
        OutputGate gate;
        ASSERT_TRUE(first->init(nullptr, gate.callback()));
        ASSERT_TRUE(second->init(nullptr, gate.callback()));
        const std::vector<std::shared_ptr<ProgramParam>> own = programsOf(*first);
        const std::vector<std::shared_ptr<ProgramParam>> other = programsOf(*second);
        ASSERT_EQ(own.size(), 2u);
        ASSERT_EQ(other.size(), 1u);
        std::thread runFirst([first] { EXPECT_TRUE(first->run(nullptr)); });
        std::thread runSecond([second] { EXPECT_TRUE(second->run(nullptr)); });
        // Each stream's inference stage has loaded its network once it puts
        // out a result; the held outputs keep the networks loaded.
        const bool arrived = gate.waitFor(3);
        const InferenceResMapIF::NetworkMap nets = map->getNetworkMap();
        gate.release();
        runFirst.join();
        runSecond.join();
        ASSERT_TRUE(arrived) << "the three streams did not all put out a result";
        ASSERT_TRUE(nets.count(own[0]) && nets.count(own[1]) && nets.count(other[0]));
        EXPECT_EQ(nets.at(own[0]) == nets.at(own[1]), c.firstShares) << "the first pipeline's two streams";
        EXPECT_NE(nets.at(other[0]), nets.at(own[0])) << "the second pipeline took the first one's network";
        EXPECT_NE(nets.at(other[0]), nets.at(own[1])) << "the second pipeline took the first one's network";
    }
}

}  // namespace
