// Helpers for the configuration reader tests: load a text with the log
// captured, and run a table of texts with their expected outcome.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "ConfigParser.h"
#include "ParamOptimizerIF.h"
#include "log_capture.h"

namespace cfgtest {

// One configuration text and what loading it must give.
struct Case {
    std::string text;
    bool ok;
    // Exact last log line (prefix included, trailing newline stripped), or
    // empty when nothing may be logged. A refusal of a key line matches
    // when it begins with its key's message, followed by where the line
    // stands and what the key takes (config_refusal_test checks those).
    std::string log;
    std::function<void(const sorv::Parser&)> check = nullptr;
};

inline std::string err(const std::string& msg) { return "[sorv][error]" + msg; }

inline void runCases(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        SCOPED_TRACE("text: " + c.text);
        sorv::ConfigParser parser{std::string(c.text)};
        sorv_test::LogCapture capture(sorv::LOG_MASK_ERROR);
        bool hooked = false;
        EXPECT_EQ(parser.load([&] { hooked = true; }), c.ok);
        EXPECT_EQ(hooked, c.ok);  // the hook runs only after a complete text
        const auto lines = capture.lines();
        if (c.log.empty()) {
            EXPECT_TRUE(lines.empty()) << capture.text();
        } else {
            const std::string last = lines.empty() ? std::string() : lines.back();
            const bool keyRefusal = last.compare(0, c.log.size() + 6, c.log + " Line ") == 0;
            EXPECT_TRUE(last == c.log || keyRefusal) << "expected " << c.log << "\n" << capture.text();
        }
        if (c.check) c.check(parser);
    }
}

// A particle-swarm optimizer reading its target from `target`.
inline std::shared_ptr<sorv::ParamOptimizerIF> makeOptimizer(const double& target) {
    sorv::OptParam<double> param;
    param.m_iAlgorithm = 1;
    param.m_fnTarget = [&target]() -> const double& { return target; };
    param.m_iMaxIter = 10;
    param.m_iPopSize = 3;
    param.m_dCoef1 = 0.8;
    param.m_dCoef2 = 0.5;
    param.m_dCoef3 = 0.5;
    return sorv::ParamOptimizerIF::getParamOptimizer<double>(param);
}

template <typename T>
using V = std::vector<T>;

}  // namespace cfgtest
