// Test helper: a stand-in for the pipeline an optimizer tunes. It holds the
// measured target and the values the optimizer's setters applied.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "ParamOptimizerIF.h"

namespace sorv_test {

struct Harness {
    double target = 0.0;
    std::map<std::string, int> ints;
    std::map<std::string, double> reals;
    // Every setter call in order: "name=value".
    std::vector<std::string> applied;

    sorv::OptParam<double> record(int algorithm, int iterations, int population, double c1 = 0.0, double c2 = 0.0,
                                  double c3 = 0.0) {
        sorv::OptParam<double> p;
        p.m_iAlgorithm = algorithm;
        p.m_fnTarget = [this]() -> const double& { return target; };
        p.m_iMaxIter = iterations;
        p.m_iPopSize = population;
        p.m_dCoef1 = c1;
        p.m_dCoef2 = c2;
        p.m_dCoef3 = c3;
        return p;
    }

    std::function<const int&(std::string, const int&)> intSetter() {
        return [this](std::string name, const int& v) -> const int& {
            applied.push_back(name + "=" + std::to_string(v));
            return ints[name] = v;
        };
    }

    std::function<const double&(std::string, const double&)> realSetter() {
        return [this](std::string name, const double& v) -> const double& {
            applied.push_back(name + "=" + std::to_string(v));
            return reals[name] = v;
        };
    }

    void registInt(sorv::ParamOptimizerIF& opt, const std::string& name, int cur, int min, int max) {
        opt.regist<double, int>(name, cur, min, max, intSetter());
    }

    void registReal(sorv::ParamOptimizerIF& opt, const std::string& name, double cur, double min, double max) {
        opt.regist<double, double>(name, cur, min, max, realSetter());
    }
};

// Drives the optimizer as the executor does: update() first, then until
// training ends (at most `limit` calls), with the target that `target` gives
// before each call. Returns the number of calls.
inline int runToEnd(sorv::ParamOptimizerIF& opt, Harness& h, const std::function<double()>& target, int limit) {
    int calls = 0;
    do {
        h.target = target();
        opt.update();
        ++calls;
    } while (!opt.isTrainingEnd() && calls < limit);
    return calls;
}

// One measurement of a tuning run driven as the executor drives it.
struct Pass {
    std::map<std::string, int> ints;  // the values in effect for the pass
    double target = 0.0;
    bool owned = false;  // the update() before it applied a candidate
};

// The executor's tuning loop: update() once, then a pass per candidate;
// after each pass, training that has ended books it with one more update(),
// otherwise update() books it and applies the next candidate, and the run
// ends without a further pass when it applied none. At most `limit` passes.
// `target` gives the target of a pass from the values in effect.
inline std::vector<Pass> tune(sorv::ParamOptimizerIF& opt, Harness& h,
                              const std::function<double(const std::map<std::string, int>&)>& target, int limit) {
    std::vector<Pass> passes;
    size_t before = h.applied.size();
    opt.update();
    for (;;) {
        Pass pass{h.ints, target(h.ints), h.applied.size() > before};
        passes.push_back(pass);
        h.target = pass.target;
        if (opt.isTrainingEnd() || static_cast<int>(passes.size()) >= limit) {
            if (opt.isTrainingEnd() && opt.hasCandidate()) opt.update();
            return passes;
        }
        before = h.applied.size();
        opt.update();
        if (!opt.hasCandidate()) return passes;
    }
}

// Splits captured standard output into lines.
inline std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

}  // namespace sorv_test
