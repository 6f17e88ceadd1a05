// The launcher's usage text: its layout, that it names exactly the options
// the reader takes with their values, and that its examples load.
#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "CmdOptions.h"
#include "cmd_test_util.h"

namespace {

std::vector<std::string> usageLines() {
    std::vector<std::string> words;
    sorv::CmdParser cmd(words);
    testing::internal::CaptureStdout();
    cmd.showUsage();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.back(), '\n');
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The option names of a usage line's column ("-d<device>" and "-k<device>"
// stand for the options named in the line).
std::vector<std::string> namesOf(const std::string& name) {
    if (name == "-d<device>") return {"-dCPU", "-dGPU", "-dVPU", "-dMULTI"};
    if (name == "-k<device>") return {"-kCPU", "-kGPU", "-kVPU"};
    return {name};
}

// The usage's example lines, each as the words after the program name.
std::vector<std::vector<std::string>> exampleWords(const std::vector<std::string>& lines) {
    std::vector<std::vector<std::string>> examples;
    bool inExamples = false;
    for (const std::string& line : lines) {
        if (line == "Example:") {
            inExamples = true;
            continue;
        }
        if (!inExamples) continue;
        if (line == "    In build-main/main-run, the work folder tools/run-main.sh makes:") continue;
        std::istringstream in(line);
        std::string label, program;
        in >> label >> program;
        EXPECT_EQ(program, "../bin/sorv_launcher") << line;
        std::vector<std::string> words;
        for (std::string w; in >> w;) {
            // As the shell takes it: the quotes of a graph go.
            if (w.size() >= 2 && w.front() == '\'' && w.back() == '\'') w = w.substr(1, w.size() - 2);
            words.push_back(w);
        }
        examples.push_back(words);
    }
    return examples;
}

TEST(CmdUsage, LayoutAndOptionLines) {
    std::vector<std::string> lines = usageLines();
    ASSERT_GT(lines.size(), 8u);
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 4),
              (std::vector<std::string>{"", "sorv_launcher [OPTION]", "Options:", ""}));
    const size_t tail = lines.size() - 5;
    EXPECT_EQ(lines[tail], "Example:");
    EXPECT_EQ(lines[tail + 1], "    In build-main/main-run, the work folder tools/run-main.sh makes:");

    std::vector<std::string> names;
    std::string previous;
    for (size_t i = 4; i < tail; ++i) {
        const std::string& line = lines[i];
        SCOPED_TRACE(line);
        if (line == "    Some CPU-specific performance options") {
            previous = line;
            continue;
        }
        ASSERT_EQ(line.compare(0, 5, "    -"), 0);
        std::string name = line.substr(4, line.find(' ', 4) - 4);
        if (name == "-nthreads") EXPECT_EQ(previous, "    Some CPU-specific performance options");
        names.push_back(name);
        previous = line;
        // The option column is padded to 30 characters, or written whole;
        // at least two blanks precede the description.
        const size_t gap = line.find("  ", 4);
        ASSERT_NE(gap, std::string::npos);
        EXPECT_EQ(line.find_first_not_of(' ', gap), gap + 2 <= 30 ? 30u : gap + 2);
    }
    ASSERT_GE(names.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 3),
              (std::vector<std::string>{"-h", "-f", "-m"}));
    EXPECT_EQ(names.back(), "-osrc");

    auto lineOf = [&lines](const std::string& option) {
        for (const auto& l : lines)
            if (l.compare(0, 5 + option.size(), "    " + option + " ") == 0) return l;
        return std::string();
    };
    EXPECT_NE(lineOf("-r").find("  Runtime PSO, valuable before -density. It takes no value, but another option "
                                "must follow it"),
              std::string::npos)
        << lineOf("-r");
    EXPECT_NE(lineOf("-d<device>").find("HDDL(100),GPU(1),CPU(1)"), std::string::npos);
    // What the options do, as the manual (docs/launcher.md) says, after
    // their historical words.
    const struct {
        const char* option;
        const char* says;
    } truths[] = {
        {"-t", "Repeat count of every task: the frames each stage handles per pass and stream"},
        {"-bs", "the option takes any integer unchecked, and 0 or more skips the device pre-test"},
        {"-pin", "no effect in this build; any text is taken"},
        {"-r", "while the first pass runs, a particle swarm"},
        {"-r", "later passes run without it"},
    };
    for (const auto& t : truths) EXPECT_NE(lineOf(t.option).find(t.says), std::string::npos) << lineOf(t.option);
    EXPECT_EQ(lineOf("-r").find("between passes"), std::string::npos) << lineOf("-r");
}

// The usage names every option the reader takes and no other, each with as
// many placeholders as the option takes values.
TEST(CmdUsage, NamesEveryOptionWithItsValues) {
    std::vector<std::string> lines = usageLines();
    std::set<std::string> named;
    for (const std::string& line : lines) {
        if (line.compare(0, 5, "    -") != 0) continue;
        const std::string name = line.substr(4, line.find(' ', 4) - 4);
        // The column ends at the first two blanks; its placeholders are <...>.
        const std::string column = line.substr(4, line.find("  ", 4) - 4);
        size_t placeholders = 0;
        for (size_t at = column.find(" <"); at != std::string::npos; at = column.find(" <", at + 1)) ++placeholders;
        for (const std::string& option : namesOf(name)) {
            SCOPED_TRACE(line);
            EXPECT_TRUE(named.insert(option).second) << option << " is named twice";
            if (option == "-h" || option == "-f") continue;
            const sorv::cmdline::Option* opt = sorv::cmdline::findOption(option);
            ASSERT_NE(opt, nullptr) << option << " is no option";
            // "-dMULTI" shows its value in the description instead.
            if (option != "-dMULTI") EXPECT_EQ(placeholders, static_cast<size_t>(opt->values)) << option;
        }
    }
    for (const std::string& option : sorv::cmdline::optionNames()) EXPECT_EQ(named.count(option), 1u) << option;
    EXPECT_EQ(named.count("-vpp-format"), 0u);
}

// Every example of the usage is a command line the reader takes whole.
TEST(CmdUsage, ExamplesLoad) {
    const auto examples = exampleWords(usageLines());
    EXPECT_EQ(examples.size(), 3u);
    for (const auto& words : examples) {
        std::string trace;
        for (const auto& w : words) trace += w + " ";
        SCOPED_TRACE(trace);
        // The file example reads a file of a build tree this test does not
        // have; the rest of its words must still be taken.
        std::vector<std::string> options = words;
        if (words.size() >= 2 && words[0] == "-f") options.assign(words.begin() + 2, words.end());
        auto cmd = cmdtest::makeCmd(options);
        auto r = cmdtest::loadCaptured(*cmd);
        EXPECT_TRUE(r.ok) << r.out.substr(0, 200);
        EXPECT_EQ(r.out, "");
    }
}

}  // namespace
