// Differential evolution: schedule, statistic lines, booking of trials and
// the small and degenerate populations.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "DEOptimizer.h"
#include "ParamOptimizerIF.h"
#include "log_capture.h"
#include "opt_harness.h"
#include "scripted_rand.h"

namespace {

using sorv_test::Harness;
using sorv_test::LogCapture;
using sorv_test::runToEnd;
using sorv_test::ScriptedRand;
using sorv_test::splitLines;
// The largest value ScriptedRand draws; the tests scale it to place members at chosen points of a
// parameter's range.
constexpr int kMax = ScriptedRand::kMax;

// Algorithm 3 selects the optimizer these tests exercise; `generations` and `population` fill the
// record's iteration and population fields.
std::shared_ptr<sorv::ParamOptimizerIF> makeDE(Harness& h, int generations, int population) {
    auto rec = h.record(3, generations, population);
    return sorv::ParamOptimizerIF::getParamOptimizer<double>(rec);
}

// Builds the line the optimizer prints to standard output when a generation's statistics are
// taken; `spread` is the text of the squared deviation.
std::string statLine(int gen, const char* spread) {
    return "m_iGenIdx = " + std::to_string(gen) + ", stddev * stddev = " + spread;
}


TEST(DifferentialEvolution, DefaultsWithAConstantTargetServeAll5000CandidatesWith50StatisticLines) {
    ScriptedRand::reset();
    Harness h;
    // Another algorithm's record leaves the defaults: 50 generations of 100.
    sorv::OptParam<double> rec = h.record(1, 7, 7);
    sorv::DEOptimizer<double> opt(rec);
    h.registInt(opt, "nreq", 4, 1, 8);
    LogCapture cap(sorv::LOG_MASK_ERROR);
    testing::internal::CaptureStdout();
    // The limit of 6000 sits above 50 × 100, so the run ends on its own schedule rather than on
    // the cap.
    int calls = runToEnd(opt, h, [] { return 2.5; }, 6000);
    // The caller books the last pass once training has ended: the final
    // statistics, and nothing applied.
    opt.update();
    fflush(stdout);
    auto lines = splitLines(testing::internal::GetCapturedStdout());
    EXPECT_EQ(calls, 5000);
    EXPECT_EQ(h.applied.size(), 5000u);
    EXPECT_TRUE(opt.isTrainingEnd());
    std::vector<std::string> want;
    // Every member measures 2.5, so each of the 50 generations, numbered 0 to 49, reports a spread
    // of zero.
    for (int g = 0; g <= 49; ++g) want.push_back(statLine(g, "0.000000"));
    EXPECT_EQ(lines, want);
    // No error is logged over the whole run.
    EXPECT_TRUE(cap.lines().empty());
    EXPECT_EQ(opt.getOptimizedTarget(), "2.500000");
    std::map<std::string, std::string> best;
    opt.getOptimizedParam(best);
    EXPECT_EQ(best.count("nreq"), 1u);
}

// Each population, including the one-member population, must end after exactly one call per member
// per generation.
TEST(DifferentialEvolution, SmallPopulationsEnd) {
    for (int population : {1, 2, 3, 4}) {
        ScriptedRand::reset(population);
        Harness h;
        auto opt = makeDE(h, 5, population);
        h.registInt(*opt, "n", 4, 1, 8);
        h.registReal(*opt, "w", 1.0, 0.5, 2.0);
        int calls = runToEnd(*opt, h, [&h] { return h.ints["n"] + h.reals["w"]; }, 1000);
        // With 5 generations, population 3 ends after 15 calls.
        EXPECT_EQ(calls, population * 5) << population;
        EXPECT_TRUE(opt->isTrainingEnd()) << population;
        for (const auto& [name, v] : h.ints) EXPECT_TRUE(v >= 1 && v <= 8);
        for (const auto& [name, v] : h.reals) EXPECT_TRUE(v >= 0.5 && v <= 2.0);
    }
}

TEST(DifferentialEvolution, TrialsReplaceMembersOnlyWhenBetterAndServedValuesStayInBounds) {
    ScriptedRand::reset(7);
    Harness h;
    auto opt = makeDE(h, 20, 10);
    h.registInt(*opt, "n", 0, -50, 50);
    h.registReal(*opt, "x", 0.0, -1.0, 1.0);
    std::vector<double> targets;
    // Maximal at n = 20, x = 0.25.
    auto target = [&] {
        double t = 1000.0 - (h.ints["n"] - 20) * (h.ints["n"] - 20) - 100.0 * (h.reals["x"] - 0.25) * (h.reals["x"] - 0.25);
        targets.push_back(t);
        return t;
    };
    testing::internal::CaptureStdout();
    int calls = runToEnd(*opt, h, target, 1000);
    testing::internal::GetCapturedStdout();
    // 20 generations of 10 members give 200 calls. The first entry in `targets` was measured
    // before any member was applied, so entries 1 to 10 belong to the initial population.
    EXPECT_EQ(calls, 200);
    for (const auto& [name, v] : h.ints) EXPECT_TRUE(v >= -50 && v <= 50) << v;
    for (const auto& [name, v] : h.reals) EXPECT_TRUE(v >= -1.0 && v <= 1.0) << v;
    // The best never falls below the best of the initial population, and its
    // parameters are the ones that were measured with its target.
    double initialBest = *std::max_element(targets.begin() + 1, targets.begin() + 11);
    double best = std::stod(opt->getOptimizedTarget());
    EXPECT_GE(best, initialBest - 1e-6);
    std::map<std::string, std::string> params;
    opt->getOptimizedParam(params);
    int n = std::stoi(params["n"]);
    double x = std::stod(params["x"]);
    // The tolerance allows for the rounding in the text form of `x`.
    EXPECT_NEAR(best, 1000.0 - (n - 20) * (n - 20) - 100.0 * (x - 0.25) * (x - 0.25), 1e-4);
}

TEST(DifferentialEvolution, MutationScalesByDonorTargetsAndServingClampsTrials) {
    ScriptedRand::reset();
    Harness h;
    auto opt = makeDE(h, 2, 4);
    h.registInt(*opt, "n", 0, 0, 90);
    // `value(v)` is the draw meant to place `n` at v within [0, 90]; donor draws are spaced a
    // third of the range apart so each one picks a distinct index.
    auto value = [](int v) { return static_cast<int>(static_cast<long>(kMax) * v / 90) + 1000; };
    auto donor = [](int k) { return k * (kMax / 3) + 10; };  // index draw over 3 gives k (k < 3)
    ScriptedRand::push({value(10), value(20), value(40), value(80)});  // targets are the values
    // Donors (40, 20, 10): F = 0.1 + 0.8 * 20 / 30, mutant 40 + F * 10 = 46.33, stored as 46.
    ScriptedRand::push({donor(2), donor(1), donor(0)});
    // Donors (80, 40, 10), member 3 drawn at the top value: mutant
    // 80 + 0.557 * 30 = 96.7, stored as 96, served as 90.
    ScriptedRand::push({kMax, donor(2), donor(0)});
    // Donors (10, 20, 40): ordered as best 40, mid 20, worst 10 again.
    ScriptedRand::push({donor(0), donor(1), donor(2), donor(0), donor(1), donor(2)});
    ScriptedRand::push({0, 0, 0, 0});  // every trial takes its mutant
    int calls = runToEnd(*opt, h, [&h] { return h.ints["n"]; }, 100);
    // There are 20 draws: 4 for the initial members, 3 donor draws for each of 4 trials, and 4
    // crossover draws.
    EXPECT_EQ(ScriptedRand::calls(), 20);
    EXPECT_EQ(calls, 8);
    EXPECT_EQ(h.applied,
              (std::vector<std::string>{"n=10", "n=20", "n=40", "n=80", "n=46", "n=90", "n=46", "n=46"}));
    // The trial served as 90 has already been measured, yet the best still reads 80: it moves only
    // when a generation's statistics are taken.
    EXPECT_EQ(opt->getOptimizedTarget(), "80.000000");
    // Booking the last trial takes the final statistics over the trials
    // that replaced their members.
    testing::internal::CaptureStdout();
    // The last trial is booked with the value actually served, 46.
    h.target = h.ints["n"];
    opt->update();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(h.applied.size(), 8u);
    // The best target comes from the served value 90, not the stored 96.
    EXPECT_EQ(opt->getOptimizedTarget(), "90.000000");
}

TEST(DifferentialEvolution, OneGenerationMeasuresEveryInitialMember) {
    ScriptedRand::reset();
    Harness h;
    auto opt = makeDE(h, 1, 100);
    h.registInt(*opt, "n", 4, 1, 8);
    testing::internal::CaptureStdout();
    int calls = runToEnd(*opt, h, [] { return 3.0; }, 1000);
    // With one generation, no statistic line appears until the last member is booked.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(calls, 100);
    EXPECT_EQ(h.applied.size(), 100u);
    // The `keep` entry shows that `getOptimizedParam` adds to the caller's map without clearing
    // it, and adds nothing while no best exists.
    std::map<std::string, std::string> best{{"keep", "1"}};
    opt->getOptimizedParam(best);
    EXPECT_EQ(best, (std::map<std::string, std::string>{{"keep", "1"}}));
    EXPECT_EQ(opt->getOptimizedTarget(), "0.000000");
    // Booking the last member takes the statistics; no trial generation follows.
    testing::internal::CaptureStdout();
    opt->update();
    EXPECT_EQ(splitLines(testing::internal::GetCapturedStdout()), std::vector<std::string>{statLine(0, "0.000000")});
    EXPECT_TRUE(opt->isTrainingEnd());
    EXPECT_EQ(h.applied.size(), 100u);
    opt->getOptimizedParam(best);
    EXPECT_EQ(best.count("n"), 1u);
    EXPECT_EQ(opt->getOptimizedTarget(), "3.000000");
}

// A target of zero never counts as a best, so a run where every pass measures zero leaves no
// parameters and a best target of zero.
TEST(DifferentialEvolution, ZeroTargetsNeverMakeABest) {
    ScriptedRand::reset();
    Harness h;
    auto opt = makeDE(h, 3, 5);
    h.registInt(*opt, "n", 4, 1, 8);
    testing::internal::CaptureStdout();
    runToEnd(*opt, h, [] { return 0.0; }, 1000);
    testing::internal::GetCapturedStdout();
    std::map<std::string, std::string> best;
    opt->getOptimizedParam(best);
    EXPECT_TRUE(best.empty());
    EXPECT_EQ(opt->getOptimizedTarget(), "0.000000");
}

TEST(DifferentialEvolution, WithoutGenerationLimitTrainingEndsAfterTheInitialPopulation) {
    ScriptedRand::reset();
    Harness h;
    auto rec = h.record(3, 0, 2);
    sorv::DEOptimizer<double> opt(rec);
    h.registInt(opt, "n", 4, 1, 1000);
    // A draw of 0 places a member at the minimum, 1, and a draw of `kMax` places it at the
    // maximum, 1000.
    ScriptedRand::push({0, kMax});  // members at 1 and 1000
    LogCapture cap(sorv::LOG_MASK_ERROR);
    testing::internal::CaptureStdout();
    auto step = [&] {
        h.target = h.ints["n"];
        opt.update();
    };
    // The first step measures before any member is applied and applies member 0. The second books
    // n=1 and applies member 1.
    step();
    step();
    EXPECT_FALSE(opt.isTrainingEnd());
    step();  // member 1 booked: statistics and the line, and the end
    EXPECT_EQ(splitLines(testing::internal::GetCapturedStdout()),
              std::vector<std::string>{statLine(0, "249500.250000")});
    EXPECT_TRUE(opt.isTrainingEnd());
    EXPECT_EQ(h.applied, (std::vector<std::string>{"n=1", "n=1000"}));
    // Further calls neither start a new population nor apply anything.
    step();
    EXPECT_TRUE(opt.isTrainingEnd());
    EXPECT_EQ(h.applied.size(), 2u);
    EXPECT_TRUE(cap.lines().empty());
    std::map<std::string, std::string> best;
    opt.getOptimizedParam(best);
    // The member at 1000 has the higher target, so it is reported as the best.
    EXPECT_EQ(best["n"], "1000");
    EXPECT_EQ(opt.getOptimizedTarget(), "1000.000000");
}

// With a population of zero or less, the first update logs one error, leaves `n` at 4 and does not
// end training.
TEST(DifferentialEvolution, EmptyOrNegativePopulationServesNothing) {
    for (int population : {0, -5}) {
        Harness h;
        auto rec = h.record(3, 5, population);
        sorv::DEOptimizer<double> opt(rec);
        h.registInt(opt, "n", 4, 1, 8);
        LogCapture cap(sorv::LOG_MASK_ERROR);
        opt.update();
        EXPECT_EQ(cap.lines().size(), 1u);
        EXPECT_EQ(h.ints["n"], 4);
        EXPECT_FALSE(opt.isTrainingEnd());
    }
}

}  // namespace
