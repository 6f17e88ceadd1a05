// The command-line reader's word walk: positions, failures, "-f" files, the
// hook, the completion steps and reloading.
#include <gtest/gtest.h>

#include "ParamOptimizerIF.h"
#include "cmd_test_util.h"
#include "log_capture.h"

namespace {

using sorv::CmdParser;
using Words = std::vector<std::string>;
using Strings = std::vector<std::string>;
using Ints = std::vector<int>;

const char kUsageStart[] = "\nsorv_launcher [OPTION]\nOptions:\n";

TEST(CmdLoad, WordPositionsAndUnrecognisedWords) {
    struct Case {
        Words words;
        bool ok;
        bool usage;
        int density;  // after the load
    } cases[] = {
        {{}, true, false, 1},
        // A word list carries no program name: the first word counts like
        // any other (a misspelt option, a file given without "-f"). A word
        // refused is named in the log, without the usage (only -h prints
        // it), so that the reason stays beside the lines that end the run.
        {{"./sorv_launcher", "-density", "4"}, false, false, 1},
        {{"pipeline.cfg"}, false, false, 1},
        {{"-desnity", "4"}, false, false, 1},
        {{"-density", "4", ""}, false, false, 4},  // trailing blank of a "Cmd" value
        {{"-density", "4", "-h", "-density", "5"}, false, true, 4},
        {{"-h"}, false, true, 1},
        {{"-density", "3", "-r"}, false, false, 3},  // "-r" needs a word after it
        {{"-density", "3", "-pso", "1", "2"}, false, false, 3},
        {{"-density", "3", "-vpp-format", "1"}, false, false, 3},
        {{"-density", "3", "-Density", "5"}, false, false, 3},
        {{"-density"}, false, false, 1},
        {{"-f"}, false, false, 1},
        {{"-density=4"}, false, false, 1},
        // Nothing to add to: a stray output option is unrecognised.
        {{"-density", "2", "-decout", "1", "2", "3"}, false, false, 2},
        {{"-density", "2", "-vppout", "1", "2", "3", "4", "5"}, false, false, 2},
    };
    for (const Case& c : cases) {
        std::string trace;
        for (const auto& w : c.words) trace += "[" + w + "]";
        SCOPED_TRACE(trace);
        auto cmd = cmdtest::makeCmd(c.words);
        auto r = cmdtest::loadCaptured(*cmd);
        EXPECT_EQ(r.ok, c.ok);
        if (c.usage) {
            EXPECT_EQ(r.out.rfind(kUsageStart, 0), 0u) << r.out.substr(0, 80);
        } else {
            EXPECT_EQ(r.out, "");
        }
        EXPECT_EQ(cmd->m_iDensity, c.density);
    }
}

TEST(CmdLoad, StrayOutputOptionsStoreNothing) {
    auto cmd = cmdtest::makeCmd({"-decout", "1", "2", "3", "-vppout", "1", "2", "3", "4", "5"});
    // Nothing to add to at position 0: the stray "-decout" is refused.
    EXPECT_FALSE(cmdtest::loadCaptured(*cmd).ok);
    EXPECT_TRUE(cmd->m_vvDecOutput.empty());
    EXPECT_TRUE(cmd->m_vvVppCropX.empty());
}

TEST(CmdLoad, ArgvConstructorKeepsTheProgramName) {
    const char* argv[] = {"/usr/bin/sorv_launcher", "-density", "4"};
    CmdParser cmd(argv, 3);
    sorv_test::LogCapture log(sorv::LOG_MASK_ALL);
    EXPECT_TRUE(cmdtest::loadCaptured(cmd).ok);
    EXPECT_EQ(cmd.m_iDensity, 4);
    // Every word read as an option is logged; values are not.
    EXPECT_EQ(log.lines(), (Strings{"[sorv][info]ARGS[0] = /usr/bin/sorv_launcher",
                                    "[sorv][info]ARGS[1] = -density"}));

    CmdParser none(argv, 0);
    EXPECT_TRUE(cmdtest::loadCaptured(none).ok);
    EXPECT_EQ(none.m_iDensity, 1);
}

TEST(CmdLoad, ModelAndWeightCountsMustMatchAfterCompletion) {
    sorv_test::LogCapture log(sorv::LOG_MASK_ERROR);
    auto cmd = cmdtest::makeCmd({"-m", "a.xml", "-decode", "a.mp4"});
    auto r = cmdtest::loadCaptured(*cmd);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(log.lines(), Strings{"[sorv][error]Model and Weight count are different!"});
    // The completion steps ran before the check.
    EXPECT_EQ(cmd->m_vInferCpuScaleScore.size(), 1u);
    EXPECT_EQ(cmd->m_iDecDeviceMask, 2);
}

class CmdFiles : public ::testing::Test {
protected:
    cmdtest::TempFiles files_;
};

TEST_F(CmdFiles, FileIsReadWhereItStandsAndHookRunsPerFile) {
    std::string a = files_.write("a.cfg",
                                 "[System]\r\n"
                                 "density=5\r\n"
                                 "[Inference]\r\n"
                                 "model=a.xml\r\n"
                                 "weight=a.bin\r\n"
                                 "batch=2\r\n");
    std::string b = files_.write("b.cfg",
                                 "[Inference]\n"
                                 "model=b.xml\n"
                                 "weight=b.bin\n"
                                 "batch=8\n"
                                 "[Decode]\n"
                                 "url=b.mp4\n");
    int hooks = 0;
    auto cmd = cmdtest::makeCmd({"-density", "3", "-ib", "1", "-f", a, "-t", "9", "-f", b, "-ib", "16"});
    auto r = cmdtest::loadCaptured(*cmd, [&hooks] { ++hooks; });
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(hooks, 2);
    EXPECT_EQ(cmd->m_iDensity, 5);  // the file came after the option
    EXPECT_EQ(cmd->m_iTime, 9);
    EXPECT_EQ(cmd->m_vInferModel, (Strings{"a.xml", "b.xml"}));
    EXPECT_EQ(cmd->m_vInferBatch, (Ints{1, 2, 8, 16}));
    EXPECT_EQ(cmd->m_vvDecOutput.size(), 1u);
    // Completion steps after the last word.
    EXPECT_EQ(cmd->m_vInferGpuScaleScore.size(), 2u);
    EXPECT_EQ(cmd->m_iDecDeviceMask, 2);

    // A second pass after reset reads the words and files again, the same way.
    cmd->reset();
    r = cmdtest::loadCaptured(*cmd, nullptr);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(hooks, 2);
    EXPECT_EQ(cmd->m_iDensity, 5);
    EXPECT_EQ(cmd->m_vInferModel, (Strings{"a.xml", "b.xml"}));
    EXPECT_EQ(cmd->m_vInferBatch, (Ints{1, 2, 8, 16}));
    EXPECT_EQ(cmd->m_vInferGpuScaleScore.size(), 2u);
    EXPECT_EQ(cmd->m_vvDecOutput.size(), 1u);
}

TEST_F(CmdFiles, FileFailuresEndTheLoad) {
    std::string noWeight = files_.write("noweight.cfg", "[Inference]\nmodel=a.xml\n");
    std::string invalid = files_.write("invalid.cfg",
                                       "[Decode]\n"
                                       "url=a.mp4\n"
                                       "[Inference]\n"
                                       "batch=-1\n");
    std::string missing = files_.path("missing.cfg");
    struct Case {
        Words words;
        Strings errors;
        int hooks;
    } cases[] = {
        {{"-f", noWeight}, {"[sorv][error]Model and Weight count are different!"}, 1},
        {{"-f", invalid, "-density", "2"},
         {"[sorv][error]Invalid Inference batch! Line 4 of " + invalid +
          ", \"batch=-1\": [Inference] batch takes an integer of at least 1"},
         0},
        {{"-f", missing, "-density", "2"},
         {"[sorv][error]Failed to open config file!", "[sorv][error]config file: " + missing},
         0},
        // Two blanks between "-f" and the path make the empty word the path.
        {{"-f", "", noWeight}, {"[sorv][error]Failed to open config file!", "[sorv][error]config file: "}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.words[1]);
        sorv_test::LogCapture log(sorv::LOG_MASK_ERROR);
        int hooks = 0;
        auto cmd = cmdtest::makeCmd(c.words);
        auto r = cmdtest::loadCaptured(*cmd, [&hooks] { ++hooks; });
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(log.lines(), c.errors);
        EXPECT_EQ(hooks, c.hooks);
        EXPECT_EQ(cmd->m_iDensity, 1);
    }
    // A failed file stops before the completion steps: the decode url read
    // before the error stays, but no default decode device is set.
    auto cmd = cmdtest::makeCmd({"-f", invalid});
    EXPECT_FALSE(cmdtest::loadCaptured(*cmd).ok);
    EXPECT_EQ(cmd->m_vDecUrl, Strings{"a.mp4"});
    EXPECT_EQ(cmd->m_iDecDeviceMask, 0);
}

// The stage graph is judged once the words are read: a file's graph may
// name stages that the options after it add, and an option's graph is
// named as the option gave it.
TEST_F(CmdFiles, StageGraphIsJudgedWithTheWordsAfterTheFiles) {
    const std::string graph = files_.write("graph.cfg", "[System]\npipeline=true\ngraph=2(1)\n[Generic]\ntag=2\n");
    const std::string named = "[sorv][error]Invalid System graph! Line 3 of " + graph + ", \"graph=2(1)\": ";
    struct Case {
        Words words;
        Strings errors;
    } cases[] = {
        {{"-f", graph, "-demux", "a.mp4", "-dmt", "1"}, {}},
        {{"-f", graph}, {named + "it names stage 1, which no section has (the sections' tags: 2)"}},
        {{"-f", graph, "-demux", "a.mp4", "-dmt", "1", "-graph", "2"},
         {"[sorv][error]Invalid System graph! The stage graph \"2\": the [Demux] section with tag 1 is not in it"}},
        {{"-pipeline", "-graph", "2(9)", "-gt", "2"},
         {"[sorv][error]Invalid System graph! The stage graph \"2(9)\": it names stage 9, which no section has (the "
          "sections' tags: 2)"}},
        // The command line checks no value: a tag the graph cannot name is
        // found here.
        {{"-pipeline", "-graph", "2", "-gt", "2", "-gt", "300"},
         {"[sorv][error]Invalid System graph! The stage graph \"2\": the [Generic] section with tag 300 cannot be in "
          "it: stage tags are 0 to 255"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.words.back());
        sorv_test::LogCapture log(sorv::LOG_MASK_ERROR);
        auto cmd = cmdtest::makeCmd(c.words);
        EXPECT_EQ(cmdtest::loadCaptured(*cmd).ok, c.errors.empty());
        EXPECT_EQ(log.lines(), c.errors);
    }
}

// The hook given to load runs at the end of each "-f" file, before that
// file's train_ parameters are registered: an optimizer the hook attaches
// receives them, and after reset the next pass reaches the same optimizer.
TEST_F(CmdFiles, TrainParametersOfFilesReachTheHooksOptimizer) {
    std::string cfg = files_.write("train.cfg",
                                   "[Inference]\n"
                                   "model=a.xml\n"
                                   "weight=a.bin\n"
                                   "batch=2\n"
                                   "train_batch=1:8\n"
                                   // The option's batch is the first model's, the file's the second's.
                                   "model=b.xml\n"
                                   "weight=b.bin\n");
    double target = 0.0;
    sorv::OptParam<double> param;
    param.m_iAlgorithm = 1;
    param.m_fnTarget = [&target]() -> const double& { return target; };
    param.m_iMaxIter = 2;
    param.m_iPopSize = 2;
    param.m_dCoef1 = 0.8;
    param.m_dCoef2 = 0.5;
    param.m_dCoef3 = 0.5;
    std::shared_ptr<sorv::ParamOptimizerIF> optimizer = sorv::ParamOptimizerIF::getParamOptimizer(param);
    ASSERT_TRUE(optimizer);

    auto cmd = cmdtest::makeCmd({"-ib", "4", "-f", cfg});
    sorv::CmdParser* store = cmd.get();
    ASSERT_TRUE(cmdtest::loadCaptured(*cmd, [store, optimizer] { store->m_wpOptimizer = optimizer; }).ok);
    std::map<std::string, std::string> current;
    optimizer->getCurrentParam(current);
    // Line 5 of the file; the batch list held the option's element and the file's.
    ASSERT_EQ(current.size(), 1u);
    EXPECT_EQ(current.begin()->first, "Inference-batch-5-2");

    cmd->reset();
    ASSERT_TRUE(cmdtest::loadCaptured(*cmd).ok);
    current.clear();
    optimizer->getCurrentParam(current);
    ASSERT_EQ(current.size(), 1u);
    EXPECT_EQ(current.begin()->first, "Inference-batch-5-2");

    // Without "-f" nothing is registered, even with a hook.
    std::shared_ptr<sorv::ParamOptimizerIF> other = sorv::ParamOptimizerIF::getParamOptimizer(param);
    auto plain = cmdtest::makeCmd({"-ib", "4", "-m", "a.xml", "-w", "a.bin"});
    sorv::CmdParser* plainStore = plain.get();
    bool hooked = false;
    ASSERT_TRUE(cmdtest::loadCaptured(*plain, [&hooked, plainStore, other] {
                    hooked = true;
                    plainStore->m_wpOptimizer = other;
                }).ok);
    EXPECT_FALSE(hooked);
    current.clear();
    other->getCurrentParam(current);
    EXPECT_TRUE(current.empty());
}

TEST(CmdLoad, ResetAndReloadGiveTheSameStore) {
    Words words = {"-dMULTI", "CPU,HDDL", "-m", "a.xml", "-w", "a.bin", "-decode", "a.mp4", "-decout", "1", "2",
                   "3", "-vpp", "1", "1", "0", "0", "-vppout", "1", "2", "3", "4", "0", "-gnetwork", "-it", "4"};
    auto cmd = cmdtest::makeCmd(words);
    ASSERT_TRUE(cmdtest::loadCaptured(*cmd).ok);
    sorv::ParserStore first = *cmd;
    cmd->reset();
    ASSERT_TRUE(cmdtest::loadCaptured(*cmd).ok);
    const sorv::ParserStore& second = *cmd;
    EXPECT_EQ(second.m_vMultiDevice, first.m_vMultiDevice);
    EXPECT_EQ(second.m_mMultiDeviceCfg, first.m_mMultiDeviceCfg);
    EXPECT_EQ(second.m_vMultiDeviceCfgPerModel, first.m_vMultiDeviceCfgPerModel);
    EXPECT_EQ(second.m_vInferCpuScaleScore, first.m_vInferCpuScaleScore);
    EXPECT_EQ(second.m_vInferVpuWeight, first.m_vInferVpuWeight);
    EXPECT_EQ(second.m_vvDecOutput.size(), first.m_vvDecOutput.size());
    EXPECT_EQ(second.m_vvVppCropW, first.m_vvVppCropW);
    EXPECT_EQ(second.m_vVppSfcScaleScore, first.m_vVppSfcScaleScore);
    EXPECT_EQ(second.m_vGenericOutputNetworkInfo, first.m_vGenericOutputNetworkInfo);
    EXPECT_EQ(second.m_vInferTag, first.m_vInferTag);
    EXPECT_EQ(second.m_iInferDeviceMask, first.m_iInferDeviceMask);
    EXPECT_EQ(second.m_iMultiDeviceMask, first.m_iMultiDeviceMask);
    EXPECT_EQ(second.m_iDecDeviceMask, first.m_iDecDeviceMask);
    EXPECT_EQ(second.m_iVppDeviceMask, first.m_iVppDeviceMask);
}

}  // namespace
