// Runs the built config_check program on small configuration files and
// checks what it prints on standard output and its exit status.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "fixtures.h"

namespace {

struct RunResult {
    std::string out;
    std::string err;
    int status;
};

RunResult runCheck(const std::string& args, const std::string& errFile) {
    std::string cmd = sorv_test::binPath("config_check") + args + " 2>'" + errFile + "'";
    FILE* pipe = popen(cmd.c_str(), "r");
    EXPECT_NE(pipe, nullptr);
    RunResult r{"", "", -1};
    if (pipe == nullptr) return r;
    char buf[256];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) r.out.append(buf, n);
    int st = pclose(pipe);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    r.err = sorv_test::readFile(errFile);
    return r;
}

class ConfigCheck : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = sorv_test::makeTempDir("config_check");
        good_ = write("good.cfg",
                      "# a small pipeline\n"
                      "[System]\n"
                      "density=2\n"
                      "time=100\n"
                      "[Decode]\n"
                      "url=clip.h264\n"
                      "out=(640,360,0)\n"
                      "tag=1\n"
                      "[Inference]\n"
                      "model=a.xml\n"
                      "weight=a.bin\n"
                      "batch=4\n"
                      "tag=2\n");
        bad_ = write("bad.cfg",
                     "[System]\n"
                     "density=2\n"
                     "[Inference]\n"
                     "model=a.xml\n"
                     "batch=-4\n");
    }
    void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

    std::string write(const std::string& name, const std::string& text) {
        std::string path = dir_ + "/" + name;
        std::ofstream(path) << text;
        return path;
    }

    std::string dir_, good_, bad_;
};

// The first lines of the usage; the rest says what is checked where.
const char kUsage[] =
    "Usage: config_check <file>...\n"
    "Says whether the pipeline configuration <file> loads: prints TEST PASSED (exit status 0)\n"
    "or TEST FAILED (exit status 1; the reasons go to the log on standard error).\n";

TEST_F(ConfigCheck, ReportsWhetherEachFileLoads) {
    struct Case {
        std::string args;
        std::string out;
        int status;
    } cases[] = {
        {" " + good_, "TEST PASSED\n", 0},
        {" " + bad_, "TEST FAILED\n", 1},
        // Every file is checked and named: a failing one is never passed
        // over for the first.
        {" " + good_ + " " + bad_, good_ + ": TEST PASSED\n" + bad_ + ": TEST FAILED\n", 1},
        {" /dev/null " + bad_ + " " + good_,
         "/dev/null: TEST PASSED\n" + bad_ + ": TEST FAILED\n" + good_ + ": TEST PASSED\n", 1},
        {" " + good_ + " -- " + good_, good_ + ": TEST PASSED\n" + good_ + ": TEST PASSED\n", 0},
        // A file that cannot be opened is a failure, not an empty file.
        {" " + dir_ + "/missing.cfg", "TEST FAILED\n", 1},
        {" -h", kUsage, 0},
        {" --help " + good_, kUsage, 0},
        // A misspelt section header is an error, not keys in another section.
        {" " + write("header.cfg", "[System]\ndensity=2\n[Infernce]\nbatch=2\n"), "TEST FAILED\n", 1},
        // A density the launcher would refuse is refused here too.
        {" " + write("density0.cfg", "[System]\ndensity=0\n[Generic]\ntag=1\n"), "TEST FAILED\n", 1},
        // A train_ line whose value no stage reads: an [Encode] without url,
        // a second [Inference] without model.
        {" " + write("train_encode.cfg", "[Generic]\ntag=1\n[Encode]\nthread=2\ntrain_thread=1:4\n"),
         "TEST FAILED\n", 1},
        {" " + write("train_infer.cfg", "[Inference]\nmodel=a.onnx\nbatch=1\n[Inference]\nbatch=2\ntrain_batch=1:8\n"),
         "TEST FAILED\n", 1},
        {" " + write("train_ok.cfg", "[Inference]\nbatch=2\ntrain_batch=1:8\nmodel=a.onnx\n"), "TEST PASSED\n", 0},
        // A byte-order mark before the first header is skipped: the density
        // under it is read (and refused), as without the mark.
        {" " + write("bom.cfg", "\xEF\xBB\xBF[System]\ndensity=0\n[Generic]\ntag=1\n"), "TEST FAILED\n", 1},
        {" " + write("bom_ok.cfg", "\xEF\xBB\xBF[System]\ndensity=1\n[Generic]\ntag=1\n"), "TEST PASSED\n", 0},
        // A header after blanks, and a line before the first header, are
        // lines the reader cannot place.
        {" " + write("blank.cfg", " [System]\ndensity=0\n[Generic]\ntag=1\n"), "TEST FAILED\n", 1},
        {" " + write("stray.cfg", "density=0\n[Generic]\ntag=1\n"), "TEST FAILED\n", 1},
    };
    for (const Case& c : cases) {
        RunResult r = runCheck(c.args, dir_ + "/err.txt");
        if (c.out == kUsage) {
            EXPECT_EQ(r.out.substr(0, c.out.size()), c.out) << "args:" << c.args;
        } else {
            EXPECT_EQ(r.out, c.out) << "args:" << c.args;
        }
        EXPECT_EQ(r.status, c.status) << "args:" << c.args;
    }
}

// A command line it cannot take (no file, an unknown option) is refused
// with the reason and the usage on standard error and status 2, before any
// file is read.
TEST_F(ConfigCheck, RefusesACommandLineItCannotTake) {
    const std::string err = dir_ + "/err.txt";
    const struct {
        std::string args;
        std::string out;
        std::string reason;
    } cases[] = {
        {"", "Failed,no config file input!\n", "config_check: give the configuration file to check\n"},
        {" -x " + good_, "", "config_check: unknown option \"-x\"\n"},
        {" " + good_ + " --bogus", "", "config_check: unknown option \"--bogus\"\n"},
        {" --", "Failed,no config file input!\n", "config_check: give the configuration file to check\n"},
    };
    for (const auto& c : cases) {
        RunResult r = runCheck(c.args, err);
        EXPECT_EQ(r.status, 2) << "args:" << c.args;
        EXPECT_EQ(r.out, c.out) << "args:" << c.args;
        EXPECT_EQ(r.err.substr(0, c.reason.size() + sizeof(kUsage) - 1), c.reason + kUsage) << "args:" << c.args;
    }
}

// What the run would refuse in a file is refused here too, and the log on
// standard error names the line, its value and what is allowed: a tag the
// stage graph cannot name, a graph naming a stage no section has.
TEST_F(ConfigCheck, RefusesWhatTheRunWouldRefuseNamingTheLine) {
    const std::string err = dir_ + "/err.txt";
    const std::string stages = "[Decode]\nurl=a.mp4\ntag=3\n[Vpp]\nmode=1\ntag=4\n[Inference]\nmodel=m.onnx\n";
    const std::string tag300 = write("tag300.cfg", "[System]\npipeline=true\ngraph=5(4(3))\n" + stages + "tag=300\n");
    const std::string missing =
        write("missing.cfg", "[System]\npipeline=true\ngraph=5(4(3(9)))\n" + stages + "tag=5\n");
    const struct {
        std::string path, said;
    } cases[] = {
        {tag300, "Invalid Inference tag! Line 12 of " + tag300 +
                     ", \"tag=300\": [Inference] tag takes an integer from 0 to 255"},
        {missing, "Invalid System graph! Line 3 of " + missing +
                      ", \"graph=5(4(3(9)))\": it names stage 9, which no section has (the sections' tags: 3, 4, 5)"},
    };
    for (const auto& c : cases) {
        RunResult r = runCheck(" " + c.path, err);
        EXPECT_EQ(r.out, "TEST FAILED\n") << c.path;
        EXPECT_EQ(r.status, 1) << c.path;
        EXPECT_NE(r.err.find(c.said), std::string::npos) << c.said << "\n" << r.err;
    }
    const std::string sound = write("sound.cfg", "[System]\npipeline=true\ngraph=5(4(3))\n" + stages + "tag=5\n");
    RunResult r = runCheck(" " + sound, err);
    EXPECT_EQ(r.out, "TEST PASSED\n") << r.err;
    EXPECT_EQ(r.status, 0);
}

// What the reader does not refuse passes, and the usage and the output say
// where it is checked: a key the reader does not know is ignored (in the
// launcher too), which config_check points out; the hooks and the models
// are the launcher's to check, and so is a graph outside graph mode, which
// the run does not read.
TEST_F(ConfigCheck, SaysWhatItDoesNotCheck) {
    const std::string err = dir_ + "/err.txt";
    RunResult usage = runCheck(" -h", err);
    for (const char* said : {"a misspelt key", "\"wrong param ...\"", "the stage graph", "the hooks",
                             "(clips, models, outputs)"}) {
        EXPECT_NE(usage.out.find(said), std::string::npos) << said << "\n" << usage.out;
    }

    const std::string misspelt = write("misspelt.cfg", "[System]\ndensty=2\n[Generic]\ntag=1\nthraed=2\n");
    RunResult r = runCheck(" " + misspelt, err);
    EXPECT_EQ(r.out, "TEST PASSED\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find("config_check: the reader loads " + misspelt +
                         " but logged errors (the first: wrong param densty=2 in system): the lines they name are "
                         "ignored, by the launcher too"),
              std::string::npos)
        << r.err;

    for (const char* text : {"[System]\ngraph=2(7)\n[Generic]\ntag=2\n",
                             "[Inference]\nmodel=not-a-model.onnx\ntag=1\n"}) {
        r = runCheck(" " + write("launcher.cfg", text), err);
        EXPECT_EQ(r.out, "TEST PASSED\n") << text;
        EXPECT_EQ(r.err.find("config_check:"), std::string::npos) << text << r.err;
    }
}

}  // namespace
