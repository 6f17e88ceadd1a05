// sorv_launcher and launcher_stub run for real on the sample pipelines of
// the build tree: statistics report, files the pipelines write, exit
// status, the Ctrl-C prompt and the stub's hand-over.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <regex>
#include <fstream>
#include <iostream>
#include <sstream>

#include "fixtures.h"
#include "program_runner.h"

using program_test::occurrences;
using program_test::Program;
using sorv_test::readFile;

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
    // each with detections, into the file of the one stream.
    std::istringstream lines(readFile(dir + "/sample_detections_0.txt"));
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

// The launcher runs one pipeline: its mask is the program's, so the lines
// of threads that work for no pipeline follow it too (the CPU manager's
// monitor writes statistic lines).
TEST(Launcher, ThePipelinesMaskIsTheProgramsMask) {
    const std::string dir = sorv_test::makeTempDir("launcher");
    Program p = launcher({"-f", sampleConfig("pipeline.cfg"), "-t", "12", "-i", "20", "-log", "16"}, dir);
    ASSERT_EQ(p.wait(), 0) << p.err();
    EXPECT_NE(p.err().find("[sorv][statistic][CPU] UPDATE CPU_USAGE total usage="), std::string::npos) << p.err();
}

// Counts a configuration file may give without an upper limit: a file of
// many streams, or of large batches, runs and every frame of every stream
// reaches the hook once.
TEST(Launcher, ManyStreamsAndLargeBatchesRunEveryFrame) {
    const int kFrames = 12;
    const struct {
        const char* name;
        const char* line;  // in the sample pipeline
        const char* lines; // what replaces it
        int streams;
    } cases[] = {
        {"density=100", "\n[Decode]\n", "\ndensity=100\n[Decode]\n", 100},
        {"batch=128", "\nbatch=1\n", "\nbatch=128\ngroup=128\n", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dir = sorv_test::makeTempDir("launcher");
        struct Cleanup {
            std::string dir;
            ~Cleanup() { std::filesystem::remove_all(dir); }
        } cleanup{dir};
        std::string text = readFile(sampleConfig("pipeline.cfg"));
        text = std::regex_replace(text, std::regex("\ntime=[0-9]+\n"), "\ntime=" + std::to_string(kFrames) + "\n");
        const size_t at = text.find(c.line);
        ASSERT_NE(at, std::string::npos);
        text.replace(at, std::strlen(c.line), c.lines);
        Program p = launcher({"-f", writeFile(dir, "many.cfg", text)}, dir);
        ASSERT_EQ(p.waitAtMost(600), 0) << p.err();
        // Each stream wrote a file of its own, every frame once.
        for (int s = 0; s < c.streams; ++s) {
            std::istringstream lines(readFile(dir + "/sample_detections_" + std::to_string(s) + ".txt"));
            std::map<int, int> seen;
            std::string word1, word2;
            int frame = -1, detect = 0;
            while (lines >> word1 >> frame >> word2 >> detect) ++seen[frame];
            ASSERT_EQ(seen.size(), static_cast<size_t>(kFrames)) << "stream " << s;
            for (const auto& f : seen) EXPECT_EQ(f.second, 1) << "stream " << s << " frame " << f.first;
        }
        EXPECT_FALSE(std::filesystem::exists(dir + "/sample_detections_" + std::to_string(c.streams) + ".txt"));
    }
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
    // The encoder's own closing statistics are information: the sample's
    // mask (errors and statistics) leaves them out, the info bit lets them
    // in, each as a line of the logging convention.
    EXPECT_EQ(p.err().find("libx264"), std::string::npos) << p.err();
    Program info = launcher({"-f", sampleConfig("encode.cfg"), "-log", "5"}, dir);
    ASSERT_EQ(info.wait(), 0) << info.err();
    const std::string err = info.err();
    EXPECT_NE(err.find("[sorv][info]FFmpeg: [libx264 @ 0x"), std::string::npos) << err;
    EXPECT_NE(err.find("kb/s:"), std::string::npos) << err;
    std::istringstream lines(err);
    for (std::string line; std::getline(lines, line);) {
        if (line.find("libx264") != std::string::npos) EXPECT_NE(line.find("] [sorv][info]FFmpeg: "), std::string::npos) << line;
    }
    // libx265 writes its own lines, past FFmpeg's: they follow the mask too.
    std::string h265 = readFile(sampleConfig("encode.cfg"));
    const size_t tag = h265.find("tag=6\n");
    ASSERT_NE(tag, std::string::npos);
    h265.insert(tag, "codecType=h265\n");
    const std::string h265Config = writeFile(dir, "h265.cfg", h265);
    Program quiet = launcher({"-f", h265Config}, dir);
    ASSERT_EQ(quiet.wait(), 0) << quiet.err();
    EXPECT_EQ(quiet.err().find("x265 ["), std::string::npos) << quiet.err();
    Program loud = launcher({"-f", h265Config, "-log", "5"}, dir);
    ASSERT_EQ(loud.wait(), 0) << loud.err();
    EXPECT_NE(loud.err().find("x265 [info]: "), std::string::npos) << loud.err();
}

// The GPU metrics stand-in says what it is once a run, as a warning: not at
// all without the warning bit (the samples' mask, errors and statistics).
TEST(Launcher, TheGpuStandInSaysSoOnceAndOnlyWithTheWarningBit) {
    const std::string dir = sorv_test::makeTempDir("launcher");
    for (const auto& c : {std::make_pair("17", 0), std::make_pair("19", 1)}) {
        SCOPED_TRACE(c.first);
        Program p = launcher({"-f", sampleConfig("pipeline.cfg"), "-dGPU", "-log", c.first}, dir);
        ASSERT_EQ(p.wait(), 0) << p.err();
        int said = 0;
        const std::string err = p.err();
        for (size_t at = err.find("libmd.so is a stand-in"); at != std::string::npos;
             at = err.find("libmd.so is a stand-in", at + 1))
            ++said;
        EXPECT_EQ(said, c.second) << err;
    }
}

// The tuning samples run on the 1080p clip and the tuning network; here on
// the small clip and model, which keeps the test short. The optimizer is
// the sample's, with the fewest candidates and rounds that still make it
// compare passes, move its candidates and name the best: two rounds of two
// particles (PSO) or of four (GA, and DE, whose mutation takes three
// candidates besides the one it changes).
std::string smallTuning(const std::string& dir, const std::string& optimizer) {
    std::string text = readFile(sampleConfig("tune_" + optimizer + ".cfg"));
    std::smatch named;
    EXPECT_TRUE(std::regex_search(text, named, std::regex("\noptimizer_cfg=([^\n]*)"))) << optimizer;
    std::string search = named.empty() ? "" : readFile(named[1].str());
    search = std::regex_replace(search, std::regex("\n(swarm_num|pop_size)=[0-9]+"),
                                optimizer == std::string("pso") ? "\n$1=2" : "\n$1=4");
    search = std::regex_replace(search, std::regex("\niter_num=[0-9]+"), "\niter_num=2");
    const std::string searchFile = writeFile(dir, "optimizer_" + optimizer + ".txt", search);
    const std::pair<std::string, std::string> swaps[] = {
        {"clip_1080p.mp4", "clip_small.mp4"}, {"tune_detect.onnx", "tiny_detect.onnx"},
        {"(0,0,128,128,4)", "(0,0,32,32,4)"}};
    for (const auto& swap : swaps) {
        for (size_t at = text.find(swap.first); at != std::string::npos; at = text.find(swap.first, at)) {
            text.replace(at, swap.first.size(), swap.second);
        }
    }
    text = std::regex_replace(text, std::regex("\noptimizer_cfg=[^\n]*"), "\noptimizer_cfg=" + searchFile);
    return writeFile(dir, "tune.cfg", text);
}

TEST(Launcher, TuningRunsEndWithTheBestParameters) {
    for (const char* optimizer : {"pso", "ga", "de"}) {
        const std::string dir = sorv_test::makeTempDir("launcher");
        // With the perf level, each pass's inference says how many threads
        // its network's loops ran on, against the count the pass tries.
        Program p = launcher({"-f", smallTuning(dir, optimizer), "-log", "25"}, dir);
        ASSERT_EQ(p.wait(), 0) << optimizer << "\n" << p.err();
        const std::string err = p.err();
        EXPECT_NE(err.find("Best Target: "), std::string::npos) << optimizer;
        // The optimizers' own working (the spread of their candidates) is
        // no figure of the run: it stays out of the statistics report.
        EXPECT_EQ(err.find("stddev"), std::string::npos) << optimizer << ": an optimizer's line in the statistics\n"
                                                         << err;
        for (const char* param : {"Best Param[Inference-batch-", "Best Param[Inference-cpu_threads_per_stream-"}) {
            EXPECT_NE(err.find(param), std::string::npos) << optimizer << ": " << param;
        }
        // The summary lists every pass after the best values.
        EXPECT_GT(err.find("Iter[1] fps="), err.find("Best Target: ")) << optimizer;
        const std::regex measured("ran its parallel loops on at most ([0-9]+) threads \\(CPU_THREADS_NUM ([0-9]+);");
        int passes = 0;
        for (std::sregex_iterator it(err.begin(), err.end(), measured), end; it != end; ++it, ++passes) {
            const int used = std::stoi((*it)[1]), named = std::stoi((*it)[2]);
            EXPECT_GE(named, 1) << optimizer;
            EXPECT_LE(named, 3) << optimizer << ": the range is 1:3";
            EXPECT_LE(used, named) << optimizer << ": a pass ran on more threads than it tried";
        }
        EXPECT_EQ(passes, static_cast<int>(occurrences(err, "Target: ")) - 1) << optimizer << ": one line a pass";
    }
}

// Every program run of these tests ends within this many seconds, or the
// test fails instead of waiting.
const int kTimeLimit = 90;

const char kNotStarted[] = "sorv_launcher: the pipeline could not be started (see the errors above)\n";
const char kRunFailed[] = "sorv_launcher: the run failed (see the errors above)\n";

bool endsWith(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// A tuning file without a train_ key would run pass after pass of one
// unchanged configuration and report one of them as the best: it is
// refused before the first pass.
TEST(Launcher, TuningWithoutAParameterToTuneIsRefused) {
    const std::string dir = sorv_test::makeTempDir("launcher");
    std::istringstream lines(readFile(smallTuning(dir, "pso")));
    std::string text, line;
    while (std::getline(lines, line)) {
        if (line.rfind("train_", 0) != 0) text += line + "\n";
    }
    Program p = launcher({"-f", writeFile(dir, "untuned.cfg", text)}, dir);
    EXPECT_EQ(p.waitAtMost(kTimeLimit), 255) << p.err();
    EXPECT_NE(p.err().find("but no train_ key gives it a parameter to tune"), std::string::npos) << p.err();
    EXPECT_EQ(p.err().find("Test Start"), std::string::npos) << "a refused tuning file ran passes\n" << p.err();
}

// The launcher reads its file as config_check does: a byte-order mark
// before the first line is skipped (the CPU pipeline runs on the CPU, with
// its statistics), a header with blanks before it is refused naming its
// line, never dropped with its keys.
TEST(Launcher, ReadsItsFileAsConfigCheckDoes) {
    const std::string dir = sorv_test::makeTempDir("launcher");
    const std::string sample = readFile(sampleConfig("pipeline.cfg"));
    Program marked = launcher({"-f", writeFile(dir, "marked.cfg", "\xEF\xBB\xBF" + sample)}, dir);
    ASSERT_EQ(marked.waitAtMost(kTimeLimit), 0) << marked.err();
    EXPECT_NE(marked.err().find("Total time "), std::string::npos) << marked.err();
    EXPECT_NE(marked.err().find("Stream[0] Inference fps:"), std::string::npos) << marked.err();
    EXPECT_NE(marked.err().find("cpu:[count=48(100%)"), std::string::npos) << "the pipeline left the CPU\n"
                                                                          << marked.err();

    const size_t system = sample.find("\n[System]");
    ASSERT_NE(system, std::string::npos);
    std::string blank = sample;
    blank.insert(system + 1, " ");
    const int lineNo = static_cast<int>(std::count(sample.begin(), sample.begin() + system + 1, '\n')) + 1;
    const std::string path = writeFile(dir, "blank.cfg", blank);
    Program p = launcher({"-f", path}, dir);
    EXPECT_EQ(p.waitAtMost(kTimeLimit), 255) << p.err();
    EXPECT_NE(p.err().find("Line " + std::to_string(lineNo) + " of " + path +
                           ", \" [System]\", has blanks before its section header"),
              std::string::npos)
        << p.err();
    EXPECT_TRUE(endsWith(p.err(), kNotStarted)) << p.err();
}

TEST(Launcher, ExitStatusTellsRejectedCommandLinesFromUsage) {
    const std::string dir = sorv_test::makeTempDir("launcher");
    const std::string bad = writeFile(dir, "bad.cfg", "[System]\ndensity=-2\n");
    const std::string empty = writeFile(dir, "empty.cfg", "");
    struct Case {
        std::vector<std::string> args;
        int status;
        bool usage;         // the usage text is printed
        std::string error;  // in the log, and the closing line follows
    };
    const Case cases[] = {
        {{"-h"}, 0, true, ""},
        {{"-f", sampleConfig("pipeline.cfg"), "-h"}, 0, true, ""},
        {{"-f", dir + "/missing.cfg", "-h"}, 0, true, ""},  // the usage asked for is the whole answer
        // Every help or version flag users try, wherever it stands.
        {{"-graph", "-h"}, 0, true, ""},
        {{"--help"}, 0, true, ""},
        {{"-help"}, 0, true, ""},
        {{"-helpshort"}, 0, true, ""},
        {{"--version"}, 0, true, ""},
        {{"-f", sampleConfig("pipeline.cfg"), "-nosuchoption", "--help"}, 0, true, ""},
        {{"-desnity", "4", "-?"}, 0, true, ""},
        {{"-f", dir + "/missing.cfg"}, 255, false, "config file: " + dir + "/missing.cfg"},
        {{"-f", bad}, 255, false, "Invalid System density!"},
        // A refused word is named without the usage after it: the closing
        // line points at the reason, which stays in sight above it.
        {{"-f", sampleConfig("pipeline.cfg"), "-nosuchoption"}, 255, false,
         "Command line: -nosuchoption is no option (-h lists the options)"},
        // What describes no pipeline is refused, not run as an empty one.
        {{}, 255, true, ""},
        {{sampleConfig("pipeline.cfg")}, 255, false,
         "Command line: \"" + sampleConfig("pipeline.cfg") + "\" is no option (a configuration file is given as -f "
         "<path>; -h lists the options)"},
        {{"-f"}, 255, false, "Command line: option -f lacks the word(s) that must follow it"},
        {{"-f", empty}, 255, false, "the configuration describes no stage"},
        {{"-desnity", "4"}, 255, false, "Command line: -desnity is no option"},
    };
    for (const auto& c : cases) {
        const std::string name = c.args.empty() ? "no arguments" : c.args.back();
        Program p = launcher(c.args, dir);
        EXPECT_EQ(p.waitAtMost(kTimeLimit), c.status) << name << "\n" << p.err();
        EXPECT_FALSE(p.timedOut()) << name;
        EXPECT_EQ(p.err().find("Test Start"), std::string::npos) << "a rejected command line ran passes";
        EXPECT_EQ(p.out().find("[OPTION]") != std::string::npos, c.usage) << name << "\n" << p.out();
        if (c.status == 0) EXPECT_EQ(p.err().find("[sorv][error]"), std::string::npos) << name << "\n" << p.err();
        if (c.status != 0) {
            const char* closing = c.args.empty() ? "sorv_launcher: no arguments: give the pipeline as -f "
                                                   "<configuration file> and options (see above)\n"
                                                 : kNotStarted;
            EXPECT_TRUE(endsWith(p.err(), closing)) << name << "\n" << p.err();
            EXPECT_NE(p.err().find(c.error), std::string::npos) << name << "\n" << p.err();
            // Without the usage, the reason is among the last lines.
            const std::string err = p.err();
            const size_t reason = err.find(c.error);
            if (!c.usage && reason != std::string::npos) {
                EXPECT_EQ(p.out(), "") << name;
                EXPECT_LE(std::count(err.begin() + reason, err.end(), '\n'), 5)
                    << name << ": the reason is far above the closing line\n" << err;
            }
        }
    }
}

// Copy of a sample configuration in which the first line that begins with
// each given text is replaced.
std::string variant(const std::string& dir, const std::string& sample,
                    const std::vector<std::pair<std::string, std::string>>& lines) {
    std::string text = readFile(sampleConfig(sample));
    for (const auto& l : lines) {
        const size_t at = text.find("\n" + l.first);
        EXPECT_NE(at, std::string::npos) << l.first;
        if (at == std::string::npos) continue;
        const size_t end = text.find('\n', at + 1);
        text.replace(at + 1, end - at - 1, l.second);
    }
    return writeFile(dir, "variant.cfg", text);
}

// A pass in which a task or a hook failed ends the run; the launcher says
// so last and exits with -1.
TEST(Launcher, FailedTaskOrHookFailsTheRun) {
    const std::string base = sorv_test::makeTempDir("launcher");
    const std::string clip = readFile(sorv_test::fixture("clip_small.mp4"));
    writeFile(base, "empty.mp4", "");
    writeFile(base, "truncated.mp4", clip.substr(0, clip.size() / 2));
    writeFile(base, "model.onnx", "this is no model\n");
    writeFile(base, "hooks.py", "def get_object(param=''):\n    return {}\n"
                                "def answer_none(obj, frame):\n    return None\n");
    const std::string url = "url=", model = "model=", weight = "weight=", post = "post_processing=";
    // A loopback port bound and not listening: a connection to it is refused.
    const int refusing = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(refusing, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::getsockname(refusing, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::string rtsp = "rtsp://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/none";
    const struct {
        const char* name;
        const char* sample;
        std::vector<std::pair<std::string, std::string>> lines;
        std::string error;
    } cases[] = {
        {"empty input", "pipeline.cfg", {{url, "url=" + base + "/empty.mp4"}}, "failed; the pass is stopped"},
        {"truncated input", "pipeline.cfg", {{url, "url=" + base + "/truncated.mp4"}}, "failed; the pass is stopped"},
        {"text as model", "pipeline.cfg", {{model, "model=" + base + "/model.onnx"},
                                           {weight, "weight=" + base + "/model.onnx"}},
         "failed; the pass is stopped"},
        {"encode output in a missing folder", "encode.cfg", {{"url=sample", "url=" + base + "/no/out.mp4"}},
         "The task of [Encode] section 0 in stream 0 failed; the pass is stopped"},
        {"hook answers None", "pipeline.cfg", {{post, "post_processing=" + base + "/hooks.py:answer_none"}},
         "frame 0: returned None; a hook returns a dict of output buffers"},
        // A stream whose server refuses the connection is said so, not
        // taken for a missing file.
        {"stream refused", "pipeline.cfg", {{url, "url=" + rtsp}}, "Cannot open " + rtsp + ": Connection refused"},
    };
    for (const auto& c : cases) {
        const std::string dir = sorv_test::makeTempDir("launcher");
        Program p = launcher({"-f", variant(dir, c.sample, c.lines)}, dir);
        EXPECT_EQ(p.waitAtMost(kTimeLimit), 255) << c.name << "\n" << p.err();
        EXPECT_FALSE(p.timedOut()) << c.name;
        EXPECT_NE(p.err().find(c.error), std::string::npos) << c.name << "\n" << p.err();
        EXPECT_TRUE(endsWith(p.err(), kRunFailed)) << c.name << "\n" << p.err();
        // The pass measured nothing, and the report says so.
        EXPECT_NE(p.err().find("Iter[0] failed: the pass did not run to its end"), std::string::npos)
            << c.name << "\n" << p.err();
        EXPECT_EQ(p.err().find("Iter[0] fps="), std::string::npos) << c.name << "\n" << p.err();
    }
    ::close(refusing);
    // An input that is not there is found before the pre-test and the pass.
    const std::string dir = sorv_test::makeTempDir("launcher");
    Program p = launcher({"-f", variant(dir, "pipeline.cfg", {{url, "url=" + base + "/missing.mp4"}})}, dir);
    EXPECT_EQ(p.waitAtMost(kTimeLimit), 255) << p.err();
    EXPECT_NE(p.err().find("Cannot open " + base + "/missing.mp4: No such file or directory (the url of [Decode] "
                           "section 0); nothing was run"),
              std::string::npos)
        << p.err();
    EXPECT_EQ(p.err().find("PreTest"), std::string::npos) << p.err();
    EXPECT_TRUE(endsWith(p.err(), kRunFailed)) << p.err();
}

// More streams (64, the most a pipeline may run) than the system lets the
// process start threads for: the launcher runs under a thread limit of its
// own (RLIMIT_NPROC, as the user nobody when the test runs as root, for whom
// the limit does not count).
TEST(Launcher, ThreadsTheSystemCannotStartFailInit) {
    if (access("/usr/bin/prlimit", X_OK) != 0 || (geteuid() == 0 && access("/usr/bin/setpriv", X_OK) != 0)) {
        GTEST_SKIP() << "prlimit or setpriv missing";
    }
    const std::string dir = sorv_test::makeTempDir("launcher");
    std::vector<std::string> argv;
    if (geteuid() == 0) argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    argv.insert(argv.end(), {"/usr/bin/prlimit", "--nproc=64:64", sorv_test::binPath("sorv_launcher"), "-f",
                             sampleConfig("pipeline.cfg"), "-density", "64"});
    Program p(argv, dir, "", kStatistics);
    EXPECT_EQ(p.waitAtMost(kTimeLimit), 255) << p.err();
    EXPECT_FALSE(p.timedOut());
    EXPECT_NE(p.err().find("cannot start its worker thread"), std::string::npos) << p.err();
    EXPECT_TRUE(endsWith(p.err(), kNotStarted)) << p.err();
}

// A pipeline file of several passes, so that a Ctrl-C arrives mid-run.
std::string passes(const std::string& dir, int count) {
    return writeFile(dir, "passes.cfg", "[System]\niter_num=" + std::to_string(count) + "\n");
}

const char kPrompt[] = "Do you want to quit? [y/n] ";
const char kInterrupted[] = "Interrupted (SIGINT) before the run ended: exit status 130\n";

Program onTerminal(const std::vector<std::string>& args, const std::string& dir) {
    std::vector<std::string> argv{sorv_test::binPath("sorv_launcher")};
    argv.insert(argv.end(), args.begin(), args.end());
    return Program(Program::Terminal{}, argv, dir, kStatistics);
}

// Whether this machine gives pseudo-terminals: a root without /dev/pts
// mounted (a bare chroot) has none, and the cases a user types at a
// terminal cannot run there.
bool terminalsHere() {
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0) return false;
    char name[128] = {0};
    bool ok = grantpt(master) == 0 && unlockpt(master) == 0 && ptsname_r(master, name, sizeof(name)) == 0;
    if (ok) {
        const int slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
        ok = slave >= 0;
        if (ok) close(slave);
    }
    close(master);
    return ok;
}

const char kNoTerminals[] = "this machine gives no pseudo-terminal (is /dev/pts mounted?)";

TEST(Launcher, CtrlCAnsweredNoOnTheTerminalContinuesTheRun) {
    if (!terminalsHere()) GTEST_SKIP() << kNoTerminals;
    const std::string dir = sorv_test::makeTempDir("launcher");
    Program p = onTerminal({"-f", sampleConfig("pipeline.cfg"), "-f", passes(dir, 6)}, dir);
    ASSERT_TRUE(p.waitForStderr("Test Start")) << p.err();
    p.signal(SIGINT);
    ASSERT_TRUE(p.waitForStdout(kPrompt)) << p.err();
    // "n" answers this Ctrl-C; its line break answers the next.
    p.type("n\n");
    ASSERT_TRUE(p.waitForStderr("Iter at 2")) << p.err();
    p.signal(SIGINT);
    ASSERT_EQ(p.waitAtMost(kTimeLimit), 0) << p.err();
    EXPECT_EQ(occurrences(p.out(), kPrompt), 2u) << p.out();
    EXPECT_NE(p.err().find("Iter[5] fps="), std::string::npos) << "the run did not finish";
}

// A Ctrl-C (SIGINT) before the run's end, as a user at a terminal, a script
// or a service sends it: the launcher asks only a terminal, and a run ended
// before its passes are done ends with status 130 and says so.
TEST(Launcher, CtrlCEndsTheRunWithStatus130WhenAnsweredYesOrWhenNobodyCanAnswer) {
    const std::string work = sorv_test::makeTempDir("launcher");
    const std::string fifo = work + "/in.fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string waitsForItsWriter = writeFile(
        work, "fifo.cfg",
        "[System]\npipeline=true\ncpu_decode=true\ntime=1000\nlog=19\ncpu_monitor_ratio=200000\ngraph=2\n"
        "[Decode]\nurl=" + fifo + "\ntag=2\n");
    const struct {
        const char* what;
        bool terminal;
        std::string input;  // typed on the terminal after the prompt, or the text standard input holds
        bool fifo;          // the run waits for a named pipe's writer, which never comes
    } cases[] = {
        {"the terminal answered y", true, "y\n", false},
        {"the terminal answered Y", true, "Y\n", false},
        {"the terminal's input ended (Ctrl-D)", true, "\x04", false},
        {"standard input at its end (a script)", false, "", false},
        {"standard input a file holding y (nobody to ask)", false, "y\n", false},
        {"no terminal, the run waiting for a named pipe's writer", false, "", true},
    };
    const bool terminals = terminalsHere();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.terminal && !terminals) {
            std::cout << "skipped (" << kNoTerminals << "): " << c.what << "\n";
            continue;
        }
        const std::string dir = sorv_test::makeTempDir("launcher");
        const std::vector<std::string> args{"-f", c.fifo ? waitsForItsWriter : sampleConfig("pipeline.cfg"), "-f",
                                            passes(dir, 1000000)};
        auto interrupt = [&](Program& p) {
            ASSERT_TRUE(p.waitForStderr("Test Start")) << p.err();
            p.signal(SIGINT);
            if (c.terminal) {
                ASSERT_TRUE(p.waitForStdout(kPrompt)) << p.err();
                p.type(c.input);
            }
            EXPECT_EQ(p.waitAtMost(kTimeLimit), 130) << p.err();
            EXPECT_EQ(p.out(), c.terminal ? kPrompt : "");
            EXPECT_TRUE(endsWith(p.err(), kInterrupted)) << p.err();
            EXPECT_EQ(p.err().find("Iter[0] fps="), std::string::npos) << "the run reached its summary";
            // Well before the named pipe's time-out would have ended it.
            EXPECT_EQ(p.err().find("nothing came through it"), std::string::npos) << p.err();
        };
        if (c.terminal) {
            Program p = onTerminal(args, dir);
            interrupt(p);
        } else {
            Program p = launcher(args, dir, c.input);
            interrupt(p);
        }
    }
}

// SIGINT ends the run whatever disposition the launcher inherited: a shell
// starts a command it runs in the background (`cmd &`) with SIGINT
// ignored, and a SIGINT may come before the launcher has set up anything.
TEST(Launcher, SigintEndsTheRunAlsoWhenTheLauncherWasStartedWithItIgnored) {
    const std::string launcherPath = sorv_test::binPath("sorv_launcher");
    const struct {
        const char* what;
        std::vector<std::string> before;  // what starts the launcher
        bool signalled;                   // the test sends SIGINT once the run has begun
    } cases[] = {
        {"started with SIGINT ignored, as in the background of a script", {"/usr/bin/env", "--ignore-signal=INT"},
         true},
        // Ignored and blocked, with a SIGINT pending (a blocked signal is
        // kept, ignored or not): it stands for one that comes while the
        // program starts, before its handler is in place.
        {"a SIGINT sent while it started",
         {"/usr/bin/python3", "-c",
          "import os, signal, sys\n"
          "signal.pthread_sigmask(signal.SIG_BLOCK, [signal.SIGINT])\n"
          "signal.signal(signal.SIGINT, signal.SIG_IGN)\n"
          "os.kill(os.getpid(), signal.SIGINT)\n"
          "os.execv(sys.argv[1], sys.argv[1:])\n"},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string dir = sorv_test::makeTempDir("launcher");
        std::vector<std::string> argv = c.before;
        argv.insert(argv.end(), {launcherPath, "-f", sampleConfig("pipeline.cfg"), "-f", passes(dir, 3)});
        Program p(argv, dir, "", kStatistics);
        if (c.signalled) {
            ASSERT_TRUE(p.waitForStderr("Test Start")) << p.err();
            p.signal(SIGINT);
        }
        EXPECT_EQ(p.waitAtMost(kTimeLimit), 130) << "the SIGINT was not taken:\n" << p.err();
        EXPECT_TRUE(endsWith(p.err(), kInterrupted)) << p.err();
        EXPECT_EQ(p.err().find("Iter[0] fps="), std::string::npos) << "the run reached its summary";
    }
}

// At the terminal the line after an answer stays in the input for the next
// SIGINT sent with kill (above), but a Ctrl-C typed there makes the terminal
// discard what is typed and not yet read: that Ctrl-C asks afresh.
TEST(Launcher, CtrlCTypedAtTheTerminalAsksAfresh) {
    if (!terminalsHere()) GTEST_SKIP() << kNoTerminals;
    const std::string dir = sorv_test::makeTempDir("launcher");
    Program p = onTerminal({"-f", sampleConfig("pipeline.cfg"), "-f", passes(dir, 1000000)}, dir);
    ASSERT_TRUE(p.waitForStderr("Test Start")) << p.err();
    p.type("\x03");  // the terminal's interrupt character: SIGINT
    ASSERT_TRUE(p.waitForStdout(kPrompt)) << p.err();
    p.type("n\n");
    ASSERT_TRUE(p.waitForStderr("Iter at 2")) << p.err();
    p.type("\x03");
    ASSERT_TRUE(p.waitForStdout(kPrompt, 2)) << p.err();
    // The line break of "n" is gone: this Ctrl-C waits for its answer.
    p.type("y\n");
    EXPECT_EQ(p.waitAtMost(kTimeLimit), 130) << "the second Ctrl-C did not wait for its answer:\n" << p.err();
    EXPECT_FALSE(p.timedOut());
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
    Program missing({stub, "-f", sampleConfig("pipeline.cfg")}, dir, "", {{"PATH", dir}});
    EXPECT_EQ(missing.wait(), 127);
    EXPECT_EQ(missing.out(), std::string(kHint) + kExitLine);

    // -h (or --help) alone is the stub's usage, launcher or not.
    for (const char* help : {"-h", "--help"}) {
        Program usage({stub, help}, dir, "", {{"PATH", dir}});
        EXPECT_EQ(usage.wait(), 0) << help;
        const std::string out = usage.out();
        EXPECT_EQ(out.rfind("Usage: launcher_stub [sorv_launcher's arguments...]\n", 0), 0u) << out;
        EXPECT_EQ(out.find(kHint), std::string::npos) << out;
        EXPECT_EQ(out.find(kExitLine), std::string::npos) << out;
    }
}

}  // namespace
