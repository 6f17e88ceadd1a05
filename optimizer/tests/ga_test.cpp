// Genetic algorithm: schedule, statistic lines, serving of members and the
// degenerate populations.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "GAOptimizer.h"
#include "ParamOptimizerIF.h"
#include "log_capture.h"
#include "opt_harness.h"
#include "scripted_rand.h"

namespace {

using sorv_test::Harness;
using sorv_test::Pass;
using sorv_test::LogCapture;
using sorv_test::runToEnd;
using sorv_test::ScriptedRand;
using sorv_test::splitLines;
constexpr int kMax = ScriptedRand::kMax;

std::shared_ptr<sorv::ParamOptimizerIF> makeGA(Harness& h, int generations, int population, double crossover = 0.8,
                                               double mutation = 0.1) {
    auto rec = h.record(2, generations, population, crossover, mutation);
    return sorv::ParamOptimizerIF::getParamOptimizer<double>(rec);
}


TEST(GeneticAlgorithm, DefaultsPrintOneStatisticLinePerGenerationStep) {
    ScriptedRand::reset(3);
    Harness h;
    auto rec = h.record(3, 7, 7);  // another algorithm's record: defaults 50 x 100, 0.8, 0.1
    sorv::GAOptimizer<double> opt(rec);
    h.registInt(opt, "batch", 4, 1, 8);
    h.registReal(opt, "w", 1.0, 0.5, 2.0);
    LogCapture cap(sorv::LOG_MASK_ERROR);
    testing::internal::CaptureStdout();
    int calls = runToEnd(opt, h, [&h] { return h.ints["batch"] * h.reals["w"]; }, 20000);
    fflush(stdout);
    auto lines = splitLines(testing::internal::GetCapturedStdout());
    EXPECT_TRUE(opt.isTrainingEnd());
    EXPECT_GT(calls, 100);
    ASSERT_EQ(lines.size(), 50u);
    for (int g = 0; g < 50; ++g) {
        EXPECT_EQ(lines[g].rfind("m_iGenIdx = " + std::to_string(g) + ", stddev * stddev = ", 0), 0u) << lines[g];
    }
    EXPECT_TRUE(cap.lines().empty());
    // The reported best is a measured member: its parameters give its target.
    std::map<std::string, std::string> best;
    opt.getOptimizedParam(best);
    ASSERT_EQ(best.size(), 2u);
    EXPECT_NEAR(std::stod(opt.getOptimizedTarget()), std::stoi(best["batch"]) * std::stod(best["w"]), 1e-5);
    EXPECT_GT(std::stod(opt.getOptimizedTarget()), 0.0);
}

TEST(GeneticAlgorithm, InitialMembersAreServedInOrderAndAsStored) {
    ScriptedRand::reset();
    Harness h;
    auto opt = makeGA(h, 5, 3);
    h.registInt(*opt, "n", 500, 0, 1000);
    ScriptedRand::push({0, kMax, kMax});  // members at 0, 1000, 1000
    h.target = 99.0;  // booked nowhere
    opt->update();
    EXPECT_EQ(h.ints["n"], 0);
    // Narrower bounds do not reach the members already drawn.
    h.registInt(*opt, "n", 1, 0, 1);
    h.target = 1.0;
    opt->update();
    EXPECT_EQ(h.ints["n"], 1000);
    EXPECT_EQ(h.applied, (std::vector<std::string>{"n=0", "n=1000"}));
}

TEST(GeneticAlgorithm, CrossedAndMutatedMembersAreQueuedOnce) {
    ScriptedRand::reset();
    Harness h;
    auto opt = makeGA(h, 1, 2, 1.0, 1.0);
    h.registInt(*opt, "a", 0, 0, 1000);
    h.registInt(*opt, "b", 0, 0, 1000);
    const int half = kMax / 2;
    ScriptedRand::push({0, 0, kMax, kMax});  // initial members (0, 0) and (1000, 1000)
    ScriptedRand::push({0, kMax - 1});       // selection: member 0, then member 1
    ScriptedRand::push({0, 0, kMax, 0});     // both cross, at points 1 and 0: a full swap
    ScriptedRand::push({0, half, half});     // member 0 mutates to (499, 499)
    ScriptedRand::push({0, 0, 0});           // member 1 mutates to (0, 0)
    int calls = runToEnd(*opt, h, [] { return 1.0; }, 100);
    EXPECT_EQ(ScriptedRand::calls(), 16);
    EXPECT_EQ(calls, 4);  // the generation measures members 0 and 1 once each
    // The last member is applied before training ends, so that the pass
    // booked for it measured it.
    EXPECT_EQ(h.applied,
              (std::vector<std::string>{"a=0", "b=0", "a=1000", "b=1000", "a=499", "b=499", "a=0", "b=0"}));
}

TEST(GeneticAlgorithm, WithoutGenerationsTrainingEndsOnceEveryInitialMemberIsServed) {
    ScriptedRand::reset();
    for (int generations : {0, -2}) {
        Harness h;
        auto rec = h.record(2, generations, 3, 0.8, 0.1);
        sorv::GAOptimizer<double> opt(rec);
        h.registInt(opt, "n", 4, 1, 8);
        testing::internal::CaptureStdout();
        int calls = runToEnd(opt, h, [] { return 1.0; }, 100);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(calls, 3) << generations;
        EXPECT_EQ(h.applied.size(), 3u);
        // Booking the last pass applies nothing more.
        opt.update();
        EXPECT_TRUE(opt.isTrainingEnd());
        EXPECT_EQ(h.applied.size(), 3u);
    }
}

TEST(GeneticAlgorithm, SingleMemberPopulationRunsToTheEnd) {
    ScriptedRand::reset(5);
    Harness h;
    auto opt = makeGA(h, 5, 1, 0.8, 0.5);
    h.registInt(*opt, "n", 4, 1, 8);
    testing::internal::CaptureStdout();
    int calls = runToEnd(*opt, h, [&h] { return h.ints["n"]; }, 1000);
    auto lines = splitLines(testing::internal::GetCapturedStdout());
    EXPECT_TRUE(opt->isTrainingEnd());
    EXPECT_LT(calls, 1000);
    // Steps 0 to 4, and a closing line for 5 when the last step changed nobody.
    ASSERT_GE(lines.size(), 5u);
    ASSERT_LE(lines.size(), 6u);
    for (size_t g = 0; g < lines.size(); ++g) {
        EXPECT_EQ(lines[g].rfind("m_iGenIdx = " + std::to_string(g) + ",", 0), 0u) << lines[g];
    }
}

// A last generation step that changes no member leaves nothing to measure:
// the run ends at that booking, and the best reported is the best pass,
// although selection dropped its member.
TEST(GeneticAlgorithm, RunEndsWhenTheLastStepChangesNobodyAndReportsTheBestPass) {
    ScriptedRand::reset();
    Harness h;
    auto opt = makeGA(h, 1, 2, 0.0, 0.0);
    h.registInt(*opt, "n", 4, 1, 8);
    ScriptedRand::push({kMax, 0});  // initial members at 8 and 1
    // Selection takes member 1 (n=1, the weaker) twice: a draw at or above
    // its share's lower bound, 800 / 900 of the range.
    const int weaker = static_cast<int>(0.95 * kMax);
    ScriptedRand::push({weaker, weaker});
    testing::internal::CaptureStdout();
    const std::vector<Pass> passes = sorv_test::tune(*opt, h, [](const auto& v) { return v.at("n") * 100.0; }, 10);
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(passes.size(), 2u);
    EXPECT_EQ(passes[0].ints.at("n"), 8);
    EXPECT_EQ(passes[1].ints.at("n"), 1);
    EXPECT_TRUE(passes[0].owned && passes[1].owned);
    EXPECT_TRUE(opt->isTrainingEnd());
    EXPECT_FALSE(opt->hasCandidate());
    std::map<std::string, std::string> best;
    opt->getOptimizedParam(best);
    EXPECT_EQ(best, (std::map<std::string, std::string>{{"n", "8"}}));
    EXPECT_EQ(opt->getOptimizedTarget(), "800.000000");
}

TEST(GeneticAlgorithm, ZeroFitnessNeverMakesABest) {
    ScriptedRand::reset();
    Harness h;
    auto opt = makeGA(h, 4, 6, 0.8, 0.3);
    h.registInt(*opt, "n", 4, 1, 8);
    testing::internal::CaptureStdout();
    runToEnd(*opt, h, [] { return 0.0; }, 1000);
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(opt->isTrainingEnd());
    std::map<std::string, std::string> best{{"keep", "x"}};
    opt->getOptimizedParam(best);
    EXPECT_EQ(best, (std::map<std::string, std::string>{{"keep", "x"}}));
    EXPECT_EQ(opt->getOptimizedTarget(), "0.000000");
}

TEST(GeneticAlgorithm, EmptyOrNegativePopulationServesNothing) {
    for (int population : {0, -4}) {
        Harness h;
        auto rec = h.record(2, 5, population, 0.8, 0.1);
        sorv::GAOptimizer<double> opt(rec);
        h.registInt(opt, "n", 4, 1, 8);
        LogCapture cap(sorv::LOG_MASK_ERROR);
        opt.update();
        EXPECT_EQ(cap.lines(), std::vector<std::string>{
                                   "[sorv][error]optimize is called when m_updateindex queue is empty, should not happen"});
        EXPECT_EQ(h.ints["n"], 4);
        EXPECT_FALSE(opt.isTrainingEnd());
    }
}

}  // namespace
