/*
 * Tests how a Parser reads the [System] section: sys wraps each case's lines under the section
 * header, and runCases takes cases of text, expected success, expected error text and an optional
 * check on the parsed Parser. The cases cover numeric and boolean keys with their accepted ranges,
 * frequency and usage limits copied as text into four device maps, device bit masks and the
 * multi-device list, and keys written into the task, device and per-device configuration maps.
 * Some failing cases also carry a check, so state written before a refusal is asserted as well.
 */
#include "config_test_util.h"

using cfgtest::Case;
using cfgtest::err;
using cfgtest::V;
using sorv::Parser;
using sorv::StringMap;

namespace {

// Joins the header and the given lines with newlines, so a case can hold several keys separated by
// \n.
std::string sys(const std::string& lines) { return "[System]\n" + lines + "\n"; }

TEST(SystemSection, SingleValues) {
    cfgtest::runCases({
        // Keys match by prefix: timeout is time, logging is log.
        {sys("timeout=3\nlogging=x"), true, "",
         [](const Parser& p) {
             // timeout matches time by prefix and gives 3.
             EXPECT_EQ(p.m_iTime, 3);
             // logging matches log by prefix, but x is not a number, so the field stays 0 and the
             // case still succeeds.
             EXPECT_EQ(p.m_iLog, 0);
         }},
        // The graph is read only in graph mode (pipeline=true).
        {sys("time=1\ngraph=a->b\ngraph=c->d\npipeline=true\npipeline=false"), true, "",
         [](const Parser& p) {
             EXPECT_EQ(p.m_iTime, 1);
             // With graph given twice, the later value c->d is the one kept.
             EXPECT_EQ(p.m_strGraph, "c->d");
             // pipeline is also given twice, and the later false wins.
             EXPECT_FALSE(p.m_bPipeline);
         }},
        // A pass of no frame per stage would measure nothing.
        {sys("time=0"), false, err("Invalid System time!")},
        {sys("time=-5"), false, err("Invalid System time!")},
        {sys("time="), false, err("Invalid System time!")},
        {sys("iter_num=0"), false, err("Invalid iter_num!")},
        {sys("iter_num=1\ndensity=24\nstat_ratio=7"), true, "",
         [](const Parser& p) {
             // 1 is the smallest iter_num accepted, since the case with 0 is refused.
             EXPECT_EQ(p.m_iIterNum, 1);
             EXPECT_EQ(p.m_iDensity, 24);
             EXPECT_EQ(p.m_iStatRatio, 7);
         }},
        {sys("stat_ratio=-1"), false, err("Invalid System stat_ratio!")},
        {sys("density=-1"), false, err("Invalid System density!")},
        {sys("density=0"), false, err("Invalid System density!")},
        {sys("buffersharing=-1"), true, "", [](const Parser& p) { EXPECT_EQ(p.m_iBufferSharing, -1); }},
        {sys("buffersharing=2"), true, "", [](const Parser& p) { EXPECT_EQ(p.m_iBufferSharing, 2); }},
        {sys("buffersharing=3"), false, err("Invalid System buffersharing!")},
        {sys("buffersharing=-2"), false, err("Invalid System buffersharing!")},
        {sys("cpu_throughput_streams=-2"), true, "", [](const Parser& p) { EXPECT_EQ(p.m_iCpuThroughputStreams, -2); }},
        {sys("cpu_threads_per_stream=-2"), false, err("Invalid System cpu_threads_per_stream!")},
        {sys("thread=-1"), false, err("Invalid System thread!")},
        {sys("nreq=x"), true, "", [](const Parser& p) { EXPECT_EQ(p.m_iNReq, 0); }},
        {sys("gpu_monitor_ratio=-1"), false, err("Invalid System gpu_monitor_ratio!")},
        {sys("vpu_monitor_ratio=200000"), true, "", [](const Parser& p) { EXPECT_EQ(p.m_iVpuMonitorRatio, 200000); }},
        {sys("vpu_monitor_ratio=-1"), false, err("Invalid System vpu_monitor_ratio!")},
        {sys("output_source_url=true"), true, "", [](const Parser& p) { EXPECT_TRUE(p.m_bOutputSourceUrl); }},
        {sys("output_source_url=1"), false, err("Invalid System output_source_url!")},
        {sys("pipeline=TRUE"), false, err("Invalid System pipeline!")},
        {sys("optimizer_cfg=/no/such/file.cfg"), true, "",
         [](const Parser& p) { EXPECT_EQ(p.m_strOptimizerCfg, "/no/such/file.cfg"); }},
        {sys("optimizer_cfg="), false, err("Invalid train configuration file path!")},
        {sys("outputtag=3\noutputtag=5"), true, "", [](const Parser& p) { EXPECT_EQ(p.m_vOutputTag, (V<int>{3, 5})); }},
        {sys("outputtag=-3"), false, err("Invalid System outputtag!")},
        {sys("foo=1\n"), true, err("wrong param foo=1 in system")},
    });
}

TEST(SystemSection, LimitsWriteFourMaps) {
    cfgtest::runCases({
        {sys("freq_max=1\nusage_min=0.25"), true, "",
         [](const Parser& p) {
             // freq_max accepts values from 0 to 1, because 1.5 and -0.1 are refused.
             EXPECT_EQ(p.m_dFreqMax, 1.0);
             // Both limits go into each of the four maps, not only the CPU one.
             for (const StringMap* m : {&p.m_mCpuDeviceCfg, &p.m_mGpuDeviceCfg, &p.m_mVpuDeviceCfg, &p.m_mGpuVppCfg}) {
                 // Each value is stored with six decimals, so 1 is written as 1.000000 and 0.25 as
                 // 0.250000.
                 EXPECT_EQ(m->at("LIMIT_MAX_FREQ"), "1.000000");
                 EXPECT_EQ(m->at("LIMIT_MIN_USAGE"), "0.250000");
             }
         }},
        {sys("freq_max=1.5"), false, err("Invalid System freq_max!")},
        {sys("freq_max=-0.1"), false, err("Invalid System freq_max!")},
        // Not-a-number is outside every limit.
        {sys("freq_min=nan"), false, err("Invalid System freq_min!"),
         [](const Parser& p) {
             // After the refusal, the field keeps 0 and no LIMIT_MIN_FREQ entry is written.
             EXPECT_EQ(p.m_dFreqMin, 0.0);
             EXPECT_EQ(p.m_mCpuDeviceCfg.count("LIMIT_MIN_FREQ"), 0u);
         }},
        {sys("usage_max=-nan"), false, err("Invalid System usage_max!")},
        {sys("usage_min=inf"), false, err("Invalid System usage_min!")},
    });
}

TEST(SystemSection, DevicesAndMasks) {
    cfgtest::runCases({
        // A "false" never clears a bit.
        {sys("cpu_inference=true\ncpu_inference=false\ngpu_decode=true\ncpu_vpp=true\nvpu_inference=false"), true, "",
         [](const Parser& p) {
             // cpu_inference=true sets 1, and the later false leaves that bit set.
             // vpu_inference=false adds nothing.
             EXPECT_EQ(p.m_iInferDeviceMask, 1);
             // gpu_decode gives the decode mask the value 2.
             EXPECT_EQ(p.m_iDecDeviceMask, 2);
             // cpu_vpp gives the VPP mask the value 1.
             EXPECT_EQ(p.m_iVppDeviceMask, 1);
         }},
        {sys("gpu_inference=yes"), false, err("Invalid System gpu_inference!")},
        {sys("multi_device_inference=HDDL(100),GPU(1),CPU(1)"), true, "",
         [](const Parser& p) {
             // Any multi_device_inference value sets 16 in the inference mask.
             EXPECT_EQ(p.m_iInferDeviceMask, 16);
             // 7 has one bit for each of the three recognised names in the list.
             EXPECT_EQ(p.m_iMultiDeviceMask, 7);
             EXPECT_EQ(p.m_mMultiDeviceCfg.at("MULTI"), "HDDL(100),GPU(1),CPU(1)");
             // The list is split on every comma, and the next case shows that empty pieces are
             // kept.
             EXPECT_EQ(p.m_vMultiDevice, (V<std::string>{"HDDL(100)", "GPU(1)", "CPU(1)"}));
         }},
        {sys("multi_device_inference=CPU,,GPU,"), true, "",
         [](const Parser& p) { EXPECT_EQ(p.m_vMultiDevice, (V<std::string>{"CPU", "", "GPU", ""})); }},
        {sys("multi_device_inference=ABC(1)"), true, "",
         [](const Parser& p) {
             EXPECT_EQ(p.m_iInferDeviceMask, 16);
             // ABC is not a recognised name, so it adds no bit to the multi mask, though it still
             // appears in the list.
             EXPECT_EQ(p.m_iMultiDeviceMask, 0);
             EXPECT_EQ(p.m_vMultiDevice, V<std::string>{"ABC(1)"});
         }},
        // Bit 16 is set before the missing value is refused.
        {sys("multi_device_inference="), false, err("Invalid System multi_device_inference!"),
         [](const Parser& p) { EXPECT_EQ(p.m_iInferDeviceMask, 16); }},
        {sys("cpu_share_net=true\nmultid_share_net=false"), true, "",
         [](const Parser& p) {
             // Each share-net key sets only its own flag, so multid_share_net=false leaves the
             // multi flag false.
             EXPECT_TRUE(p.m_bCpuShareNet);
             EXPECT_FALSE(p.m_bMultiShareNet);
         }},
        {sys("gpu_share_net=true"), true, "",
         [](const Parser& p) {
             EXPECT_TRUE(p.m_bGpuShareNet);
             // Setting the GPU flag does not set the CPU flag.
             EXPECT_FALSE(p.m_bCpuShareNet);
         }},
        {sys("gpu_share_net=yes"), false, err("Invalid System gpu_share_net!")},
        {sys("vpu_share_net=1"), false, err("Invalid System vpu_share_net!")},
    });
}

TEST(SystemSection, DeviceConfigurationMaps) {
    cfgtest::runCases({
        {sys("thread_group=decode\nthread_group=infer"), true, "",
         [](const Parser& p) {
             // Repeated thread_group keys append to the list in the order given.
             EXPECT_EQ(p.m_vSysThreadGroup, (V<std::string>{"decode", "infer"}));
             // The map holds each group with a ':' in front, so decode and infer become
             // :decode:infer.
             EXPECT_EQ(p.m_mTaskMgrCfg.at("ThreadGroup"), ":decode:infer");
             // m_iThread is expected to be -1 when only thread groups are given.
             EXPECT_EQ(p.m_iThread, -1);
         }},
        {sys("cpu_affinity=11110000"), true, "",
         [](const Parser& p) {
             // The affinity text is copied unchanged into three maps, and the hex form 0xF0 in the
             // next case is refused.
             for (const StringMap* m : {&p.m_mTaskMgrCfg, &p.m_mDeviceMgrCfg, &p.m_mCpuDeviceCfg})
                 EXPECT_EQ(m->at("CPUAffinity"), "11110000");
         }},
        {sys("cpu_affinity=0xF0"), false, err("Invalid System cpu_affinity!")},
        {sys("cpu_bind_thread=NO"), true, "",
         [](const Parser& p) { EXPECT_EQ(p.m_mCpuDeviceCfg.at("CPU_BIND_THREAD"), "NO"); }},
        {sys("cpu_bind_thread=yes"), false, err("Invalid System cpu_bind_thread!")},
        {sys("vpu_mode=bypass\nvpu_runtime_priority=07\nunbind_vpu=true\nvpubHW=false"), true, "",
         [](const Parser& p) {
             // vpu_mode is case-sensitive: bypass is stored, but Bypass is refused.
             EXPECT_EQ(p.m_mVpuDeviceCfg.at("VPU_MODE"), "bypass");
             // The priority is kept as written, so 07 keeps its leading zero.
             EXPECT_EQ(p.m_mVpuDeviceCfg.at("VPU_RUNTIME_PRIORITY"), "07");
             // unbind_vpu=true is stored as VPU_BIND_DEVICE set to NO.
             EXPECT_EQ(p.m_mVpuDeviceCfg.at("VPU_BIND_DEVICE"), "NO");
             // vpubHW=false is stored as NO.
             EXPECT_EQ(p.m_mVpuDeviceCfg.at("VPU_B_HW"), "NO");
             EXPECT_TRUE(p.m_bUnbindVpu);
         }},
        {sys("vpu_mode=Bypass"), false, err("Invalid System vpu_mode!")},
        {sys("vpu_runtime_priority=-1"), false, err("Invalid System vpu_runtime_priority!")},
        {sys("unbind_vpu=no"), false, err("Invalid System unbind_vpu!")},
        // vpu_hw_config never fails; without '=' it stores the empty text.
        {sys("vpu_hw_config"), true, "",
         [](const Parser& p) {
             // The flag is set even though the stored text is empty.
             EXPECT_TRUE(p.m_bVpuHwConfig);
             EXPECT_EQ(p.m_strVpuHwConfig, "");
             EXPECT_EQ(p.m_mVpuDeviceCfg.at("VPU_HW_CONFIG"), "");
         }},
    });
}

}  // namespace
