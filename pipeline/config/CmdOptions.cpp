// Options of the command-line reader. Each stands for a configuration key
// and fills the same store entry, from the words that follow it, unchecked.
#include "CmdOptions.h"

#include <cstring>

#include "ConfigValues.h"

namespace sorv {
namespace cmdline {

namespace {

using V = const std::string*;

// The words are converted through the configuration readers, and the result is stored without any
// check of its range.
int toInt(const std::string& s) { return cfg::readInt(s.c_str()); }
double toReal(const std::string& s) { return cfg::readReal(s.c_str()); }

// -kCPU / -kGPU / -kVPU: a scale score, a weight and the device's score flag.
void addScore(std::vector<double>& scores, std::vector<int>& weights, bool& flag, V v) {
    // Each use appends one score and weight pair, so giving -kCPU three times yields three entries
    // in each list.
    scores.push_back(toReal(v[0]));
    weights.push_back(toInt(v[1]));
    flag = true;
}

// -kMULTI: default scores and weights for every model given so far.
void addScoresPerModel(Parser& p) {
    // Appends defaults only for the models given before -kMULTI; because the lists are then
    // non-empty, the completion step adds none for models given later. With no models yet, nothing
    // is appended but the flag is still set.
    for (size_t i = 0; i < p.m_vInferModel.size(); ++i) {
        p.m_vInferCpuScaleScore.push_back(1.0);
        p.m_vInferCpuWeight.push_back(1);
        p.m_vInferGpuScaleScore.push_back(1.0);
        p.m_vInferGpuWeight.push_back(1);
        p.m_vInferVpuScaleScore.push_back(1.0);
        p.m_vInferVpuWeight.push_back(1);
    }
    p.m_bMultiScored = true;
}

// An unknown device name sets no flag but still returns true, so the option counts as taken.
bool share(Parser& p, const std::string& device) {
    if (device == "CPU") p.m_bCpuShareNet = true;
    else if (device == "GPU") p.m_bGpuShareNet = true;
    else if (device == "VPU") p.m_bVpuShareNet = true;
    else if (device == "MULTI") p.m_bMultiShareNet = true;
    return true;
}

// The four words are taken in order: highest frequency, lowest frequency, highest usage, lowest
// usage.
bool setLimits(Parser& p, V v) {
    p.setDeviceLimit(DeviceLimit::FreqMax, toReal(v[0]));
    p.setDeviceLimit(DeviceLimit::FreqMin, toReal(v[1]));
    p.setDeviceLimit(DeviceLimit::UsageMax, toReal(v[2]));
    p.setDeviceLimit(DeviceLimit::UsageMin, toReal(v[3]));
    return true;
}

bool setPso(Parser& p, V v) {
    // Nine words in fixed order: swarm size, iteration count, scale min and max, update min and
    // max, then weight, cp and cg.
    p.m_iPsoSwarmNum = toInt(v[0]);
    p.m_iPsoIterNum = toInt(v[1]);
    p.m_dPsoScaleMin = toReal(v[2]);
    p.m_dPsoScaleMax = toReal(v[3]);
    p.m_dPsoUpdateMin = toReal(v[4]);
    p.m_dPsoUpdateMax = toReal(v[5]);
    p.m_dPsoUpdateWeight = toReal(v[6]);
    p.m_dPsoUpdateCp = toReal(v[7]);
    p.m_dPsoUpdateCg = toReal(v[8]);
    return true;
}

// "-vpp": the first two words (input size) are not stored.
bool addVpp(Parser& p, V v) {
    // Only words 2 and 3 are stored, as mode and maximum crop; words 0 and 1 are skipped.
    p.m_vVppMode.push_back(toInt(v[2]));
    p.m_vVppMaxCrop.push_back(toInt(v[3]));
    p.addVppStage();
    return true;
}

// "-vppout" and "-decout" add to the stage opened last; without one there is
// nothing to add to and the option is not taken.
bool addVppOutput(Parser& p, V v) {
    // Only m_vvVppCropX is tested for emptiness; the five crop and format lists then each get one
    // value appended to their last stage.
    if (p.m_vvVppCropX.empty()) return false;
    p.m_vvVppCropX.back().push_back(toInt(v[0]));
    p.m_vvVppCropY.back().push_back(toInt(v[1]));
    p.m_vvVppCropW.back().push_back(toInt(v[2]));
    p.m_vvVppCropH.back().push_back(toInt(v[3]));
    p.m_vvVppFormat.back().push_back(toInt(v[4]));
    return true;
}

bool addDecOutput(Parser& p, V v) {
    if (p.m_vvDecOutput.empty()) return false;
    // The three words fill DecOutput in the order given, all as integers.
    p.m_vvDecOutput.back().push_back(DecOutput{toInt(v[0]), toInt(v[1]), toInt(v[2])});
    return true;
}

// FLAG discards the values pointer while ONE reads it; both always return true, so only
// addVppOutput and addDecOutput can refuse an option.
#define FLAG(expr) [](Parser& p, V) { expr; return true; }
#define ONE(expr) [](Parser& p, V v) { expr; return true; }

// Each entry gives name, words consumed, words that must follow, and the apply function. "-r"
// consumes no word yet needs one after it, so as the last word it is refused. "-bHW" stores "YES"
// only for the exact text "true", and "-graph" also clears the stored graph line.
const Option kOptions[] = {
    // No value.
    {"-r", 0, 1, FLAG(p.m_bPsoRuntime = true)},
    {"-pipeline", 0, 0, FLAG(p.m_bPipeline = true)},
    {"-pts", 0, 0, FLAG(p.m_bOutputPts = true)},
    {"-osrc", 0, 0, FLAG(p.m_bOutputSourceUrl = true)},
    {"-unbindVPU", 0, 0, FLAG(p.setUnbindVpu(true))},
    {"-gnetwork", 0, 0, FLAG(p.m_vGenericOutputNetworkInfo.push_back(true))},
    {"-dCPU", 0, 0, FLAG(p.m_iInferDeviceMask |= DEVICE_CPU)},
    {"-dGPU", 0, 0, FLAG(p.m_iInferDeviceMask |= DEVICE_GPU_GENX)},
    {"-dVPU", 0, 0, FLAG(p.m_iInferDeviceMask |= DEVICE_VPU_MOVI)},
    {"-dDecCPU", 0, 0, FLAG(p.m_iDecDeviceMask |= 1)},
    {"-dDecGPU", 0, 0, FLAG(p.m_iDecDeviceMask |= 2)},
    {"-dEncCPU", 0, 0, FLAG(p.m_iEncDeviceMask |= 1)},
    {"-dEncGPU", 0, 0, FLAG(p.m_iEncDeviceMask |= 2)},
    {"-dVppCPU", 0, 0, FLAG(p.m_iVppDeviceMask |= 1)},
    {"-dVppGPU", 0, 0, FLAG(p.m_iVppDeviceMask |= 2)},
    {"-KMULTI", 0, 0, FLAG(p.addMultiScores(); p.m_bMultiScored = true)},
    {"-kMULTI", 0, 0, FLAG(addScoresPerModel(p))},

    // One integer.
    {"-t", 1, 1, ONE(p.m_iTime = toInt(v[0]))},
    {"-s", 1, 1, ONE(p.m_iStatRatio = toInt(v[0]))},
    {"-thread", 1, 1, ONE(p.m_iThread = toInt(v[0]))},
    {"-nreq", 1, 1, ONE(p.m_iNReq = toInt(v[0]))},
    {"-log", 1, 1, ONE(p.m_iLog = toInt(v[0]))},
    {"-density", 1, 1, ONE(p.m_iDensity = toInt(v[0]))},
    {"-bs", 1, 1, ONE(p.m_iBufferSharing = toInt(v[0]))},
    {"-outputtag", 1, 1, ONE(p.m_vOutputTag.push_back(toInt(v[0])))},
    {"-it", 1, 1, ONE(p.m_vInferTag.push_back(toInt(v[0])))},
    {"-ib", 1, 1, ONE(p.m_vInferBatch.push_back(toInt(v[0])))},
    {"-ig", 1, 1, ONE(p.m_vInferGroup.push_back(toInt(v[0])))},
    {"-dt", 1, 1, ONE(p.m_vDecTag.push_back(toInt(v[0])))},
    {"-dc", 1, 1, ONE(p.m_vDecCache.push_back(toInt(v[0])))},
    {"-dmt", 1, 1, ONE(p.m_vDemuxTag.push_back(toInt(v[0])))},
    {"-vt", 1, 1, ONE(p.m_vVppTag.push_back(toInt(v[0])))},
    {"-vc", 1, 1, ONE(p.m_vVppCache.push_back(toInt(v[0])))},
    {"-gt", 1, 1, ONE(p.m_vGenericTag.push_back(toInt(v[0])))},
    {"-gthreads", 1, 1, ONE(p.m_vGenericThread.push_back(toInt(v[0])))},

    // One text, as written.
    {"-m", 1, 1, ONE(p.m_vInferModel.push_back(v[0]))},
    {"-w", 1, 1, ONE(p.m_vInferWeight.push_back(v[0]))},
    {"-decode", 1, 1, ONE(p.m_vDecUrl.push_back(v[0]); p.addDecodeStage())},
    {"-demux", 1, 1, ONE(p.m_vDemuxUrl.push_back(v[0]))},
    {"-infer_affinity", 1, 1, ONE(p.m_vInferCpuAffinity.push_back(v[0]))},
    {"-decode_affinity", 1, 1, ONE(p.m_vDecCpuAffinity.push_back(v[0]))},
    {"-demux_affinity", 1, 1, ONE(p.m_vDemuxCpuAffinity.push_back(v[0]))},
    {"-vpp_affinity", 1, 1, ONE(p.m_vVppCpuAffinity.push_back(v[0]))},
    {"-graph", 1, 1, ONE((p.m_strGraph = v[0], p.m_strGraphLine.clear()))},
    {"-hwVPUCfg", 1, 1, ONE(p.setVpuHwConfig(v[0].c_str()))},
    {"-affinity", 1, 1, ONE(p.setCpuAffinity(v[0].c_str()))},
    {"-pin", 1, 1, ONE(p.m_mCpuDeviceCfg["CPU_BIND_THREAD"] = v[0])},
    {"-nthreads", 1, 1, ONE(p.m_mCpuDeviceCfg["CPU_THREADS_NUM"] = v[0])},
    {"-nstreams", 1, 1, ONE(p.m_mCpuDeviceCfg["CPU_THROUGHPUT_STREAMS"] = v[0])},
    {"-runpri", 1, 1, ONE(p.m_mVpuDeviceCfg["VPU_RUNTIME_PRIORITY"] = v[0])},
    {"-vpumode", 1, 1, ONE(p.m_mVpuDeviceCfg["VPU_MODE"] = v[0])},
    {"-bHW", 1, 1, ONE(p.m_mVpuDeviceCfg["VPU_B_HW"] = (v[0] == "true" ? "YES" : "NO"))},
    {"-share", 1, 1, [](Parser& p, V v) { return share(p, v[0]); }},
    {"-dMULTI", 1, 1, ONE(p.setMultiDeviceInference(v[0].c_str()))},

    // One hook value "path[:function]".
    {"-iprp", 1, 1, ONE(cfg::appendHook(p.m_InferPreProc, v[0].c_str()))},
    {"-ipop", 1, 1, ONE(cfg::appendHook(p.m_InferPostProc, v[0].c_str()))},
    {"-dpp", 1, 1, ONE(cfg::appendHook(p.m_DecPostProc, v[0].c_str()))},
    {"-dmpp", 1, 1, ONE(cfg::appendHook(p.m_DemuxPostProc, v[0].c_str()))},
    {"-pprp", 1, 1, ONE(cfg::appendHook(p.m_VppPreProc, v[0].c_str()))},
    {"-ppop", 1, 1, ONE(cfg::appendHook(p.m_VppPostProc, v[0].c_str()))},
    {"-gprp", 1, 1, ONE(cfg::appendHook(p.m_GenericPreProc, v[0].c_str()))},
    {"-gpop", 1, 1, ONE(cfg::appendHook(p.m_GenericPostProc, v[0].c_str()))},

    // One object hook value "path[:function[:parameter]]".
    {"-igo", 1, 1, ONE(cfg::appendObjectHook(p.m_InferGetObject, v[0].c_str()))},
    {"-dgo", 1, 1, ONE(cfg::appendObjectHook(p.m_DecGetObject, v[0].c_str()))},
    {"-dmgo", 1, 1, ONE(cfg::appendObjectHook(p.m_DemuxGetObject, v[0].c_str()))},
    {"-pgo", 1, 1, ONE(cfg::appendObjectHook(p.m_VppGetObject, v[0].c_str()))},
    {"-ggo", 1, 1, ONE(cfg::appendObjectHook(p.m_GenericGetObject, v[0].c_str()))},

    // Several values.
    {"-pso", 9, 9, setPso},
    {"-l", 4, 4, setLimits},
    {"-i", 1, 1,
     ONE(p.m_iCpuMonitorRatio = p.m_iGpuMonitorRatio = p.m_iVpuMonitorRatio = p.m_iMultiMonitorRatio =
             toInt(v[0]))},
    {"-iAll", 3, 3,
     ONE(p.m_iCpuMonitorRatio = toInt(v[0]); p.m_iGpuMonitorRatio = toInt(v[1]);
         p.m_iVpuMonitorRatio = toInt(v[2]))},
    {"-kCPU", 2, 2, ONE(addScore(p.m_vInferCpuScaleScore, p.m_vInferCpuWeight, p.m_bCpuScored, v))},
    {"-kGPU", 2, 2, ONE(addScore(p.m_vInferGpuScaleScore, p.m_vInferGpuWeight, p.m_bGpuScored, v))},
    {"-kVPU", 2, 2, ONE(addScore(p.m_vInferVpuScaleScore, p.m_vInferVpuWeight, p.m_bVpuScored, v))},
    {"-vpp", 4, 4, addVpp},
    {"-vppout", 5, 5, addVppOutput},
    {"-decout", 3, 3, addDecOutput},
};

#undef FLAG
#undef ONE

}  // namespace

// A linear scan with an exact, case-sensitive comparison that returns the first match, so
// "-KMULTI" and "-kMULTI" are different options.
const Option* findOption(const std::string& word) {
    for (const Option& opt : kOptions) {
        if (word == opt.name) return &opt;
    }
    return nullptr;
}

// Names are returned in table order.
std::vector<std::string> optionNames() {
    std::vector<std::string> names;
    for (const Option& opt : kOptions) names.emplace_back(opt.name);
    return names;
}

}  // namespace cmdline
}  // namespace sorv
