// sorv_launcher and launcher_stub run for real on the sample pipelines of
// the build tree: statistics report, files the pipelines write, exit
// status, the Ctrl-C prompt and the stub's hand-over.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "fixtures.h"
#include "program_runner.h"

using program_test::occurrences;
using program_test::Program;
using program_test::readFile;

namespace {

const int kClipFrames = 48;

std::string sampleConfig(const std::string& name) { return std::string(SORV_SAMPLE_CONFIG_DIR) + "/" + name; }

// Statistics lines need glog's verbosity as well as the configuration's mask.
const std::map<std::string, std::string> kStatistics{{"GLOG_v", "16"}};

Program launcher(const std::vector<std::string>& args, const std::string& dir, const std::string& stdinText = "") {
    std::vector<std::string> argv{sorv_test::binPath("sorv_launcher")};
    argv.insert(argv.end(), args.begin(), args.end());
    return Program(argv, dir, stdinText, kStatistics);
}

std::string writeFile(const std::string& dir, const std::string& name, const std::string& text) {
    std::ofstream(dir + "/" + name) << text;
    return dir + "/" + name;
}

TEST(Launcher, SamplePipelineReportsStatisticsAndEveryFrameReachesTheHook) {
    const std::string dir = sorv_test::makeTempDir("launcher");
    Program p = launcher({"-f", sampleConfig("pipeline.cfg")}, dir);
    ASSERT_EQ(p.wait(), 0) << p.err();
    const std::string err = p.err();
    for (const char* line : {"PreTest CPU", "Update CPU duration: ", "Test Start", "Total time ",
                             " for 48 times and density is 1 fps:", "Stream[0] Inference fps:",
                             "Decode fps:", "Vpp fps:", "Streams average_fps:", "Iter at 1", "Iter[0] fps="}) {
        EXPECT_NE(err.find(line), std::string::npos) << "missing statistics text: " << line << "\n" << err;
    }
    // The generic stage's hook wrote one line per frame, each frame once and
    // each with detections.
    std::istringstream lines(readFile(dir + "/sample_detections.txt"));
    std::map<int, int> seen;
    int frame = -1, detect = 0;
    std::string word1, word2;
    while (lines >> word1 >> frame >> word2 >> detect) {
        ++seen[frame];
        EXPECT_GT(detect, 0) << "frame " << frame;
    }
    ASSERT_EQ(seen.size(), static_cast<size_t>(kClipFrames));
    for (const auto& f : seen) EXPECT_EQ(f.second, 1) << "frame " << f.first;
    EXPECT_EQ(seen.begin()->first, 0);
}

TEST(Launcher, EncodePipelineWritesEveryFrameToTheFile) {
    const std::string dir = sorv_test::makeTempDir("launcher");
    Program p = launcher({"-f", sampleConfig("encode.cfg")}, dir);
    ASSERT_EQ(p.wait(), 0) << p.err();
    Program probe({"/usr/bin/ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                   "stream=nb_read_frames", "-of", "csv=p=0", "sample_encoded.mp4"},
                  dir);
    ASSERT_EQ(probe.wait(), 0) << probe.err();
    EXPECT_EQ(std::stoi(probe.out()), kClipFrames);
}

TEST(Launcher, TuningRunsEndWithTheBestParameters) {
    for (const char* optimizer : {"pso", "ga", "de"}) {
        const std::string dir = sorv_test::makeTempDir("launcher");
        Program p = launcher({"-f", sampleConfig(std::string("tune_") + optimizer + ".cfg")}, dir);
        ASSERT_EQ(p.wait(), 0) << optimizer << "\n" << p.err();
        const std::string err = p.err();
        EXPECT_NE(err.find("Best Target: "), std::string::npos) << optimizer;
        for (const char* param : {"Best Param[Inference-batch-", "Best Param[Inference-nreq-",
                                  "Best Param[Inference-thread-"}) {
            EXPECT_NE(err.find(param), std::string::npos) << optimizer << ": " << param;
        }
        // The summary lists every pass after the best values.
        EXPECT_GT(err.find("Iter[1] fps="), err.find("Best Target: ")) << optimizer;
    }
}

TEST(Launcher, ExitStatusTellsRejectedCommandLinesFromUsage) {
    const std::string dir = sorv_test::makeTempDir("launcher");
    const std::string bad = writeFile(dir, "bad.cfg", "[System]\ndensity=-2\n");
    struct Case {
        std::vector<std::string> args;
        int status;
    };
    const Case cases[] = {
        {{"-h"}, 0},
        {{"-f", sampleConfig("pipeline.cfg"), "-h"}, 0},
        {{"-f", dir + "/missing.cfg"}, 255},
        {{"-f", bad}, 255},
        {{"-f", sampleConfig("pipeline.cfg"), "-nosuchoption"}, 255},
    };
    for (const auto& c : cases) {
        Program p = launcher(c.args, dir);
        EXPECT_EQ(p.wait(), c.status) << c.args.back() << "\n" << p.err();
        EXPECT_EQ(p.err().find("Test Start"), std::string::npos) << "a rejected command line ran passes";
    }
    Program usage = launcher({"-h"}, dir);
    usage.wait();
    EXPECT_NE(usage.out().find("[OPTION]"), std::string::npos) << usage.out();
}

// A pipeline file of several passes, so that a Ctrl-C arrives mid-run.
std::string passes(const std::string& dir, int count) {
    return writeFile(dir, "passes.cfg", "[System]\niter_num=" + std::to_string(count) + "\n");
}

TEST(Launcher, CtrlCAnsweredNoContinuesTheRun) {
    const std::string dir = sorv_test::makeTempDir("launcher");
    // "n" answers the first Ctrl-C; its line break answers the second.
    Program p = launcher({"-f", sampleConfig("pipeline.cfg"), "-f", passes(dir, 6)}, dir, "n\n");
    ASSERT_TRUE(p.waitForStderr("Test Start")) << p.err();
    p.signal(SIGINT);
    ASSERT_TRUE(p.waitForStderr("Iter at 2")) << p.err();
    p.signal(SIGINT);
    ASSERT_EQ(p.wait(), 0) << p.err();
    EXPECT_EQ(occurrences(p.out(), "Do you want to quit? [y/n] "), 2u) << p.out();
    EXPECT_NE(p.err().find("Iter[5] fps="), std::string::npos) << "the run did not finish";
}

TEST(Launcher, CtrlCAnsweredYesEndsTheProcessAtOnce) {
    for (const char* answer : {"y", "Y"}) {
        const std::string dir = sorv_test::makeTempDir("launcher");
        Program p = launcher({"-f", sampleConfig("pipeline.cfg"), "-f", passes(dir, 1000000)}, dir, answer);
        ASSERT_TRUE(p.waitForStderr("Test Start")) << p.err();
        p.signal(SIGINT);
        EXPECT_EQ(p.wait(), 0) << p.err();
        EXPECT_EQ(p.out(), "Do you want to quit? [y/n] ");
        EXPECT_EQ(p.err().find("Iter[0] fps="), std::string::npos) << "the run reached its summary";
    }
}

const char kHint[] = "Please use sorv_launcher directly and sorv_launcher will run automatically!\n";
const char kExitLine[] = "sorv_launcher exit!\n";

TEST(LauncherStub, RunsTheLauncherFoundOnThePathAndPassesItsStatusOn) {
    const std::string dir = sorv_test::makeTempDir("stub");
    const std::string stub = sorv_test::binPath("launcher_stub");
    const std::string binDir = sorv_test::binPath("");
    const std::map<std::string, std::string> withLauncher{{"PATH", binDir + ":/usr/bin:/bin"}, {"GLOG_v", "16"}};

    Program ok({stub, "-f", sampleConfig("pipeline.cfg")}, dir, "", withLauncher);
    ASSERT_EQ(ok.wait(), 0) << ok.err();
    const std::string out = ok.out();
    EXPECT_EQ(out.rfind(kHint, 0), 0u) << out;
    EXPECT_EQ(out.substr(out.size() - std::strlen(kExitLine)), kExitLine);
    EXPECT_NE(ok.err().find("Iter[0] fps="), std::string::npos) << "the launcher did not run the pipeline";

    Program rejected({stub, "-f", dir + "/missing.cfg"}, dir, "", withLauncher);
    EXPECT_EQ(rejected.wait(), 255);
    EXPECT_NE(rejected.out().find(kExitLine), std::string::npos);

    // No launcher on the search path: 127, and both lines still printed.
    Program missing({stub, "-h"}, dir, "", {{"PATH", dir}});
    EXPECT_EQ(missing.wait(), 127);
    EXPECT_EQ(missing.out(), std::string(kHint) + kExitLine);
}

}  // namespace
