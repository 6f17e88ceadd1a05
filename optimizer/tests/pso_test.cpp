// Particle swarm: schedule, booking of bests, placement and movement of particles.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "PSOOptimizer.h"
#include "ParamOptimizerIF.h"
#include "log_capture.h"
#include "opt_harness.h"
#include "scripted_rand.h"

namespace {

using sorv_test::Harness;
using sorv_test::LogCapture;
using sorv_test::ScriptedRand;
constexpr int kMax = ScriptedRand::kMax;

std::shared_ptr<sorv::ParamOptimizerIF> makeSwarm(Harness& h, int iterations, int particles, double w = 0.8,
                                                  double c1 = 0.5, double c2 = 0.5) {
    auto rec = h.record(1, iterations, particles, w, c1, c2);
    return sorv::ParamOptimizerIF::getParamOptimizer<double>(rec);
}

TEST(ParticleSwarm, TenIterationsOfFiveParticlesEndAfterTheFiftiethUpdate) {
    ScriptedRand::reset();
    Harness h;
    auto opt = makeSwarm(h, 10, 5);
    h.registInt(*opt, "batch", 4, 1, 8);
    h.registReal(*opt, "weight", 0.5, 0.0, 2.0);
    int calls = 0;
    while (!opt->isTrainingEnd()) {
        h.target = calls % 7;
        opt->update();
        ++calls;
        ASSERT_LE(calls, 50);
    }
    EXPECT_EQ(calls, 50);
    EXPECT_EQ(h.applied.size(), 100u);  // both parameters, every update
    for (const auto& [name, v] : h.ints) EXPECT_TRUE(v >= 1 && v <= 8) << name << v;

    // A further call books the last particle and applies nothing.
    h.target = 100.0;
    opt->update();
    EXPECT_EQ(h.applied.size(), 100u);
    EXPECT_EQ(opt->getOptimizedTarget(), "100.000000");
}

TEST(ParticleSwarm, BooksEachTargetForThePreviouslyAppliedParticleAndKeepsEqualBests) {
    ScriptedRand::reset();
    Harness h;
    auto opt = makeSwarm(h, 3, 2);
    h.registInt(*opt, "n", 500, 0, 1000);
    ScriptedRand::push({0, 0, 0, kMax});  // particle 0 at 0, particle 1 at 1000
    std::map<std::string, std::string> best{{"keep", "x"}};

    h.target = 100.0;  // baseline: nothing applied yet, so booked nowhere
    opt->update();
    EXPECT_EQ(h.ints["n"], 0);
    opt->getOptimizedParam(best);
    EXPECT_EQ(best, (std::map<std::string, std::string>{{"keep", "x"}}));
    EXPECT_EQ(opt->getOptimizedTarget(), "0.000000");

    h.target = 7.0;  // particle 0
    opt->update();
    EXPECT_EQ(h.ints["n"], 1000);
    h.target = 7.0;  // particle 1: equal, not better
    opt->update();
    opt->getOptimizedParam(best);
    EXPECT_EQ(best, (std::map<std::string, std::string>{{"keep", "x"}, {"n", "0"}}));
    EXPECT_EQ(opt->getOptimizedTarget(), "7.000000");
    EXPECT_EQ(opt->getCurrentTarget(), "7.000000");
}

// One particle: update 1 places it (velocity draw, position draw), update 2
// moves it (two weight draws per parameter).
TEST(ParticleSwarm, VelocityLimitTruncationAndBounds) {
    struct Case {
        const char* what;
        int min, max, iterations;
        double w;
        std::vector<int> draws;  // velocity, position, r1, r2
        int want;                // position after the first move
    };
    const Case cases[] = {
        // The limit is max(ceil(range / iterations / 2), 5): velocity drawn at
        // its upper limit, then inertia 3 is capped there.
        {"small range, limit 5", 1, 8, 10, 3.0, {kMax, 0, 0, 0}, 1 + 5},
        {"range 1000, limit 50", 0, 1000, 10, 3.0, {kMax, 0, 0, 0}, 50},
        // Velocity -3 weighted by 0.9 is -2.7, truncated toward zero to -2.
        {"truncation toward zero", 0, 100, 100, 0.9, {kMax / 5, kMax / 2, 0, 0}, 49 - 2},
        // A move past the maximum lands on it.
        {"overshoot", 0, 1000, 10, 1.0, {kMax, kMax - kMax / 50, 0, 0}, 1000},
        // A move below the minimum lands on it.
        {"undershoot", 0, 1000, 10, 1.0, {0, kMax / 100, 0, 0}, 0},
    };
    for (const auto& c : cases) {
        ScriptedRand::reset();
        Harness h;
        auto opt = makeSwarm(h, c.iterations, 1, c.w, 0.5, 0.5);
        h.registInt(*opt, "n", c.min, c.min, c.max);
        for (int d : c.draws) ScriptedRand::push({d});
        opt->update();
        opt->update();
        EXPECT_EQ(h.ints["n"], c.want) << c.what;
        EXPECT_EQ(ScriptedRand::calls(), 4) << c.what;
    }
}

TEST(ParticleSwarm, RealParameterMovesInDoubleAndLandsOnItsMaximum) {
    ScriptedRand::reset();
    Harness h;
    auto opt = makeSwarm(h, 10, 1, 1.0, 0.5, 0.5);
    h.registReal(*opt, "s", 0.5, 0.0, 1.0);  // limit 5: any move of the drawn velocity overshoots
    ScriptedRand::push({kMax, 0, 0, 0});
    opt->update();
    EXPECT_EQ(h.reals["s"], 0.0);
    opt->update();
    EXPECT_EQ(h.reals["s"], 1.0);
}

TEST(ParticleSwarm, ParameterWithoutASwarmBestFollowsItsOwnBest) {
    ScriptedRand::reset();
    Harness h;
    auto opt = makeSwarm(h, 10, 1);
    h.registInt(*opt, "a", 50, 0, 100);
    h.target = 1.0;
    opt->update();
    h.target = 10.0;  // new swarm best, before "b" exists
    opt->update();
    h.registInt(*opt, "b", 10, 0, 100);
    h.target = 5.0;  // not a new best: "b" still has no swarm best
    opt->update();
    // b: velocity 10 (its registered value) * 0.8 = 8, capped at the limit 5.
    EXPECT_EQ(h.ints["b"], 15);
    std::map<std::string, std::string> best;
    opt->getOptimizedParam(best);
    EXPECT_EQ(best.count("b"), 0u);
    EXPECT_EQ(best.count("a"), 1u);
}

// The spread is the optimizer's own working, not a figure of the run: it
// stays out of the statistics report (the statistic level) and is logged
// at the info level.
TEST(ParticleSwarm, IterationEndLogsTheSpreadOfPersonalBestsAtInfoLevelOnly) {
    for (const uint8_t mask : {sorv::LOG_MASK_STATISTIC, sorv::LOG_MASK_INFO}) {
        SCOPED_TRACE(static_cast<int>(mask));
        ScriptedRand::reset();
        Harness h;
        auto opt = makeSwarm(h, 2, 2);
        h.registInt(*opt, "n", 1, 1, 8);
        FLAGS_v = 16;
        LogCapture cap(mask);
        testing::internal::CaptureStdout();
        h.target = 1.0;
        opt->update();
        h.target = 4.0;  // particle 0; particle 1 (applied now) is not measured yet
        opt->update();
        fflush(stdout);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        FLAGS_v = 0;
        const std::vector<std::string> info{"[sorv][info]m_iIterIdx = 0, stddev * stddev = 4.000000"};
        EXPECT_EQ(cap.lines(), mask == sorv::LOG_MASK_INFO ? info : std::vector<std::string>{});
    }
}

TEST(ParticleSwarm, DegenerateSwarmsApplyNothing) {
    Harness h;
    struct Case {
        int iterations, particles;
        bool ended;
    };
    for (const Case& c : {Case{0, 5, true}, Case{10, 0, false}, Case{10, -3, false}}) {
        auto rec = h.record(1, c.iterations, c.particles);
        sorv::PSOOptimizer<double> opt(rec);
        h.registInt(opt, "n", 3, 1, 8);
        EXPECT_EQ(opt.isTrainingEnd(), c.ended);
        h.applied.clear();
        for (int i = 0; i < 3; ++i) opt.update();
        EXPECT_TRUE(h.applied.empty()) << c.iterations << " " << c.particles;
        EXPECT_EQ(opt.getOptimizedTarget(), "0.000000");
    }
}

}  // namespace
