// Parser::getParser: the reader each "Type" builds, its messages, and the
// split of a "Cmd" value into words at every single blank.
#include <gtest/gtest.h>

#include <map>

#include "CmdParser.h"
#include "ConfigParser.h"
#include "OptimizerConfigParser.h"
#include "cmd_test_util.h"
#include "log_capture.h"

namespace {

using Map = std::map<std::string, std::string>;
using Strings = std::vector<std::string>;

// Each map here makes getParser return null and log exactly one error line. A missing "Type" is
// named first. A known type whose own key is absent names that key, even when another type's key
// is present. The type is matched case-sensitively, so "cmd" is unsupported.
TEST(ParserFactory, RefusedMaps) {
    struct Case {
        Map config;
        const char* error;
    } cases[] = {
        {{}, "Parser need key 'Type'"},
        {{{"Cmd", "-density 2"}}, "Parser need key 'Type'"},
        {{{"Type", "cmd"}, {"Cmd", "-density 2"}}, "Unsupported parser type: cmd"},
        {{{"Type", ""}}, "Unsupported parser type: "},
        {{{"Type", "Cmd"}, {"ConfigFile", "a.cfg"}}, "Parser need key 'Cmd'"},
        {{{"Type", "ConfigFile"}}, "Parser need key 'ConfigFile'"},
        {{{"Type", "OptimizerConfigFile"}}, "Parser need key 'OptimizerConfigFile'"},
        {{{"Type", "ConfigString"}, {"Cmd", "x"}}, "Parser need key 'ConfigString'"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.error);
        // Made inside the loop, the capture holds only the current case's lines, so one case's
        // message cannot satisfy another case.
        sorv_test::LogCapture log(sorv::LOG_MASK_ERROR);
        EXPECT_EQ(sorv::Parser::getParser(c.config), nullptr);
        EXPECT_EQ(log.lines(), Strings{std::string("[sorv][error]") + c.error});
    }
}

// getParser only builds the reader: its fields keep their defaults (density 1) until load reads
// the source, so a missing file fails at load, not when the reader is made.
TEST(ParserFactory, BuildsTheNamedReaderWithoutLoadingIt) {
    cmdtest::TempFiles files;
    std::string cfg = files.write("p.cfg", "[System]\ndensity=6\n");
    std::string opt = files.write("o.cfg", "[System]\noptimizer=GA\n");

    // The value is cut at single blanks into "-f", the path, "-t" and "7", so the temporary path
    // must hold no blank.
    Map cmdMap{{"Type", "Cmd"}, {"Cmd", "-f " + cfg + " -t 7"}};
    auto cmd = sorv::Parser::getParser(cmdMap);
    ASSERT_TRUE(std::dynamic_pointer_cast<sorv::CmdParser>(cmd));
    EXPECT_EQ(cmd->m_iDensity, 1);
    ASSERT_TRUE(cmdtest::loadCaptured(*cmd).ok);
    EXPECT_EQ(cmd->m_iDensity, 6);
    EXPECT_EQ(cmd->m_iTime, 7);

    Map fileMap{{"Type", "ConfigFile"}, {"ConfigFile", cfg}};
    auto file = sorv::Parser::getParser(fileMap);
    ASSERT_TRUE(std::dynamic_pointer_cast<sorv::ConfigParser>(file));
    EXPECT_FALSE(std::dynamic_pointer_cast<sorv::CmdParser>(file));
    ASSERT_TRUE(file->load(nullptr));
    EXPECT_EQ(file->m_iDensity, 6);

    // For ConfigString the value is the configuration text itself, not a path to one.
    Map textMap{{"Type", "ConfigString"}, {"ConfigString", "[System]\ndensity=8\n"}};
    auto text = sorv::Parser::getParser(textMap);
    ASSERT_TRUE(std::dynamic_pointer_cast<sorv::ConfigParser>(text));
    ASSERT_TRUE(text->load(nullptr));
    EXPECT_EQ(text->m_iDensity, 8);

    Map optMap{{"Type", "OptimizerConfigFile"}, {"OptimizerConfigFile", opt}};
    auto optimizer = sorv::Parser::getParser(optMap);
    ASSERT_TRUE(std::dynamic_pointer_cast<sorv::OptimizerConfigParser>(optimizer));
    ASSERT_TRUE(optimizer->load(nullptr));
    EXPECT_EQ(optimizer->m_strOptimizerName, "GA");

    // A file that does not exist still gives a reader; its load reports it.
    Map missingMap{{"Type", "ConfigFile"}, {"ConfigFile", files.path("missing.cfg")}};
    auto missing = sorv::Parser::getParser(missingMap);
    ASSERT_TRUE(missing);
    // The capture takes the open error that this load is expected to log; that error is not
    // compared here.
    sorv_test::LogCapture log(sorv::LOG_MASK_ERROR);
    EXPECT_FALSE(missing->load(nullptr));
    EXPECT_EQ(missing->m_iDensity, 1);
}

// The words are visible in the reader's "ARGS" lines: every word read as an
// option is logged with its position.
TEST(ParserFactory, CmdValueIsCutAtEverySingleBlank) {
    // Each case pairs a "Cmd" value with the load result and the info lines it gives. Words are
    // cut only at single blanks. A leading, trailing or double blank makes an empty word, which
    // fails the load once it is logged. A tab cuts nothing, so "-pts\t-osrc" is one word and is
    // refused. In "-t 5 -density 4" only the option words at positions 0 and 2 are logged, not
    // their values.
    struct Case {
        const char* cmd;
        bool ok;
        Strings args;
    } cases[] = {
        // An empty word is refused wherever it stands.
        {"", false, {"ARGS[0] = "}},
        {"-pts", true, {"ARGS[0] = -pts"}},
        {" -pts", false, {"ARGS[0] = "}},
        {"-pts ", false, {"ARGS[0] = -pts", "ARGS[1] = "}},
        {"-pts  -osrc", false, {"ARGS[0] = -pts", "ARGS[1] = "}},
        {"-pts\t-osrc", false, {"ARGS[0] = -pts\t-osrc"}},
        {"-t 5 -density 4", true, {"ARGS[0] = -t", "ARGS[2] = -density"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cmd);
        Map config{{"Type", "Cmd"}, {"Cmd", c.cmd}};
        auto parser = sorv::Parser::getParser(config);
        ASSERT_TRUE(parser);
        // Started after getParser, so only the lines that load logs are compared.
        sorv_test::LogCapture log(sorv::LOG_MASK_INFO);
        EXPECT_EQ(cmdtest::loadCaptured(*parser).ok, c.ok);
        Strings expected;
        for (const auto& a : c.args) expected.push_back("[sorv][info]" + a);
        EXPECT_EQ(log.lines(), expected);
    }
}

}  // namespace
