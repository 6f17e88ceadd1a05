// Option families of the command-line reader: each option fills the store
// entry its configuration key fills, from the words after it, unchecked.
#include <gtest/gtest.h>

#include <functional>

#include "cmd_test_util.h"

namespace {

using sorv::CmdParser;
using sorv::Parser;
using Words = std::vector<std::string>;
using Strings = std::vector<std::string>;
using Ints = std::vector<int>;
using Reals = std::vector<double>;

// One table row: the words handed to the reader and a check run on the loaded reader, seen through
// its Parser base so the check can read any stored field.
struct OptionCase {
    Words words;
    std::function<void(const Parser&)> check;
};

// Brackets every word so blanks and empty words show in the trace: {"-t", " 12abc"} gives "[-t][
// 12abc]".
std::string join(const Words& w) {
    std::string s;
    for (const auto& x : w) s += "[" + x + "]";
    return s;
}

// Each row gets a fresh reader, so no value carries over between rows; a successful load prints
// nothing, because printed output would be the usage text, and the row's check runs even when
// these expectations fail.
void runCases(const std::vector<OptionCase>& cases) {
    for (const OptionCase& c : cases) {
        SCOPED_TRACE(join(c.words));
        auto cmd = cmdtest::makeCmd(c.words);
        auto r = cmdtest::loadCaptured(*cmd);
        EXPECT_TRUE(r.ok);
        EXPECT_EQ(r.out, "");
        c.check(*cmd);
    }
}

// Options that take no words set flags, device masks or fixed map texts.
TEST(CmdOptions, OptionsWithoutValue) {
    runCases({
        // Graph mode needs a graph that joins the stages (one demux stage).
        {{"-pipeline", "-pts", "-osrc", "-demux", "a.mp4", "-dmt", "1", "-graph", "1"},
         [](const Parser& p) {
             // Without -unbindVPU the unbind flag stays false, even with a full graph-mode line.
             EXPECT_TRUE(p.m_bPipeline);
             EXPECT_TRUE(p.m_bOutputPts);
             EXPECT_TRUE(p.m_bOutputSourceUrl);
             EXPECT_FALSE(p.m_bUnbindVpu);
         }},
        {{"-unbindVPU"},
         [](const Parser& p) {
             // One -unbindVPU sets the flag and also writes "NO" into the VPU map's bind entry.
             EXPECT_TRUE(p.m_bUnbindVpu);
             EXPECT_EQ(p.m_mVpuDeviceCfg.at("VPU_BIND_DEVICE"), "NO");
         }},
        {{"-gnetwork", "-gnetwork"}, [](const Parser& p) { EXPECT_EQ(p.m_vGenericOutputNetworkInfo.size(), 2u); }},
        {{"-dCPU", "-dVPU", "-dCPU"},
         [](const Parser& p) {
             // Masks are bits (CPU 1, GPU 2, VPU 4 here): -dCPU -dVPU -dCPU gives 1|4|1 = 5, not a
             // sum of 6, and inference options leave the decode mask at 0.
             EXPECT_EQ(p.m_iInferDeviceMask, 5);
             EXPECT_EQ(p.m_iDecDeviceMask, 0);
         }},
        {{"-dGPU", "-dDecCPU", "-dEncGPU", "-dEncCPU", "-dVppCPU"},
         [](const Parser& p) {
             // -dGPU alone gives inference mask 2; encode takes both GPU and CPU, 2|1 = 3, while
             // decode and VPP get only CPU's bit 1.
             EXPECT_EQ(p.m_iInferDeviceMask, 2);
             EXPECT_EQ(p.m_iDecDeviceMask, 1);
             EXPECT_EQ(p.m_iEncDeviceMask, 3);
             EXPECT_EQ(p.m_iVppDeviceMask, 1);
         }},
        {{"-dDecGPU", "-dVppGPU"},
         [](const Parser& p) {
             // The decode and VPP GPU options each set bit 2 in their own mask.
             EXPECT_EQ(p.m_iDecDeviceMask, 2);
             EXPECT_EQ(p.m_iVppDeviceMask, 2);
         }},
        {{"-r", "-density", "24"},
         [](const Parser& p) {
             // -r takes no word, so "-density" after it is still read as an option and 24 as its
             // value.
             EXPECT_TRUE(p.m_bPsoRuntime);
             EXPECT_EQ(p.m_iDensity, 24);
         }},
    });
}

// Integer words are read with no range check; a single-valued option keeps its last value, and a
// list option appends one entry per occurrence.
TEST(CmdOptions, IntegerOptionsAreReadButNotChecked) {
    runCases({
        {{"-t", "50", "-s", "-7", "-thread", "3", "-nreq", "4", "-log", "31", "-density", "24", "-bs", "9"},
         [](const Parser& p) {
             // Each value lands as written, the negative -7 included.
             EXPECT_EQ(p.m_iTime, 50);
             EXPECT_EQ(p.m_iStatRatio, -7);
             EXPECT_EQ(p.m_iThread, 3);
             EXPECT_EQ(p.m_iNReq, 4);
             EXPECT_EQ(p.m_iLog, 31);
             EXPECT_EQ(p.m_iDensity, 24);
             EXPECT_EQ(p.m_iBufferSharing, 9);
         }},
        // A single entry keeps the last value; a value is read as strtol does.
        {{"-t", "1", "-t", " 12abc", "-density", "x"},
         [](const Parser& p) {
             // The second -t overwrites the first; " 12abc" reads as 12 because leading blanks are
             // skipped and reading stops at 'a', and "x" yields 0 with no error.
             EXPECT_EQ(p.m_iTime, 12);
             EXPECT_EQ(p.m_iDensity, 0);
         }},
        {{"-it", "-3", "-it", "5", "-ib", "4", "-ig", "2", "-outputtag", "7", "-outputtag", "8"},
         [](const Parser& p) {
             // Repeats append in order: two -it give {-3, 5}.
             EXPECT_EQ(p.m_vInferTag, (Ints{-3, 5}));
             EXPECT_EQ(p.m_vInferBatch, Ints{4});
             EXPECT_EQ(p.m_vInferGroup, Ints{2});
             EXPECT_EQ(p.m_vOutputTag, (Ints{7, 8}));
         }},
        {{"-dt", "1", "-dc", "8", "-dmt", "9", "-vt", "3", "-vc", "2", "-gt", "6", "-gthreads", "2"},
         [](const Parser& p) {
             EXPECT_EQ(p.m_vDecTag, Ints{1});
             EXPECT_EQ(p.m_vDecCache, Ints{8});
             EXPECT_EQ(p.m_vDemuxTag, Ints{9});
             EXPECT_EQ(p.m_vVppTag, Ints{3});
             EXPECT_EQ(p.m_vVppCache, Ints{2});
             EXPECT_EQ(p.m_vGenericTag, Ints{6});
             EXPECT_EQ(p.m_vGenericThread, Ints{2});
         }},
        {{"-i", "200000"},
         [](const Parser& p) {
             // -i copies its one value into all four monitor ratios.
             EXPECT_EQ(p.m_iCpuMonitorRatio, 200000);
             EXPECT_EQ(p.m_iGpuMonitorRatio, 200000);
             EXPECT_EQ(p.m_iVpuMonitorRatio, 200000);
             EXPECT_EQ(p.m_iMultiMonitorRatio, 200000);
         }},
        {{"-iAll", "10", "20", "30"},
         [](const Parser& p) {
             // -iAll takes three values for CPU, GPU and VPU; the multi ratio is none of them and
             // reads 50 here, not their sum of 60.
             EXPECT_EQ(p.m_iCpuMonitorRatio, 10);
             EXPECT_EQ(p.m_iGpuMonitorRatio, 20);
             EXPECT_EQ(p.m_iVpuMonitorRatio, 30);
             EXPECT_EQ(p.m_iMultiMonitorRatio, 50);
         }},
    });
}

TEST(CmdOptions, TextOptionsAreStoredAsWritten) {
    runCases({
        {{"-m", "a.xml", "-w", "a.bin", "-m", "b.xml", "-w", "b.bin"},
         [](const Parser& p) {
             // Each -m and each -w appends, so models and weights pair by position: a.xml with
             // a.bin, b.xml with b.bin.
             EXPECT_EQ(p.m_vInferModel, (Strings{"a.xml", "b.xml"}));
             EXPECT_EQ(p.m_vInferWeight, (Strings{"a.bin", "b.bin"}));
         }},
        {{"-demux", "rtmp://x", "-infer_affinity", "1100", "-decode_affinity", "zz", "-demux_affinity", "0011",
          "-vpp_affinity", "1"},
         [](const Parser& p) {
             // Affinity texts are kept verbatim, even "zz", which is no mask of 0s and 1s.
             EXPECT_EQ(p.m_vDemuxUrl, Strings{"rtmp://x"});
             EXPECT_EQ(p.m_vInferCpuAffinity, Strings{"1100"});
             EXPECT_EQ(p.m_vDecCpuAffinity, Strings{"zz"});
             EXPECT_EQ(p.m_vDemuxCpuAffinity, Strings{"0011"});
             EXPECT_EQ(p.m_vVppCpuAffinity, Strings{"1"});
         }},
        {{"-graph", "1->2", "-graph", "2->3", "-hwVPUCfg", "="},
         [](const Parser& p) {
             // -graph is single-valued, so the last one wins; one -hwVPUCfg sets the text, the
             // flag and the VPU map entry together.
             EXPECT_EQ(p.m_strGraph, "2->3");
             EXPECT_EQ(p.m_strVpuHwConfig, "=");
             EXPECT_TRUE(p.m_bVpuHwConfig);
             EXPECT_EQ(p.m_mVpuDeviceCfg.at("VPU_HW_CONFIG"), "=");
         }},
        // -affinity skips the 0/1 check of the configuration key.
        {{"-affinity", "0xF0"},
         [](const Parser& p) {
             // One -affinity writes the same text into the task, device manager and CPU maps.
             EXPECT_EQ(p.m_mTaskMgrCfg.at("CPUAffinity"), "0xF0");
             EXPECT_EQ(p.m_mDeviceMgrCfg.at("CPUAffinity"), "0xF0");
             EXPECT_EQ(p.m_mCpuDeviceCfg.at("CPUAffinity"), "0xF0");
         }},
        {{"-pin", "maybe", "-nthreads", "4", "-nstreams", "2"},
         [](const Parser& p) {
             // CPU map entries hold the words as given; -nstreams 2 reaches the map, but the
             // integer field stays -1.
             EXPECT_EQ(p.m_mCpuDeviceCfg.at("CPU_BIND_THREAD"), "maybe");
             EXPECT_EQ(p.m_mCpuDeviceCfg.at("CPU_THREADS_NUM"), "4");
             EXPECT_EQ(p.m_mCpuDeviceCfg.at("CPU_THROUGHPUT_STREAMS"), "2");
             EXPECT_EQ(p.m_iCpuThroughputStreams, -1);
         }},
        {{"-runpri", "-1", "-vpumode", "Bypass", "-bHW", "True"},
         [](const Parser& p) {
             EXPECT_EQ(p.m_mVpuDeviceCfg.at("VPU_RUNTIME_PRIORITY"), "-1");
             EXPECT_EQ(p.m_mVpuDeviceCfg.at("VPU_MODE"), "Bypass");
             // Only the exact word "true" turns -bHW into "YES"; "True" gives "NO".
             EXPECT_EQ(p.m_mVpuDeviceCfg.at("VPU_B_HW"), "NO");
         }},
        {{"-bHW", "true"}, [](const Parser& p) { EXPECT_EQ(p.m_mVpuDeviceCfg.at("VPU_B_HW"), "YES"); }},
        // An unknown device is consumed and changes nothing.
        {{"-share", "HDDL", "-density", "3"},
         [](const Parser& p) {
             // The device word is consumed even when unknown, so -density after it still reads 3
             // and no share flag is set.
             EXPECT_FALSE(p.m_bCpuShareNet || p.m_bGpuShareNet || p.m_bVpuShareNet || p.m_bMultiShareNet);
             EXPECT_EQ(p.m_iDensity, 3);
         }},
        {{"-share", "GPU", "-share", "MULTI"},
         [](const Parser& p) {
             // Share flags accumulate over repeats, and only the named devices are set.
             EXPECT_TRUE(p.m_bGpuShareNet);
             EXPECT_TRUE(p.m_bMultiShareNet);
             EXPECT_FALSE(p.m_bCpuShareNet || p.m_bVpuShareNet);
         }},
        {{"-share", "CPU", "-share", "VPU"},
         [](const Parser& p) {
             EXPECT_TRUE(p.m_bCpuShareNet);
             EXPECT_TRUE(p.m_bVpuShareNet);
         }},
    });
}

// Hook options that name a Python file and function for a stage.
TEST(CmdOptions, HookOptionsFillTheirStage) {
    using HookList = sorv::PyHookList Parser::*;
    // Pairs each hook option with a pointer to the member it fills, so one loop checks every stage
    // the same way.
    const std::pair<const char*, HookList> hooks[] = {
        {"-iprp", &Parser::m_InferPreProc},  {"-ipop", &Parser::m_InferPostProc},
        {"-dpp", &Parser::m_DecPostProc},    {"-dmpp", &Parser::m_DemuxPostProc},
        {"-pprp", &Parser::m_VppPreProc},    {"-ppop", &Parser::m_VppPostProc},
        {"-gprp", &Parser::m_GenericPreProc}, {"-gpop", &Parser::m_GenericPostProc},
    };
    for (const auto& h : hooks) {
        SCOPED_TRACE(h.first);
        // A -density between the two hook options shows that a hook option takes exactly one word.
        auto cmd = cmdtest::makeCmd({h.first, "pre.py:prepare", "-density", "2", h.first, "b.py"});
        ASSERT_TRUE(cmdtest::loadCaptured(*cmd).ok);
        // "pre.py:prepare" splits at the colon into file and function; "b.py" has no colon and
        // gets the function "main".
        EXPECT_EQ(((*cmd).*h.second).m_vFile, (Strings{"pre.py", "b.py"}));
        EXPECT_EQ(((*cmd).*h.second).m_vFunc, (Strings{"prepare", "main"}));
        EXPECT_EQ(cmd->m_iDensity, 2);
    }

    using ObjectList = sorv::PyObjectHookList Parser::*;
    // Object hook options, which also keep a parameter after the function.
    const std::pair<const char*, ObjectList> objects[] = {
        {"-igo", &Parser::m_InferGetObject}, {"-dgo", &Parser::m_DecGetObject},
        {"-dmgo", &Parser::m_DemuxGetObject}, {"-pgo", &Parser::m_VppGetObject},
        {"-ggo", &Parser::m_GenericGetObject},
    };
    for (const auto& o : objects) {
        SCOPED_TRACE(o.first);
        auto cmd = cmdtest::makeCmd({o.first, "obj.py", o.first, "a.py:f:x:y"});
        ASSERT_TRUE(cmdtest::loadCaptured(*cmd).ok);
        EXPECT_EQ(((*cmd).*o.second).m_vFile, (Strings{"obj.py", "a.py"}));
        EXPECT_EQ(((*cmd).*o.second).m_vFunc, (Strings{"main", "f"}));
        // "a.py:f:x:y" splits at the first two colons only, so the parameter keeps "x:y"; "obj.py"
        // gets "main" and an empty parameter.
        EXPECT_EQ(((*cmd).*o.second).m_vParam, (Strings{"", "x:y"}));
    }
}

TEST(CmdOptions, OptionsWithSeveralValues) {
    runCases({
        {{"-pso", "10", "30", "1", "200", "-10", "10", "0.8", "0.5", "0.5"},
         [](const Parser& p) {
             // -pso takes nine words in this order: swarm size, iteration count, scale min and
             // max, update min and max, weight, cp and cg.
             EXPECT_EQ(p.m_iPsoSwarmNum, 10);
             EXPECT_EQ(p.m_iPsoIterNum, 30);
             EXPECT_DOUBLE_EQ(p.m_dPsoScaleMin, 1.0);
             EXPECT_DOUBLE_EQ(p.m_dPsoScaleMax, 200.0);
             EXPECT_DOUBLE_EQ(p.m_dPsoUpdateMin, -10.0);
             EXPECT_DOUBLE_EQ(p.m_dPsoUpdateMax, 10.0);
             EXPECT_DOUBLE_EQ(p.m_dPsoUpdateWeight, 0.8);
             EXPECT_DOUBLE_EQ(p.m_dPsoUpdateCp, 0.5);
             EXPECT_DOUBLE_EQ(p.m_dPsoUpdateCg, 0.5);
         }},
        // Limits are stored without their range check, as numbers and "%f" texts.
        {{"-l", "0.8", "0.2", "1.5", "0.3"},
         [](const Parser& p) {
             // -l's four words are max and min frequency, then max and min usage; a usage of 1.5
             // is kept although it is above 1.
             EXPECT_DOUBLE_EQ(p.m_dFreqMax, 0.8);
             EXPECT_DOUBLE_EQ(p.m_dFreqMin, 0.2);
             EXPECT_DOUBLE_EQ(p.m_dUsageMax, 1.5);
             EXPECT_DOUBLE_EQ(p.m_dUsageMin, 0.3);
             for (const auto* m : {&p.m_mCpuDeviceCfg, &p.m_mGpuDeviceCfg, &p.m_mVpuDeviceCfg, &p.m_mGpuVppCfg}) {
                 // Map texts use six decimals, so 0.8 is stored as "0.800000", the same in all
                 // four device maps.
                 EXPECT_EQ(m->at("LIMIT_MAX_FREQ"), "0.800000");
                 EXPECT_EQ(m->at("LIMIT_MIN_FREQ"), "0.200000");
                 EXPECT_EQ(m->at("LIMIT_MAX_USAGE"), "1.500000");
                 EXPECT_EQ(m->at("LIMIT_MIN_USAGE"), "0.300000");
             }
         }},
        {{"-dMULTI", "HDDL(100),GPU(1),CPU(1)", "-m", "a.xml", "-w", "a.bin", "-pin", "YES", "-runpri", "2"},
         [](const Parser& p) {
             // -dMULTI sets inference mask 16 and, from its three listed devices, multi mask 7;
             // its text is split at commas into the device list.
             EXPECT_EQ(p.m_iInferDeviceMask, 16);
             EXPECT_EQ(p.m_iMultiDeviceMask, 7);
             EXPECT_EQ(p.m_vMultiDevice, (Strings{"HDDL(100)", "GPU(1)", "CPU(1)"}));
             // One model gives one per-model map, equal to the multi map, which holds the MULTI
             // text and the CPU and VPU entries from -pin and -runpri.
             ASSERT_EQ(p.m_vMultiDeviceCfgPerModel.size(), 1u);
             const auto& perModel = p.m_vMultiDeviceCfgPerModel[0];
             EXPECT_EQ(perModel, p.m_mMultiDeviceCfg);
             EXPECT_EQ(perModel.at("MULTI"), "HDDL(100),GPU(1),CPU(1)");
             EXPECT_EQ(perModel.at("CPU_BIND_THREAD"), "YES");
             EXPECT_EQ(perModel.at("VPU_RUNTIME_PRIORITY"), "2");
         }},
    });
}

TEST(CmdOptions, ScoreOptionsAndDefaultScores) {
    runCases({
        // No score option: every model gets 1.0 and 1 on every device.
        {{"-m", "a.xml", "-w", "a.bin"},
         [](const Parser& p) {
             // With a model and no score option, each device list gets one scale of 1.0 and one
             // weight of 1 for that model.
             for (const auto* s : {&p.m_vInferCpuScaleScore, &p.m_vInferGpuScaleScore, &p.m_vInferVpuScaleScore})
                 EXPECT_EQ(*s, Reals{1.0});
             for (const auto* w : {&p.m_vInferCpuWeight, &p.m_vInferGpuWeight, &p.m_vInferVpuWeight})
                 EXPECT_EQ(*w, Ints{1});
             EXPECT_FALSE(p.m_bCpuScored || p.m_bGpuScored || p.m_bVpuScored || p.m_bMultiScored);
         }},
        {{"-kCPU", "2.5", "3", "-m", "a.xml", "-w", "a.bin"},
         [](const Parser& p) {
             // -kCPU takes a scale and then a weight; only CPU counts as scored, while GPU and VPU
             // get per-model defaults.
             EXPECT_EQ(p.m_vInferCpuScaleScore, Reals{2.5});
             EXPECT_EQ(p.m_vInferCpuWeight, Ints{3});
             EXPECT_EQ(p.m_vInferGpuScaleScore, Reals{1.0});
             EXPECT_EQ(p.m_vInferGpuWeight, Ints{1});
             EXPECT_EQ(p.m_vInferVpuScaleScore, Reals{1.0});
             EXPECT_TRUE(p.m_bCpuScored);
             EXPECT_FALSE(p.m_bGpuScored);
         }},
        {{"-kGPU", "-1", "2", "-kVPU", "4", "-5"},
         [](const Parser& p) {
             // Negative scales and weights are stored unchecked.
             EXPECT_EQ(p.m_vInferGpuScaleScore, Reals{-1.0});
             EXPECT_EQ(p.m_vInferGpuWeight, Ints{2});
             EXPECT_EQ(p.m_vInferVpuScaleScore, Reals{4.0});
             EXPECT_EQ(p.m_vInferVpuWeight, Ints{-5});
             EXPECT_TRUE(p.m_bGpuScored && p.m_bVpuScored);
             // A -k option with no model loaded adds no defaults to the lists of other devices.
             EXPECT_TRUE(p.m_vInferCpuScaleScore.empty());  // no model: no defaults
         }},
        // -kMULTI before any model appends nothing but sets the flag.
        {{"-kMULTI"},
         [](const Parser& p) {
             // -kMULTI takes no word; with no model it leaves every list empty.
             EXPECT_TRUE(p.m_vInferCpuScaleScore.empty());
             EXPECT_TRUE(p.m_bMultiScored);
         }},
        {{"-m", "a.xml", "-w", "a.bin", "-m", "b.xml", "-w", "b.bin", "-kMULTI"},
         [](const Parser& p) {
             // With two models, -kMULTI after them leaves one default per model in every list.
             for (const auto* s : {&p.m_vInferCpuScaleScore, &p.m_vInferGpuScaleScore, &p.m_vInferVpuScaleScore})
                 EXPECT_EQ(*s, (Reals{1.0, 1.0}));
             for (const auto* w : {&p.m_vInferCpuWeight, &p.m_vInferGpuWeight, &p.m_vInferVpuWeight})
                 EXPECT_EQ(*w, (Ints{1, 1}));
             EXPECT_TRUE(p.m_bMultiScored);
         }},
        // -KMULTI takes no value and scores one stage; a pair with one empty
        // list gets a default per model in both lists.
        {{"-KMULTI", "-kCPU", "3", "4", "-m", "a.xml", "-w", "a.bin"},
         [](const Parser& p) {
             // For one model the CPU scale list ends as 1.0 then 3.0, GPU and VPU hold a single
             // default each, and GPU stays unscored.
             EXPECT_EQ(p.m_vInferCpuScaleScore, (Reals{1.0, 3.0}));
             EXPECT_EQ(p.m_vInferGpuScaleScore, Reals{1.0});
             EXPECT_EQ(p.m_vInferVpuWeight, Ints{1});
             EXPECT_TRUE(p.m_bMultiScored && p.m_bCpuScored);
             EXPECT_FALSE(p.m_bGpuScored);
         }},
    });
}

TEST(CmdOptions, DecodeAndVppStages) {
    runCases({
        {{"-decode", "a.mp4", "-decout", "300", "300", "0", "-dt", "2"},
         [](const Parser& p) {
             // -decout's three words are width, height and format, added to the stage's output
             // list; with no decode device option the decode mask becomes GPU's 2.
             EXPECT_EQ(p.m_vDecUrl, Strings{"a.mp4"});
             ASSERT_EQ(p.m_vvDecOutput.size(), 1u);
             ASSERT_EQ(p.m_vvDecOutput[0].size(), 1u);
             EXPECT_EQ(p.m_vvDecOutput[0][0].m_iWidth, 300);
             EXPECT_EQ(p.m_vvDecOutput[0][0].m_iHeight, 300);
             EXPECT_EQ(p.m_vvDecOutput[0][0].m_iFormat, 0);
             EXPECT_EQ(p.m_vDecTag, Ints{2});
             EXPECT_EQ(p.m_iDecDeviceMask, 2);
         }},
        // "-decout" adds to the stage opened last; a set device mask stays.
        {{"-dDecCPU", "-decode", "a", "-decode", "b", "-decout", "1", "2", "3", "-decout", "4", "5", "6"},
         [](const Parser& p) {
             // Two decode stages give two output lists; both -decout went to the second, the first
             // stays empty, and the explicit CPU mask 1 is kept.
             ASSERT_EQ(p.m_vvDecOutput.size(), 2u);
             EXPECT_TRUE(p.m_vvDecOutput[0].empty());
             ASSERT_EQ(p.m_vvDecOutput[1].size(), 2u);
             EXPECT_EQ(p.m_vvDecOutput[1][1].m_iFormat, 6);
             EXPECT_EQ(p.m_iDecDeviceMask, 1);
         }},
        {{"-vpp", "1920", "1080", "0", "1", "-vppout", "0", "0", "640", "360", "1"},
         [](const Parser& p) {
             // Of -vpp's four words, the third is the mode and the fourth the max crop count;
             // -vppout's five are x, y, width, height and format, each kept in its own per-stage
             // list.
             EXPECT_EQ(p.m_vVppMode, Ints{0});
             EXPECT_EQ(p.m_vVppMaxCrop, Ints{1});
             EXPECT_EQ(p.m_vvVppCropX, (std::vector<Ints>{{0}}));
             EXPECT_EQ(p.m_vvVppCropY, (std::vector<Ints>{{0}}));
             EXPECT_EQ(p.m_vvVppCropW, (std::vector<Ints>{{640}}));
             EXPECT_EQ(p.m_vvVppCropH, (std::vector<Ints>{{360}}));
             EXPECT_EQ(p.m_vvVppFormat, (std::vector<Ints>{{1}}));
             // A VPP stage with no device option gets mask 2, plus one default SFC and EU score
             // and weight.
             EXPECT_EQ(p.m_iVppDeviceMask, 2);
             EXPECT_EQ(p.m_vVppSfcScaleScore, Reals{1.0});
             EXPECT_EQ(p.m_vVppEuScaleScore, Reals{1.0});
             EXPECT_EQ(p.m_vVppSfcWeight, Ints{1});
             EXPECT_EQ(p.m_vVppEuWeight, Ints{1});
         }},
        {{"-vpp", "1", "1", "2", "0", "-vpp", "1", "1", "1", "0", "-dVppCPU"},
         [](const Parser& p) {
             // -dVppCPU after the stages still sets mask 1, and each stage adds one entry per
             // list.
             EXPECT_EQ(p.m_vVppMode, (Ints{2, 1}));
             EXPECT_EQ(p.m_vvVppCropX.size(), 2u);
             EXPECT_EQ(p.m_vVppSfcWeight, (Ints{1, 1}));
             EXPECT_EQ(p.m_iVppDeviceMask, 1);
         }},
    });
}

}  // namespace
