// The examples the documents print, run as printed: the worked examples of
// docs/configuration.md, taken from the document itself when the test runs
// (every ```cfg block whose first line is "# file: <name>" is saved under
// that name in the work folder and every .cfg among them run there, as the
// document says), and the examples of the launcher's usage text, each pasted
// into a shell in the work folder; docs/launcher.md quotes them. The work
// folder is build-main/main-run of a copy of the repository's layout whose
// build-main/ stands for this build tree. Only the tuning example runs on
// the small clip and model in place of the 1080p clip and the tuning
// network, with the model's picture size, which keeps it short.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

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

void link(const std::string& target, const std::string& path) {
    ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0) << path;
}

// A copy of the repository's layout in a temporary folder, whose
// build-main/ holds this build tree's bin/, fixtures/ and samples/ and an
// empty work folder main-run/; returns the work folder.
std::string workFolder(const std::string& name) {
    const std::string root = sorv_test::makeTempDir(name);
    const std::string fixture = sorv_test::fixture("clip_small.mp4");
    const std::string fixtures = fixture.substr(0, fixture.size() - std::string("/clip_small.mp4").size());
    const std::string samples = std::string(SORV_SAMPLE_CONFIG_DIR).substr(
        0, std::string(SORV_SAMPLE_CONFIG_DIR).size() - std::string("/configs").size());
    link(std::string(SORV_SOURCE_DIR) + "/samples", root + "/samples");
    mkdir((root + "/build-main").c_str(), 0755);
    link(sorv_test::binPath(""), root + "/build-main/bin");
    link(fixtures, root + "/build-main/fixtures");
    link(samples, root + "/build-main/samples");
    mkdir((root + "/build-main/main-run").c_str(), 0755);
    return root + "/build-main/main-run";
}

// Runs `command` as a shell does, in `dir`, with the statistics shown.
Program shell(const std::string& command, const std::string& dir) {
    return Program({"/bin/bash", "-c", command}, dir, "", {{"GLOG_v", "16"}});
}

TEST(ConfigurationDocument, EveryWorkedExampleRunsAsPrinted) {
    const std::string doc = readFile(SORV_CONFIGURATION_DOC);
    const std::map<std::string, std::string> examples = examplesOf(doc);
    std::vector<std::string> names;
    for (const auto& e : examples) names.push_back(e.first);
    EXPECT_EQ(names, (std::vector<std::string>{"decode_encode.cfg", "decode_infer.cfg", "tune.cfg", "tune_pso.txt"}));

    const std::string dir = workFolder("docs_examples");
    for (const auto& e : examples) {
        std::string text = e.second;
        if (e.first == "tune.cfg") {
            replaceAll(text, "clip_1080p.mp4", "clip_small.mp4");
            replaceAll(text, "tune_detect.onnx", "tiny_detect.onnx");
            replaceAll(text, "(0,0,128,128,4)", "(0,0,32,32,4)");
        }
        std::ofstream(dir + "/" + e.first) << text;
    }
    std::map<std::string, std::string> errors;
    for (const auto& e : examples) {
        if (e.first.size() < 4 || e.first.compare(e.first.size() - 4, 4, ".cfg") != 0) continue;
        SCOPED_TRACE(e.first);
        // The command the document gives for each example.
        const std::string command = "../bin/sorv_launcher -f " + e.first;
        EXPECT_NE(doc.find("`" + command.substr(0, command.size() - e.first.size()) + "<name>`"), std::string::npos);
        Program p = shell(command, dir);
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

// The examples of the launcher's usage text run as printed, pasted into a
// shell in the work folder the usage names, and docs/launcher.md quotes
// each.
TEST(LauncherUsage, EveryExampleRunsAsPrinted) {
    const std::string dir = workFolder("usage_examples");
    Program usage({sorv_test::binPath("sorv_launcher"), "-h"}, dir);
    ASSERT_EQ(usage.waitAtMost(kTimeLimit), 0) << usage.err();
    // The manual's commands, each a shell would join: a line that ends in
    // " \\" goes on with the next, less its indent.
    std::string manual;
    {
        std::istringstream doc(readFile(SORV_LAUNCHER_DOC));
        bool goesOn = false;
        for (std::string text; std::getline(doc, text);) {
            if (goesOn) text.erase(0, text.find_first_not_of(' '));
            goesOn = text.size() >= 2 && text.compare(text.size() - 2, 2, " \\") == 0;
            manual += goesOn ? text.substr(0, text.size() - 1) : text + "\n";
        }
    }
    std::istringstream lines(usage.out());
    std::string line;
    while (std::getline(lines, line) && line != "Example:") {
    }
    ASSERT_TRUE(std::getline(lines, line));
    EXPECT_EQ(line, "    In build-main/main-run, the work folder tools/run-main.sh makes:");
    int examples = 0;
    while (std::getline(lines, line)) {
        SCOPED_TRACE(line);
        // "    <label>:" and blanks, then the command.
        const size_t colon = line.find(':');
        ASSERT_NE(colon, std::string::npos);
        const std::string command = line.substr(line.find_first_not_of(' ', colon + 1));
        EXPECT_NE(manual.find(command), std::string::npos) << "docs/launcher.md does not quote it";
        Program p = shell(command, dir);
        EXPECT_EQ(p.waitAtMost(kTimeLimit), 0) << p.err();
        EXPECT_FALSE(p.timedOut());
        EXPECT_NE(p.err().find("Iter[0] fps="), std::string::npos) << p.err();
        ++examples;
    }
    EXPECT_EQ(examples, 3);
}

}  // namespace
