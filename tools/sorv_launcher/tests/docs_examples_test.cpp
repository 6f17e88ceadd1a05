// The worked examples of docs/configuration.md, taken from the document
// itself when the test runs, so that the document and what it promises
// cannot drift apart: every ```cfg block whose first line is
// "# file: <name>" is written under that name, with the build's fixture
// paths in place of build-main/fixtures/ (and the small clip and model in
// place of the 1080p clip and the tuning network, with the model's picture
// size), and every .cfg among them runs through sorv_launcher.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "fixtures.h"
#include "program_runner.h"

using program_test::Program;
using sorv_test::readFile;

namespace {

const int kTimeLimit = 240;  // seconds a whole example may take
const int kClipFrames = 48;

std::map<std::string, std::string> examplesOf(const std::string& markdown) {
    std::map<std::string, std::string> files;
    std::istringstream in(markdown);
    std::string line, name, text;
    bool inBlock = false;
    while (std::getline(in, line)) {
        if (!inBlock && line == "```cfg") {
            inBlock = true;
            name.clear();
            text.clear();
        } else if (inBlock && line == "```") {
            inBlock = false;
            if (!name.empty()) files[name] = text;
        } else if (inBlock) {
            if (text.empty() && name.empty() && line.rfind("# file: ", 0) == 0) name = line.substr(8);
            text += line + "\n";
        }
    }
    return files;
}

void replaceAll(std::string& text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

TEST(ConfigurationDocument, EveryWorkedExampleRuns) {
    const std::map<std::string, std::string> examples = examplesOf(readFile(SORV_CONFIGURATION_DOC));
    std::vector<std::string> names;
    for (const auto& e : examples) names.push_back(e.first);
    EXPECT_EQ(names, (std::vector<std::string>{"decode_encode.cfg", "decode_infer.cfg", "tune.cfg", "tune_pso.txt"}));

    const std::string dir = sorv_test::makeTempDir("docs_examples");
    const std::string fixtures = sorv_test::fixture("clip_small.mp4").substr(
        0, sorv_test::fixture("clip_small.mp4").size() - std::string("clip_small.mp4").size());
    for (const auto& e : examples) {
        std::string text = e.second;
        replaceAll(text, "build-main/fixtures/", fixtures);
        replaceAll(text, "samples/configs/", std::string(SORV_SOURCE_DIR) + "/samples/configs/");
        replaceAll(text, "clip_1080p.mp4", "clip_small.mp4");
        replaceAll(text, "tune_detect.onnx", "tiny_detect.onnx");
        replaceAll(text, "(0,0,128,128,4)", "(0,0,32,32,4)");
        std::ofstream(dir + "/" + e.first) << text;
    }
    std::map<std::string, std::string> errors;
    for (const auto& e : examples) {
        if (e.first.size() < 4 || e.first.compare(e.first.size() - 4, 4, ".cfg") != 0) continue;
        SCOPED_TRACE(e.first);
        Program p({sorv_test::binPath("sorv_launcher"), "-f", e.first}, dir, "", {{"GLOG_v", "16"}});
        EXPECT_EQ(p.waitAtMost(kTimeLimit), 0) << p.err();
        EXPECT_FALSE(p.timedOut());
        errors[e.first] = p.err();
    }

    // Decode and infer: the recording hook saw every frame, each with detections.
    std::istringstream lines(readFile(dir + "/detections.txt"));
    std::map<int, int> detections;
    int frame = -1, detect = 0;
    std::string word1, word2;
    while (lines >> word1 >> frame >> word2 >> detect) detections[frame] = detect;
    EXPECT_EQ(detections.size(), static_cast<size_t>(kClipFrames));
    for (const auto& d : detections) EXPECT_GT(d.second, 0) << "frame " << d.first;

    // With encode: every frame is in the file.
    Program probe({"/usr/bin/ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                   "stream=nb_read_frames,width,height", "-of", "csv=p=0", "encoded.mp4"},
                  dir);
    ASSERT_EQ(probe.wait(), 0) << probe.err();
    EXPECT_EQ(probe.out(), "88,72," + std::to_string(kClipFrames) + "\n");

    // The tuning run ends with the best values of the three parameters.
    const std::string& tuning = errors["tune.cfg"];
    EXPECT_NE(tuning.find("Best Target: "), std::string::npos) << tuning;
    for (const char* param : {"Best Param[Inference-batch-", "Best Param[Inference-cpu_threads_per_stream-"}) {
        EXPECT_NE(tuning.find(param), std::string::npos) << param;
    }
    EXPECT_NE(tuning.find("Iter[11] fps="), std::string::npos) << "12 passes";
}

// The examples of the launcher's usage text run as printed, with the build's
// fixtures and sample configurations in place of build-main's.
TEST(LauncherUsage, EveryExampleRuns) {
    const std::string dir = sorv_test::makeTempDir("usage_examples");
    Program usage({sorv_test::binPath("sorv_launcher"), "-h"}, dir);
    ASSERT_EQ(usage.waitAtMost(kTimeLimit), 0) << usage.err();
    const std::string fixtures = sorv_test::fixture("clip_small.mp4").substr(
        0, sorv_test::fixture("clip_small.mp4").size() - std::string("clip_small.mp4").size());
    std::istringstream lines(usage.out());
    std::string line;
    while (std::getline(lines, line) && line != "Example:") {
    }
    int examples = 0;
    while (std::getline(lines, line)) {
        SCOPED_TRACE(line);
        replaceAll(line, "build-main/fixtures/", fixtures);
        replaceAll(line, "build-main/samples/configs/", std::string(SORV_SAMPLE_CONFIG_DIR) + "/");
        std::istringstream words(line);
        std::string label, program;
        words >> label >> program;
        ASSERT_EQ(program, "sorv_launcher");
        std::vector<std::string> argv{sorv_test::binPath("sorv_launcher")};
        for (std::string w; words >> w;) argv.push_back(w);
        Program p(argv, dir, "", {{"GLOG_v", "16"}});
        EXPECT_EQ(p.waitAtMost(kTimeLimit), 0) << p.err();
        EXPECT_FALSE(p.timedOut());
        EXPECT_NE(p.err().find("Iter[0] fps="), std::string::npos) << p.err();
        ++examples;
    }
    EXPECT_EQ(examples, 3);
}

}  // namespace
