// The examples the documents print, run as printed: the worked examples of
// docs/configuration.md, taken from the document itself when the test runs
// (every ```cfg block whose first line is "# file: <name>" is saved under
// that name in the work folder), every command of a ```console block of
// docs/configuration.md and docs/launcher.md ("$ <command>", the lines after
// it what it prints), pasted into a shell in the work folder and compared
// with what the document shows, line for line (numbers, which differ from
// run to run, and runs of blanks aside), and the examples of the launcher's
// usage text, which docs/launcher.md quotes. Every command of the documents
// that runs a program of the build either is in such a block or is a form
// with a placeholder (<name>, my_pipeline.cfg); the commands of
// tools/*.sh, which build the tree, are the README's and not run here. The
// work folder is build-main/main-run of a copy of the repository's layout
// whose build-main/ stands for this build tree. Only the tuning example
// runs on the small clip and model in place of the 1080p clip and the
// tuning network, with the model's picture size, which keeps it short.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <vector>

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

// One command of a ```console block and the lines the document says it
// prints.
struct ConsoleExample {
    std::string command;
    std::vector<std::string> printed;
};

// The commands of every ```console block of `markdown`: a line "$ <command>"
// (a line ending in " \\" goes on with the next, less its indent), then the
// lines it prints, up to the next command or the end of the block.
std::vector<ConsoleExample> consoleExamplesOf(const std::string& markdown) {
    std::vector<ConsoleExample> examples;
    std::istringstream in(markdown);
    std::string line;
    bool inBlock = false, goesOn = false;
    while (std::getline(in, line)) {
        if (!inBlock) {
            inBlock = line == "```console";
            continue;
        }
        if (line == "```") {
            inBlock = false;
            continue;
        }
        if (goesOn) {
            line.erase(0, line.find_first_not_of(' '));
        } else if (line.rfind("$ ", 0) == 0) {
            examples.push_back({"", {}});
            line.erase(0, 2);
        } else if (!examples.empty()) {
            examples.back().printed.push_back(line);
            continue;
        }
        goesOn = line.size() >= 2 && line.compare(line.size() - 2, 2, " \\") == 0;
        if (!examples.empty()) examples.back().command += goesOn ? line.substr(0, line.size() - 1) : line;
    }
    return examples;
}

// A line as it compares: every number (they differ from run to run) as '#'
// and every run of blanks as one.
std::string shape(const std::string& line) {
    static const std::regex number("[0-9]+(\\.[0-9]+)?");
    static const std::regex blanks("[ \\t]+");
    return std::regex_replace(std::regex_replace(line, number, "#"), blanks, " ");
}

// The lines of `text`, less what only a sanitizer build prints: the leak
// checker's table of the suppressions it used.
std::vector<std::string> printedLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    bool table = false;
    for (std::string line; std::getline(in, line);) {
        if (line == "Suppressions used:") {
            table = true;
            if (!lines.empty() && lines.back().find_first_not_of('-') == std::string::npos) lines.pop_back();
            continue;
        }
        if (table) {
            table = line.find_first_not_of('-') != std::string::npos;
            continue;
        }
        lines.push_back(line);
    }
    return lines;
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

// Runs every console example of `markdown` as printed in `dir`, its
// standard error beside its standard output as a terminal shows them, and
// compares what it prints with what the document shows. Returns the number
// of examples.
int runConsoleExamples(const std::string& markdown, const std::string& dir) {
    int examples = 0;
    for (const ConsoleExample& e : consoleExamplesOf(markdown)) {
        SCOPED_TRACE(e.command);
        ++examples;
        if (e.command == "cd build-main/main-run") {
            EXPECT_TRUE(e.printed.empty());  // the work folder the others run in
            continue;
        }
        Program p({"/bin/bash", "-c", "exec 2>&1\n" + e.command}, dir);
        EXPECT_EQ(p.waitAtMost(kTimeLimit), 0) << p.out();
        EXPECT_FALSE(p.timedOut());
        const std::vector<std::string> printed = printedLines(p.out());
        EXPECT_EQ(printed.size(), e.printed.size()) << p.out();
        for (size_t i = 0; i < printed.size() && i < e.printed.size(); ++i) {
            EXPECT_EQ(shape(printed[i]), shape(e.printed[i])) << "line " << i + 1;
        }
    }
    return examples;
}

// Every command line of `markdown` (indented, or in a console block) that
// runs a program of the build: a form with a placeholder, or an example of a
// console block.
void everyCommandIsAnExampleOrAForm(const std::string& markdown) {
    std::vector<std::string> examples;
    for (const ConsoleExample& e : consoleExamplesOf(markdown)) examples.push_back(e.command);
    std::istringstream in(markdown);
    bool goesOn = false, inBlock = false;
    std::string command;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("```", 0) == 0) inBlock = !inBlock;
        const bool indented = line.rfind("    ", 0) == 0;
        if (inBlock || (!goesOn && !indented)) continue;
        line.erase(0, line.find_first_not_of(' '));
        command += line;
        goesOn = line.size() >= 2 && line.compare(line.size() - 2, 2, " \\") == 0;
        if (goesOn) {
            command.pop_back();
            continue;
        }
        if (command.find("../bin/") != std::string::npos && command.find("<") == std::string::npos &&
            command.find("my_pipeline.cfg") == std::string::npos) {
            EXPECT_NE(std::find(examples.begin(), examples.end(), command), examples.end())
                << "shown but not run as an example: " << command;
        }
        command.clear();
    }
}

TEST(ConfigurationDocument, EveryWorkedExampleRunsAsPrintedAndPrintsWhatItShows) {
    const std::string doc = readFile(SORV_CONFIGURATION_DOC);
    const std::map<std::string, std::string> examples = examplesOf(doc);
    std::vector<std::string> names;
    for (const auto& e : examples) names.push_back(e.first);
    EXPECT_EQ(names, (std::vector<std::string>{"decode_encode.cfg", "decode_infer.cfg", "tune.cfg", "tune_pso.txt"}));

    // Every parameter the document names (section, key, line of its train_
    // line, count) names a train_ line of the tuning example, which is what
    // the runs below print.
    std::vector<std::string> tuneLines;
    {
        std::istringstream in(examples.at("tune.cfg"));
        for (std::string line; std::getline(in, line);) tuneLines.push_back(line);
    }
    static const std::regex parameter("\\b(System|Inference|Decode|Demux|Vpp|Encode|Generic)-([a-z_]+)-([0-9]+)");
    int parameters = 0;
    for (std::sregex_iterator m(doc.begin(), doc.end(), parameter), end; m != end; ++m, ++parameters) {
        SCOPED_TRACE(m->str());
        const size_t line = std::stoul((*m)[3]);
        ASSERT_TRUE(line >= 1 && line <= tuneLines.size());
        EXPECT_EQ(tuneLines[line - 1].rfind("train_" + (*m)[2].str() + "=", 0), 0u) << tuneLines[line - 1];
    }
    EXPECT_GT(parameters, 4);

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
    // The worked examples are run by the commands the document shows, and
    // each run twice (the recording hook starts its file afresh).
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        EXPECT_GE(runConsoleExamples(doc, dir), 4);
    }
    everyCommandIsAnExampleOrAForm(doc);

    // Decode and infer: the recording hook saw every frame once, each with
    // detections.
    std::istringstream lines(readFile(dir + "/detections.txt"));
    std::map<int, int> detections;
    int frame = -1, detect = 0, count = 0;
    std::string word1, word2;
    while (lines >> word1 >> frame >> word2 >> detect) {
        detections[frame] = detect;
        ++count;
    }
    EXPECT_EQ(count, kClipFrames);
    EXPECT_EQ(detections.size(), static_cast<size_t>(kClipFrames));
    for (const auto& d : detections) EXPECT_GT(d.second, 0) << "frame " << d.first;

    // With encode: every frame is in the file.
    Program probe({"/usr/bin/ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                   "stream=nb_read_frames,width,height", "-of", "csv=p=0", "encoded.mp4"},
                  dir);
    ASSERT_EQ(probe.wait(), 0) << probe.err();
    EXPECT_EQ(probe.out(), "88,72," + std::to_string(kClipFrames) + "\n");
}

// The manual's examples print what it shows; and the examples of the
// launcher's usage text are the manual's, in the work folder the usage
// names.
TEST(LauncherDocument, EveryExampleRunsAsPrintedAndPrintsWhatItShows) {
    const std::string doc = readFile(SORV_LAUNCHER_DOC);
    const std::string dir = workFolder("launcher_examples");
    EXPECT_GE(runConsoleExamples(doc, dir), 4);
    everyCommandIsAnExampleOrAForm(doc);
    // The sample's hook wrote a file per stream, each frame once.
    for (const char* file : {"sample_detections_0.txt", "sample_detections_1.txt"}) {
        const std::string text = readFile(dir + "/" + file);
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), kClipFrames) << file;
    }

    Program usage({sorv_test::binPath("sorv_launcher"), "-h"}, dir);
    ASSERT_EQ(usage.waitAtMost(kTimeLimit), 0) << usage.err();
    std::vector<std::string> shown;
    for (const ConsoleExample& e : consoleExamplesOf(doc)) shown.push_back(e.command);
    std::istringstream lines(usage.out());
    std::string line;
    while (std::getline(lines, line) && line != "Example:") {
    }
    ASSERT_TRUE(std::getline(lines, line));
    EXPECT_EQ(line, "    In build-main/main-run, the work folder tools/run-main.sh makes:");
    int examples = 0;
    while (std::getline(lines, line)) {
        SCOPED_TRACE(line);
        // "    <label>:" and blanks, then the command, which the manual runs
        // with the statistics shown.
        const size_t colon = line.find(':');
        ASSERT_NE(colon, std::string::npos);
        const std::string command = "GLOG_v=16 " + line.substr(line.find_first_not_of(' ', colon + 1));
        EXPECT_NE(std::find(shown.begin(), shown.end(), command), shown.end()) << "docs/launcher.md does not run it";
        ++examples;
    }
    EXPECT_EQ(examples, 3);
}

}  // namespace
