// The optimizer configuration reader: its keys, checks, messages and the
// entries it leaves alone.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "OptimizerConfigParser.h"
#include "cmd_test_util.h"
#include "log_capture.h"

namespace {

using sorv::OptimizerConfigParser;
using sorv::Parser;

// One configuration text, whether its load succeeds, the single error line expected, and an
// optional check of the loaded fields.
struct OptCase {
    const char* text;
    bool ok;
    const char* error;  // the one error line logged, or null for none
    std::function<void(const Parser&)> check;
};

class OptimizerConfig : public ::testing::Test {
protected:
    // Every case rewrites the same opt.cfg and builds a new reader, so cases share only the
    // folder.
    void run(const std::vector<OptCase>& cases) {
        for (const OptCase& c : cases) {
            SCOPED_TRACE(c.text);
            std::string path = files_.write("opt.cfg", c.text);
            OptimizerConfigParser parser(path.c_str());
            // Captures every log level, so any warning or extra line fails the exact comparison
            // below.
            sorv_test::LogCapture log(sorv::LOG_MASK_ALL);
            int hooks = 0;
            EXPECT_EQ(parser.load([&hooks] { ++hooks; }), c.ok);
            // The hook runs exactly once on success and never when the load fails.
            EXPECT_EQ(hooks, c.ok ? 1 : 0);
            std::vector<std::string> expected;
            // An expected error carries the "[sorv][error]" prefix; with null, the log must stay
            // empty.
            if (c.error) expected.push_back(std::string("[sorv][error]") + c.error);
            EXPECT_EQ(log.lines(), expected);
            if (c.check) c.check(parser);
        }
    }
    cmdtest::TempFiles files_;
};

TEST_F(OptimizerConfig, AcceptedValues) {
    run({
        {"[System]\noptimizer=PSO\n", true, nullptr,
         [](const Parser& p) {
             // Only the name is given, so every other field shows its value after a plain load:
             // PSO swarm 5 and 10 iterations, GA population 5, and so on.
             EXPECT_EQ(p.m_strOptimizerName, "PSO");
             EXPECT_EQ(p.m_iPsoSwarmNum, 5);
             EXPECT_EQ(p.m_iPsoIterNum, 10);
             EXPECT_EQ(p.m_dPsoScaleMin, 1.0);
             EXPECT_EQ(p.m_dPsoScaleMax, 100.0);
             EXPECT_EQ(p.m_dPsoUpdateMin, -5.0);
             EXPECT_EQ(p.m_dPsoUpdateMax, 5.0);
             EXPECT_EQ(p.m_dPsoUpdateWeight, 0.8);
             EXPECT_EQ(p.m_dPsoUpdateCp, 0.5);
             EXPECT_EQ(p.m_dPsoUpdateCg, 0.5);
             EXPECT_FALSE(p.m_bPsoRuntime);
             EXPECT_EQ(p.m_iGaIterNum, 10);
             EXPECT_EQ(p.m_iGaPopSize, 5);
             EXPECT_EQ(p.m_dGaCrossoverCoef, 0.8);
             EXPECT_EQ(p.m_dGaMutationCoef, 0.1);
         }},
        // The whole text after '=' is the name; other [System] lines are ignored.
        {"[System]\r\noptimizer=GA with spaces\r\ndensity=-4\r\n", true, nullptr,
         [](const Parser& p) {
             // CRLF endings load; the density line in [System] is passed over and m_iDensity stays
             // 1.
             EXPECT_EQ(p.m_strOptimizerName, "GA with spaces");
             EXPECT_EQ(p.m_iDensity, 1);
         }},
        {"[PSO]\nruntime=true\nswarm_num=7\niter_num=30\nscale_min=2.5\nscale_max=200\nupdate_weight=7\n"
         "update_cp=1\nupdate_cg=0\nupdate_min=-10\nupdate_max=12.5\n",
         true, nullptr,
         [](const Parser& p) {
             EXPECT_TRUE(p.m_bPsoRuntime);
             EXPECT_EQ(p.m_iPsoSwarmNum, 7);
             EXPECT_EQ(p.m_iPsoIterNum, 30);
             EXPECT_EQ(p.m_dPsoScaleMin, 2.5);
             EXPECT_EQ(p.m_dPsoScaleMax, 200.0);
             EXPECT_EQ(p.m_dPsoUpdateWeight, 7.0);
             EXPECT_EQ(p.m_dPsoUpdateCp, 1.0);
             EXPECT_EQ(p.m_dPsoUpdateCg, 0.0);
             EXPECT_EQ(p.m_dPsoUpdateMin, -10.0);
             EXPECT_EQ(p.m_dPsoUpdateMax, 12.5);
         }},
        // update_min/max take anything: no '=' reads as 0.0.
        {"[PSO]\nupdate_min\nupdate_max=abc\nruntime=false\n", true, nullptr,
         [](const Parser& p) {
             // A missing '=' and the text "abc" both read as 0.0 with no error.
             EXPECT_EQ(p.m_dPsoUpdateMin, 0.0);
             EXPECT_EQ(p.m_dPsoUpdateMax, 0.0);
             EXPECT_FALSE(p.m_bPsoRuntime);
         }},
        {"[PSO]\nswarm_num=1000\n[GA]\npop_size=1000\n", true, nullptr,
         [](const Parser& p) {
             // 1000 is the largest population accepted in both sections.
             EXPECT_EQ(p.m_iPsoSwarmNum, 1000);
             EXPECT_EQ(p.m_iGaPopSize, 1000);
         }},
        {"[GA]\niter_num=20\npop_size=8\ncrossover_coef=0.6\nmutation_coef=2\n", true, nullptr,
         [](const Parser& p) {
             EXPECT_EQ(p.m_iGaIterNum, 20);
             EXPECT_EQ(p.m_iGaPopSize, 8);
             EXPECT_EQ(p.m_dGaCrossoverCoef, 0.6);
             EXPECT_EQ(p.m_dGaMutationCoef, 2.0);
             // GA's iter_num leaves PSO's at 10.
             EXPECT_EQ(p.m_iPsoIterNum, 10);
         }},
        // The section decides which entry iter_num sets; before the first
        // header stand blank lines and comments.
        {"# tuning\n\n  \n[PSO]\niter_num=4\n[GA]\niter_num=6\n# [PSO]\niter_num=7\n", true, nullptr,
         [](const Parser& p) {
             EXPECT_EQ(p.m_iPsoIterNum, 4);
             // "# [PSO]" is a comment, not a header, so the iter_num=7 after it still lands in
             // [GA].
             EXPECT_EQ(p.m_iGaIterNum, 7);
         }},
        // A file saved with a UTF-8 byte-order mark reads as one without.
        {"\xEF\xBB\xBF[System]\r\noptimizer=DE\r\n", true, nullptr,
         [](const Parser& p) { EXPECT_EQ(p.m_strOptimizerName, "DE"); }},
        // Keys are prefixes; unknown keys are reported and skipped.
        {"[PSO]\nswarm_number=9\n", true, nullptr, [](const Parser& p) { EXPECT_EQ(p.m_iPsoSwarmNum, 9); }},
        // scale_min/max: the integer reading is checked, the real reading stored.
        {"[PSO]\nscale_min=1e-2\nscale_max=1.9\n", true, nullptr,
         [](const Parser& p) {
             // "1e-2" reads as integer 1 and passes while 0.01 is stored; "0.5" reads as 0 and is
             // refused.
             EXPECT_EQ(p.m_dPsoScaleMin, 0.01);
             EXPECT_EQ(p.m_dPsoScaleMax, 1.9);
         }},
        {"[PSO]\n iter_num=4\n\n", true, "wrong param  iter_num=4 in pso",
         [](const Parser& p) { EXPECT_EQ(p.m_iPsoIterNum, 10); }},
        {"[GA]\nsize=4\n", true, "wrong param size=4 in GA", nullptr},
        {"", true, nullptr, nullptr},
    });
}

// Each refusal makes the load return false, keeps the hook from running and logs one error line.
TEST_F(OptimizerConfig, RefusedValues) {
    const std::string file = files_.path("opt.cfg");
    // Placement errors name the line number and the file path and quote the offending line.
    const std::string line = "Line 2 of optimizer config file " + file;
    const std::string before = "\", comes before the first section header ([System], [PSO] or [GA]); a comment "
                               "begins with '#' in the first column";
    const std::string blanks = "\", has blanks before its section header: a header begins in the first column";
    const std::string unknown = "\", names no section: the sections are [System], [PSO] and [GA]";
    // A line no section can take is refused, naming it: its keys would
    // move to another section or be dropped.
    const std::string misplaced[] = {line + ", \"iter_num=3" + before, line + ", \" [System]" + blanks,
                                     line + ", \"[PS0]" + unknown};
    // A line outside any known section stops the load, so the optimizer=GA and swarm_num=9 after
    // it never land.
    run({
        {"# tuning\niter_num=3\n[PSO]\niter_num=4\n", false, misplaced[0].c_str(), nullptr},
        {"[PSO]\n [System]\noptimizer=GA\n", false, misplaced[1].c_str(),
         [](const Parser& p) { EXPECT_EQ(p.m_strOptimizerName, ""); }},
        {"[System]\n[PS0]\nswarm_num=9\n", false, misplaced[2].c_str(),
         [](const Parser& p) { EXPECT_EQ(p.m_iPsoSwarmNum, 5); }},
    });
    // Each bounded key has its own message; out-of-range populations echo the value as written, so
    // 4294967297 is refused and reported whole, and nan or inf fail the bounded checks.
    run({
        {"[System]\noptimizer=\n", false, "Invalid optimizer name!", nullptr},
        {"[System]\noptimizer\n", false, "Invalid optimizer name!", nullptr},
        {"[PSO]\nruntime=TRUE\n", false, "Invalid PSO runtime!", nullptr},
        // Population sizes from 1 to 1000: a larger one would be sized in
        // memory before the first pass.
        {"[PSO]\nswarm_num=0\n", false, "Invalid PSO swarm_num! swarm_num=0 is outside 1 to 1000", nullptr},
        {"[PSO]\nswarm_num=2000000000\n", false, "Invalid PSO swarm_num! swarm_num=2000000000 is outside 1 to 1000",
         nullptr},
        {"[PSO]\nswarm_num=4294967297\n", false, "Invalid PSO swarm_num! swarm_num=4294967297 is outside 1 to 1000",
         nullptr},
        {"[GA]\npop_size=1001\n", false, "Invalid GA pop_size! pop_size=1001 is outside 1 to 1000", nullptr},
        {"[GA]\npop_size\n", false, "Invalid GA pop_size!", nullptr},
        {"[PSO]\niter_num=\n", false, "Invalid PSO iter_num!", nullptr},
        {"[PSO]\nscale_min=0.5\n", false, "Invalid PSO scale_min!", nullptr},
        {"[PSO]\nscale_max=x\n", false, "Invalid PSO scale_max!", nullptr},
        {"[PSO]\nupdate_weight=-0.1\n", false, "Invalid PSO update_weight!", nullptr},
        {"[PSO]\nupdate_cp=1.01\n", false, "Invalid PSO update_cp!", nullptr},
        {"[PSO]\nupdate_cg=-1\n", false, "Invalid PSO update_cg!", nullptr},
        {"[GA]\niter_num=-2\n", false, "Invalid GA iter_num!", nullptr},
        {"[GA]\ncrossover_coef=-1\n", false, "Invalid GA crossover possibility!", nullptr},
        {"[GA]\nmutation_coef\n", false, "Invalid GA mutation possibility!", nullptr},
        // Not-a-number and infinity fail the bounded checks.
        {"[PSO]\nupdate_cp=nan\n", false, "Invalid PSO update_cp!", nullptr},
        {"[PSO]\nupdate_weight=inf\n", false, "Invalid PSO update_weight!", nullptr},
        {"[GA]\nmutation_coef=NAN\n", false, "Invalid GA mutation possibility!", nullptr},
        // Earlier lines keep their values; reading stops at the error.
        {"[GA]\niter_num=4\npop_size=0\nmutation_coef=0.5\n", false, "Invalid GA pop_size! pop_size=0 is outside 1 to 1000",
         [](const Parser& p) {
             // iter_num=4, before the error, is kept; mutation_coef, after it, keeps its 0.1
             // because reading stops.
             EXPECT_EQ(p.m_iGaIterNum, 4);
             EXPECT_EQ(p.m_dGaMutationCoef, 0.1);
         }},
    });
}

TEST_F(OptimizerConfig, LongLinesAndUnreadableFiles) {
    // 511 characters fit; 512 do not.
    std::string fits = files_.write("fits.cfg", "[PSO]\nupdate_min=1.5" + std::string(511 - 14, '0') + "\n");
    OptimizerConfigParser ok(fits.c_str());
    EXPECT_TRUE(ok.load(nullptr));
    EXPECT_EQ(ok.m_dPsoUpdateMin, 1.5);

    // A 512-character third line fails the load: swarm_num above it is kept, and iter_num below it
    // is never read.
    std::string tooLong = files_.write("long.cfg", "[PSO]\nswarm_num=6\n" + std::string(512, 'x') + "\niter_num=3\n");
    {
        sorv_test::LogCapture log(sorv::LOG_MASK_ERROR);
        OptimizerConfigParser parser(tooLong.c_str());
        EXPECT_FALSE(parser.load(nullptr));
        EXPECT_EQ(parser.m_iPsoSwarmNum, 6);
        EXPECT_EQ(parser.m_iPsoIterNum, 10);
        ASSERT_EQ(log.lines().size(), 1u);
        EXPECT_NE(log.lines()[0].find("Line 3 "), std::string::npos) << log.lines()[0];
    }

    // A path that cannot be opened or read is an error naming the path.
    ASSERT_EQ(::mkdir(files_.path("dir.cfg").c_str(), 0700), 0);
    for (const std::string& path : {files_.path("missing.cfg"), files_.path("dir.cfg")}) {
        SCOPED_TRACE(path);
        sorv_test::LogCapture log(sorv::LOG_MASK_ERROR);
        OptimizerConfigParser parser(path.c_str());
        bool hooked = false;
        // Neither path loads, and the hook is skipped.
        EXPECT_FALSE(parser.load([&hooked] { hooked = true; }));
        EXPECT_FALSE(hooked);
        ASSERT_EQ(log.lines().size(), 1u);
        EXPECT_NE(log.lines()[0].find(path), std::string::npos);
    }
}

TEST_F(OptimizerConfig, ReloadAndResetKeepTheSettings) {
    std::string path = files_.write("opt.cfg", "[System]\noptimizer=DE\n[GA]\npop_size=9\n");
    OptimizerConfigParser parser(path.c_str());
    // Loading twice gives the same settings.
    ASSERT_TRUE(parser.load(nullptr));
    ASSERT_TRUE(parser.load(nullptr));
    EXPECT_EQ(parser.m_strOptimizerName, "DE");
    EXPECT_EQ(parser.m_iGaPopSize, 9);
    // reset() leaves the values the file set in place.
    parser.reset();
    EXPECT_EQ(parser.m_strOptimizerName, "DE");
    EXPECT_EQ(parser.m_iGaPopSize, 9);
}

}  // namespace
