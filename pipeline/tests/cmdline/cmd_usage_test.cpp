// The launcher's usage text: layout, the order of its option lines, the
// quoted descriptions and the example lines, and that the options it names
// are ones the reader takes.
#include <gtest/gtest.h>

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

const std::vector<std::string> kOptionOrder = {
    "-h", "-f", "-m", "-w", "-igo", "-iprp", "-ipop", "-t", "-affinity", "-density", "-d<device>", "-k<device>",
    "-kMULTI", "-KMULTI", "-nthreads", "-pin", "-share", "-pso", "-l", "-i", "-r", "-s", "-thread", "-nreq", "-log",
    "-decode", "-decout", "-dgo", "-dpp", "-vpp", "-vpp-format", "-vppout", "-pgo", "-pprp", "-ppop", "-ib", "-ig",
    "-dc", "-vc", "-it", "-dt", "-vt", "-gt", "-graph", "-pipeline", "-unbindVPU", "-bHW", "-runpri", "-vpumode",
    "-bs", "-outputtag", "-pts", "-ggo", "-gprp", "-gpop", "-gthreads", "-gnetwork", "-osrc"};

const char* const kExamples[] = {
    ("    Iterator:  pipetune -affinitiy 11000000 -i 200000 -l 1.0 1.0 0.0 0.0 -t 50 -s 50 -pso 10 30 1 200 -10 10 0.8 "
    "0.5 0.5 -m ./9NN/FP%/sample.xml -w ./9NN/FP%/sample.bin -dGPU -share GPU -dVPU -share VPU -hwVPUCfg = -density "
    "24 "),
    ("    Runtime:   pipetune -affinitiy 11000000 -i 200000 -l 1.0 1.0 0.0 0.0 -t 2000 -s 50 -pso 10 30 1 200 -10 10 "
    "0.8 0.5 0.5 -m ./9NN/FP%/sample.xml -w ./9NN/FP%/sample.bin -dGPU -share GPU -dVPU -share VPU -hwVPUCfg = "
    "-density 24 -r "),
    ("    Static:    pipetune -affinitiy 11000000 -i 200000 -l 1.0 1.0 0.0 0.0 -t 2000 -s 50 -m ./9NN/FP%/sample.xml -w "
    "./9NN/FP%/sample.bin -dGPU -kGPU 20000 1 1 -share GPU -dVPU -kVPU 20000 1 1 -share VPU -hwVPUCfg = -density 24 "),
};

TEST(CmdUsage, LayoutAndOptionLines) {
    std::vector<std::string> lines = usageLines();
    ASSERT_GT(lines.size(), 8u);
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 4),
              (std::vector<std::string>{"", "./pipetune [OPTION]", "Options:", ""}));
    const size_t tail = lines.size() - 4;
    EXPECT_EQ(lines[tail], "Example:");
    for (int i = 0; i < 3; ++i) EXPECT_EQ(lines[tail + 1 + i], kExamples[i]);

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
        // The option column is padded to 30 characters, or written whole.
        const size_t gap = line.find("  ", 4);
        ASSERT_NE(gap, std::string::npos);
        if (gap < 30) EXPECT_EQ(line.find_first_not_of(' ', gap), 30u);
    }
    EXPECT_EQ(names, kOptionOrder);

    auto lineOf = [&lines](const std::string& option) {
        for (const auto& l : lines)
            if (l.compare(0, 5 + option.size(), "    " + option + " ") == 0) return l;
        return std::string();
    };
    auto endsWith = [](const std::string& line, const std::string& tail) {
        return line.size() >= tail.size() && line.compare(line.size() - tail.size(), tail.size(), tail) == 0;
    };
    EXPECT_TRUE(endsWith(lineOf("-r"), "  Runtime PSO, valuable before -density.")) << lineOf("-r");
    EXPECT_TRUE(endsWith(lineOf("-vpp"), "  Vpp input width height mode(0:SFC 1:EU 2:SFC+EU).")) << lineOf("-vpp");
    EXPECT_NE(lineOf("-d<device>").find("HDDL(100),GPU(1),CPU(1)"), std::string::npos);
    EXPECT_NE(lineOf("-KMULTI").find("HDDL(100),GPU(1),CPU(1)"), std::string::npos);
    EXPECT_NE(lineOf("-pso").find(
                  "<swarm_num> <iter_num> <scale_min> <scale_max> <velocity_min> <velocity_max> <weight> <cp> <cg>"),
              std::string::npos);
}

// Every option the usage names, but its placeholders and "-vpp-format", is
// one the reader takes.
TEST(CmdUsage, NamedOptionsAreAccepted) {
    for (const std::string& name : kOptionOrder) {
        if (name == "-h" || name == "-f" || name == "-vpp-format" || name == "-d<device>" || name == "-k<device>")
            continue;
        EXPECT_NE(sorv::cmdline::findOption(name), nullptr) << name;
    }
    for (const char* device : {"-dCPU", "-dGPU", "-dVPU", "-dMULTI", "-kCPU", "-kGPU", "-kVPU"})
        EXPECT_NE(sorv::cmdline::findOption(device), nullptr) << device;
    EXPECT_EQ(sorv::cmdline::findOption("-vpp-format"), nullptr);
}

}  // namespace
