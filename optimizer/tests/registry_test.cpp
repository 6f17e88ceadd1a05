// The factory, registration dispatch, the base update cycle and OptimizedParam.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "OptimizedParam.h"
#include "Optimizer.h"
#include "ParamOptimizerIF.h"
#include "log_capture.h"
#include "opt_harness.h"
#include "scripted_rand.h"

namespace {

using sorv_test::Harness;
using sorv_test::LogCapture;
using sorv_test::ScriptedRand;

// The base search: every proposal is the parameter's minimum.
class BaseOptimizer : public sorv::ParamOptimizer<double> {
public:
    // The algorithm number is only what getAlgorithm reports; the base class picks regist and
    // unregist behaviour from it, so 7 is used below to reach the unknown-algorithm path.
    explicit BaseOptimizer(sorv::OptParam<double>& p, int algorithm = 0)
        : sorv::ParamOptimizer<double>(p), m_algorithm(algorithm) {}
    int getAlgorithm() override { return m_algorithm; }
    // Only counts calls, so a test can see that update ran its search step once per call.
    void update_intern() override { ++booked; }
    int booked = 0;

private:
    int m_algorithm;
};

TEST(OptimizerFactory, RefusesUnknownAlgorithms) {
    struct Case {
        int algorithm;
        std::string message;
    };
    // Algorithm 0 is logged as "empty" rather than as a number, unlike 4 and -1.
    const Case cases[] = {
        {0, "[sorv][error]No support for optimizer by algorithm empty!"},
        {4, "[sorv][error]No support for optimizer by algorithm 4!"},
        {-1, "[sorv][error]No support for optimizer by algorithm -1!"},
    };
    Harness h;
    for (const auto& c : cases) {
        // The capture is scoped to one case, so each case must log exactly its own single line.
        LogCapture cap(sorv::LOG_MASK_ERROR);
        auto rec = h.record(c.algorithm, 10, 5);
        EXPECT_EQ(sorv::ParamOptimizerIF::getParamOptimizer<double>(rec), nullptr) << c.algorithm;
        EXPECT_EQ(cap.lines(), std::vector<std::string>{c.message});
    }
}

TEST(OptimizerFactory, MakesANewOptimizerOfEachAlgorithmOnEveryCall) {
    Harness h;
    for (int algorithm : {1, 2, 3}) {
        auto rec = h.record(algorithm, 2, 3);
        auto a = sorv::ParamOptimizerIF::getParamOptimizer<double>(rec);
        auto b = sorv::ParamOptimizerIF::getParamOptimizer<double>(rec);
        ASSERT_NE(a, nullptr);
        ASSERT_NE(b, nullptr);
        // Two calls on the same record must give two distinct objects, never a shared instance.
        EXPECT_NE(a.get(), b.get());
        EXPECT_EQ(a->getAlgorithm(), algorithm);
        EXPECT_FALSE(a->isTrainingEnd());
    }
}

TEST(OptimizerFactory, RefusesRecordsThatCannotRun) {
    struct Case {
        int iterations;
        int population;
        bool target;
        std::string message;
    };
    // Each case breaks one rule while the others hold, so the single logged line names that rule;
    // the population must lie from 1 to 1000 inclusive.
    const Case cases[] = {
        {10, 5, false, "No target function for optimizer by algorithm %d!"},
        {0, 5, true, "Invalid optimizer iteration count 0!"},
        {-3, 5, true, "Invalid optimizer iteration count -3!"},
        {10, 0, true, "Invalid optimizer population size 0: expected 1 to 1000!"},
        {10, -2, true, "Invalid optimizer population size -2: expected 1 to 1000!"},
        // Would otherwise size the search state before the first pass.
        {10, 2000000000, true, "Invalid optimizer population size 2000000000: expected 1 to 1000!"},
    };
    Harness h;
    for (int algorithm : {1, 2, 3}) {
        for (const auto& c : cases) {
            LogCapture cap(sorv::LOG_MASK_ERROR);
            auto rec = h.record(algorithm, c.iterations, c.population);
            // Removing the target function is the only fault in that case; the counts stay valid.
            if (!c.target) rec.m_fnTarget = nullptr;
            EXPECT_EQ(sorv::ParamOptimizerIF::getParamOptimizer<double>(rec), nullptr);
            std::string want = c.message;
            auto at = want.find("%d");
            // Only the missing-target message names the algorithm; with algorithm 2 it becomes "No
            // target function for optimizer by algorithm 2!".
            if (at != std::string::npos) want.replace(at, 2, std::to_string(algorithm));
            EXPECT_EQ(cap.lines(), std::vector<std::string>{"[sorv][error]" + want}) << algorithm;
        }
    }
}

TEST(OptimizerBase, UpdateReadsTheTargetBooksAndAppliesEveryParameterInNameOrder) {
    Harness h;
    // BaseOptimizer takes the record directly, not through the factory, so zero counts are not
    // refused here.
    auto rec = h.record(0, 0, 0);
    BaseOptimizer opt(rec);
    h.target = 3.5;
    opt.update();  // nothing registered: the target is still read and booked
    EXPECT_EQ(opt.booked, 1);
    // Targets are reported in six-decimal form, so 3.5 reads "3.500000".
    EXPECT_EQ(opt.getCurrentTarget(), "3.500000");
    EXPECT_TRUE(h.applied.empty());

    h.registInt(opt, "b", 7, 2, 9);
    h.registReal(opt, "a", 0.5, 0.25, 1.0);
    h.target = 1.0;
    opt.update();
    // Parameters are applied in name order, not registration order, so "a" comes before "b"; each
    // gets its minimum, 0.25 and 2.
    EXPECT_EQ(h.applied, (std::vector<std::string>{"a=0.250000", "b=2"}));
    std::map<std::string, std::string> cur{{"other", "x"}, {"b", "old"}};
    opt.getCurrentParam(cur);
    // getCurrentParam overwrites the entries of registered names ("b" from "old" to "2") and
    // leaves other keys such as "other" untouched.
    EXPECT_EQ(cur, (std::map<std::string, std::string>{{"other", "x"}, {"a", "0.250000"}, {"b", "2"}}));
    EXPECT_EQ(opt.getOptimizedTarget(), "1.000000");
}

// The rule every algorithm keeps, over many random runs of small swarms and
// populations driven as the executor drives them: every pass measures a
// candidate that an update applied, and the reported best is the best pass
// measured, with the values that pass ran with.
TEST(OptimizerRuns, EveryPassBelongsToACandidateAndTheBestIsTheBestPass) {
    // With batch 1 to 8 and nreq 1 to 4 every value is at least 1000 + 97 - 52 = 1045, so starting
    // the maximum at 0.0 below cannot win; batch 4, nreq 2 gives 1362.
    std::function<double(const std::map<std::string, int>&)> target = [](const std::map<std::string, int>& v) {
        return 1000.0 + 97.0 * v.at("batch") - 13.0 * v.at("nreq");  // distinct for distinct values
    };
    for (int algorithm : {1, 2, 3}) {
        for (int population : {1, 2, 3}) {
            for (int generations : {1, 2}) {
                for (unsigned seed = 1; seed <= 40; ++seed) {
                    SCOPED_TRACE("algorithm " + std::to_string(algorithm) + ", population " +
                                 std::to_string(population) + ", generations " + std::to_string(generations) +
                                 ", seed " + std::to_string(seed));
                    ScriptedRand::reset(seed);
                    Harness h;
                    auto rec = h.record(algorithm, generations, population, 0.8,
                                        algorithm == 1 ? 0.5 : 0.3, 0.5);
                    auto opt = sorv::ParamOptimizerIF::getParamOptimizer<double>(rec);
                    ASSERT_TRUE(opt);
                    h.registInt(*opt, "batch", 4, 1, 8);
                    h.registInt(*opt, "nreq", 2, 1, 4);
                    // Standard output is captured and thrown away around tuning, so any printing
                    // during the run stays out of the test log.
                    testing::internal::CaptureStdout();
                    const std::vector<sorv_test::Pass> passes = sorv_test::tune(*opt, h, target, 1000);
                    testing::internal::GetCapturedStdout();
                    // tune stops at 1000 passes; reaching that cap would mean the run did not end
                    // on its own.
                    ASSERT_LT(passes.size(), 1000u);
                    double most = 0.0;
                    for (size_t i = 0; i < passes.size(); ++i) {
                        EXPECT_TRUE(passes[i].owned) << "pass " << i << " of " << passes.size();
                        most = std::max(most, passes[i].target);
                    }
                    // std::to_string also prints six decimals, so it matches the reported best
                    // target text exactly.
                    EXPECT_EQ(opt->getOptimizedTarget(), std::to_string(most));
                    std::map<std::string, std::string> best;
                    opt->getOptimizedParam(best);
                    ASSERT_EQ(best.size(), 2u);
                    // Since distinct values give distinct targets, recomputing the target from the
                    // reported best values proves they are the values of the best pass.
                    EXPECT_EQ(target({{"batch", std::stoi(best["batch"])}, {"nreq", std::stoi(best["nreq"])}}), most);
                }
            }
        }
    }
}

TEST(OptimizerBase, ReRegistrationReplacesTheParameter) {
    Harness h;
    auto rec = h.record(0, 0, 0);
    BaseOptimizer opt(rec);
    h.registInt(opt, "n", 7, 2, 9);
    opt.update();  // n becomes 2
    std::vector<std::string> second;
    int applied = 0;
    sorv::ParamOptimizerIF& iface = opt;
    // The new registration carries current value 8, bounds 5 and 6 and a new setter; the current
    // value shows 8 at once, and the next update goes through the new setter with the new minimum
    // 5.
    iface.regist<double, int>("n", 8, 5, 6, [&](std::string name, const int& v) -> const int& {
        second.push_back(name);
        return applied = v;
    });
    std::map<std::string, std::string> cur;
    opt.getCurrentParam(cur);
    EXPECT_EQ(cur["n"], "8");
    opt.update();
    // The setter receives the parameter name and is called once per update.
    EXPECT_EQ(second, std::vector<std::string>{"n"});
    EXPECT_EQ(applied, 5);
}

TEST(OptimizerRegistry, ReRegistrationKeepsTheAppliedValueAndTakesNewBoundsAndSetter) {
    for (int algorithm : {1, 2, 3}) {
        Harness h;
        // Runs after two updates, so the value in effect is one the algorithm chose.
        auto rec = h.record(algorithm, 3, 4, 0.8, 0.5, 0.5);
        auto opt = sorv::ParamOptimizerIF::getParamOptimizer<double>(rec);
        h.registInt(*opt, "n", 3, 1, 1000);
        opt->update();
        opt->update();
        std::string inEffect = std::to_string(h.ints["n"]);
        std::vector<int> second;
        // The new current value 2000 lies outside the bounds 1 to 1000, yet the value already
        // applied stays current.
        opt->regist<double, int>("n", 2000, 1, 1000, [&second](std::string, const int& v) -> const int& {
            second.push_back(v);
            return second.back();
        });
        std::map<std::string, std::string> cur;
        opt->getCurrentParam(cur);
        EXPECT_EQ(cur["n"], inEffect) << algorithm;
        opt->update();
        // The next update calls only the new setter, once.
        EXPECT_EQ(second.size(), 1u) << algorithm;
    }
}

TEST(OptimizerBase, SetterDecidesTheValueInEffect) {
    Harness h;
    auto rec = h.record(0, 0, 0);
    BaseOptimizer opt(rec);
    const int clamped = 4;
    sorv::ParamOptimizerIF& iface = opt;
    // The setter ignores the proposed minimum 1 and returns 4, and that return is what becomes
    // current.
    iface.regist<double, int>("n", 7, 1, 9, [&](std::string, const int&) -> const int& { return clamped; });
    opt.update();
    std::map<std::string, std::string> cur;
    opt.getCurrentParam(cur);
    EXPECT_EQ(cur["n"], "4");
}

TEST(OptimizerBase, UnregistRemovesOnlyAKnownName) {
    Harness h;
    auto rec = h.record(0, 0, 0);
    BaseOptimizer opt(rec);
    h.registInt(opt, "a", 1, 1, 2);
    h.registInt(opt, "b", 1, 1, 2);
    sorv::ParamOptimizerIF& iface = opt;
    // An unknown name changes nothing; both registrations remain.
    iface.unregist<double>("missing");
    std::map<std::string, std::string> cur;
    opt.getCurrentParam(cur);
    EXPECT_EQ(cur.size(), 2u);
    iface.unregist<double>("a");
    cur.clear();
    opt.getCurrentParam(cur);
    EXPECT_EQ(cur, (std::map<std::string, std::string>{{"b", "1"}}));
}

TEST(OptimizerBase, UnknownAlgorithmNumberRegistersNothing) {
    Harness h;
    auto rec = h.record(0, 0, 0);
    BaseOptimizer opt(rec, 7);
    LogCapture cap(sorv::LOG_MASK_ERROR);
    h.registInt(opt, "a", 1, 1, 2);
    static_cast<sorv::ParamOptimizerIF&>(opt).unregist<double>("a");
    // Both calls log and neither touches the registry, so nothing is current afterwards.
    EXPECT_EQ(cap.lines(), (std::vector<std::string>{"[sorv][error]No support for optimizer regist by algorithm 7!",
                                                     "[sorv][error]No support for optimizer unregist by algorithm 7!"}));
    std::map<std::string, std::string> cur;
    opt.getCurrentParam(cur);
    EXPECT_TRUE(cur.empty());
}

TEST(OptimizerRegistry, ANameKeepsTheValueTypeItWasRegisteredWith) {
    Harness h;
    for (int algorithm : {1, 2, 3}) {
        auto rec = h.record(algorithm, 3, 4);
        auto opt = sorv::ParamOptimizerIF::getParamOptimizer<double>(rec);
        h.registInt(*opt, "n", 3, 1, 8);
        LogCapture cap(sorv::LOG_MASK_ERROR);
        // The second registration is refused with an error, and the int value 3 stays current.
        h.registReal(*opt, "n", 0.5, 0.0, 1.0);
        EXPECT_EQ(cap.lines(),
                  std::vector<std::string>{"[sorv][error]Optimizer parameter n is already registered with another type!"});
        std::map<std::string, std::string> cur;
        opt->getCurrentParam(cur);
        EXPECT_EQ(cur["n"], "3");
        // Unregistered, the name still has search state of the old type.
        opt->unregist<double>("n");
        h.registReal(*opt, "n", 0.5, 0.0, 1.0);
        cur.clear();
        opt->getCurrentParam(cur);
        EXPECT_TRUE(cur.empty());
    }
}

TEST(OptimizedParam, GenerateRandomSpansTheBoundsFromTheMinimum) {
    struct Case {
        int draw;
        int want;
    };
    // The expected values follow min + draw / kMax * span, truncated: kMax/3 gives 1 + just under
    // 1 = 1, kMax/3 + 1 reaches 2, kMax - 1 gives 3.99… = 3 and kMax gives exactly 4.
    const Case cases[] = {{0, 1}, {ScriptedRand::kMax / 3, 1}, {ScriptedRand::kMax / 3 + 1, 2},
                          {ScriptedRand::kMax - 1, 3}, {ScriptedRand::kMax, 4}};
    // The constructor takes name, current, maximum, then minimum; here the span is 4 - 1 = 3.
    sorv::OptimizedParam<int> p("n", 0, 4, 1, nullptr, nullptr);
    for (const auto& c : cases) {
        ScriptedRand::reset();
        ScriptedRand::push({c.draw});
        p.generate_random();
        EXPECT_EQ(*static_cast<int*>(p.cur()), c.want) << c.draw;
    }
}

TEST(OptimizedParam, ValueTypesConvertAndPrintInTheirOwnForm) {
    ScriptedRand::reset();
    // One draw for each of the four generate_random calls below, each just under a half: kMax/2 /
    // kMax = 0.49999999977.
    ScriptedRand::push({ScriptedRand::kMax / 2, ScriptedRand::kMax / 2, ScriptedRand::kMax / 2, ScriptedRand::kMax / 2});
    sorv::OptimizedParam<short> s("s", 0, 30000, -30000, nullptr, nullptr);  // span 60000 taken in int
    s.generate_random();
    EXPECT_EQ(s.to_string(), "0");  // -0.0000139... truncated toward zero
    sorv::OptimizedParam<long> l("l", 0, 10000000000L, 0, nullptr, nullptr);
    l.generate_random();
    // 10000000000 × 0.49999999977 = 4999999997.67, truncated to 4999999997.
    EXPECT_EQ(l.to_string(), "4999999997");
    sorv::OptimizedParam<float> f("f", 0, 1.0f, 0.0f, nullptr, nullptr);
    f.generate_random();
    // 0.49999999977 prints at six decimals as 0.500000.
    EXPECT_EQ(f.to_string(), "0.500000");
    sorv::OptimizedParam<double> d("d", 0, -1.0, 1.0, nullptr, nullptr);  // bounds reversed: used as given
    d.generate_random();
    // 1 + 0.49999999977 × (-1 - 1) is about 0.0000000005, printed as 0.000000.
    EXPECT_EQ(d.to_string(), "0.000000");
}

TEST(OptimizedParam, CloneIsIndependentAndKeepsTheBinding) {
    int optimized = 0;
    sorv::OptimizedParam<int>::Optimize opt = [&optimized](std::string, const int& lo, const int&) -> const int& {
        ++optimized;
        return lo;
    };
    sorv::OptimizedParam<int> p("n", 5, 9, 2, nullptr, opt);
    // The clone copies the current value, so writing 7 into the original does not reach it.
    auto c = p.clone();
    *static_cast<int*>(p.cur()) = 7;
    EXPECT_EQ(c->to_string(), "5");
    EXPECT_EQ(c->getName(), "n");
    EXPECT_EQ(*static_cast<int*>(c->max()), 9);
    EXPECT_EQ(*static_cast<int*>(c->min()), 2);
    // The clone keeps the same optimize function, which returns the low bound 2 and is called
    // once.
    c->update();
    EXPECT_EQ(optimized, 1);
    EXPECT_EQ(c->to_string(), "2");
}

TEST(OptimizedParam, UpdateWithoutOptimizeFunctionThrows) {
    sorv::OptimizedParam<int> p("n", 5, 9, 2, nullptr, nullptr);
    // With no optimize function, update calls an empty std::function, which throws
    // std::bad_function_call.
    EXPECT_THROW(p.update(), std::bad_function_call);
}

}  // namespace
