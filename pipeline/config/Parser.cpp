/*
 * Store operations that the readers share. reset rebuilds the store from defaults and carries over
 * the entries that must survive a pass. The set* methods write one setting both to its field and
 * to every configuration map that carries it. The add* methods append one element, or one empty
 * inner list, per stage or score line. mergeMultiDeviceConfig reads the mask that
 * setMultiDeviceInference fills, so only devices selected before the merge reach the multi-device
 * configuration.
 */
#include "Parser.h"

#include <cstdio>
#include <cstring>
#include <utility>

namespace sorv {

void Parser::reset() {
    // Entries that survive a reset: the optimizer reference, the
    // optimizer-tuning entries and a few [System] values that the executor
    // relies on across passes.
    ParserStore kept;
    kept.m_iIterNum = m_iIterNum;
    kept.m_strOptimizerCfg = std::move(m_strOptimizerCfg);
    kept.m_iCpuThreadsPerStream = m_iCpuThreadsPerStream;
    kept.m_iCpuThroughputStreams = m_iCpuThroughputStreams;
    kept.m_bOutputPts = m_bOutputPts;
    kept.m_bOutputSourceUrl = m_bOutputSourceUrl;
    kept.m_wpOptimizer = std::move(m_wpOptimizer);
    kept.m_strOptimizerName = std::move(m_strOptimizerName);
    kept.m_iPsoSwarmNum = m_iPsoSwarmNum;
    kept.m_iPsoIterNum = m_iPsoIterNum;
    kept.m_dPsoScaleMin = m_dPsoScaleMin;
    kept.m_dPsoScaleMax = m_dPsoScaleMax;
    kept.m_dPsoUpdateMin = m_dPsoUpdateMin;
    kept.m_dPsoUpdateMax = m_dPsoUpdateMax;
    kept.m_dPsoUpdateWeight = m_dPsoUpdateWeight;
    kept.m_dPsoUpdateCp = m_dPsoUpdateCp;
    kept.m_dPsoUpdateCg = m_dPsoUpdateCg;
    kept.m_bPsoRuntime = m_bPsoRuntime;
    kept.m_iGaIterNum = m_iGaIterNum;
    kept.m_iGaPopSize = m_iGaPopSize;
    kept.m_dGaCrossoverCoef = m_dGaCrossoverCoef;
    kept.m_dGaMutationCoef = m_dGaMutationCoef;
    // Assigning a default-built store, with the kept values moved in, returns every other field to
    // its default, lists and maps included. The strings and weak pointer moved out of *this above
    // are replaced here.
    static_cast<ParserStore&>(*this) = std::move(kept);
}

void Parser::addDecodeStage() { m_vvDecOutput.emplace_back(); }

void Parser::addVppStage() {
    m_vvVppCropX.emplace_back();
    m_vvVppCropY.emplace_back();
    m_vvVppCropW.emplace_back();
    m_vvVppCropH.emplace_back();
    m_vvVppFormat.emplace_back();
}

void Parser::mergeMultiDeviceConfig() {
    const StringMap* byBit[3] = {&m_mCpuDeviceCfg, &m_mGpuDeviceCfg, &m_mVpuDeviceCfg};
    for (int i = 0; i < 3; ++i) {
        // Bit 1<<i selects byBit[i], so mask 5 merges CPU and then VPU. insert never overwrites: a
        // key in both keeps the CPU value, and a key already in the multi-device map keeps its
        // own.
        if ((m_iMultiDeviceMask & (1 << i)) == 0) continue;
        for (const auto& kv : *byBit[i]) m_mMultiDeviceCfg.insert(kv);  // present keys keep their value
    }
}

void Parser::setMultiDeviceInference(const char* value) {
    m_iInferDeviceMask |= DEVICE_MULTI;
    m_mMultiDeviceCfg["MULTI"] = value;
    // These are plain substring tests and the bits only accumulate: "HDDL(100),GPU(1)" ORs in 4
    // and 2, giving 6.
    if (std::strstr(value, "CPU")) m_iMultiDeviceMask |= 1;
    if (std::strstr(value, "GPU")) m_iMultiDeviceMask |= 2;
    if (std::strstr(value, "HDDL")) m_iMultiDeviceMask |= 4;
    const char* piece = value;
    // Splits at each comma: "A,,B" appends "A", "", "B", and a trailing comma appends an empty
    // last piece.
    for (;;) {
        const char* comma = std::strchr(piece, ',');
        if (!comma) {
            m_vMultiDevice.emplace_back(piece);
            break;
        }
        m_vMultiDevice.emplace_back(piece, comma - piece);
        piece = comma + 1;
    }
}

void Parser::setDeviceLimit(DeviceLimit which, double value) {
    const char* key = nullptr;
    switch (which) {
        case DeviceLimit::FreqMax: m_dFreqMax = value; key = "LIMIT_MAX_FREQ"; break;
        case DeviceLimit::FreqMin: m_dFreqMin = value; key = "LIMIT_MIN_FREQ"; break;
        case DeviceLimit::UsageMax: m_dUsageMax = value; key = "LIMIT_MAX_USAGE"; break;
        case DeviceLimit::UsageMin: m_dUsageMin = value; key = "LIMIT_MIN_USAGE"; break;
    }
    // "%f" of a large double needs up to ~317 characters.
    char text[400];
    std::snprintf(text, sizeof(text), "%f", value);
    // A value of 0.9 is stored as "0.900000". All four maps get the same text, which overwrites
    // any earlier value under the key.
    m_mCpuDeviceCfg[key] = text;
    m_mGpuDeviceCfg[key] = text;
    m_mVpuDeviceCfg[key] = text;
    m_mGpuVppCfg[key] = text;
}

void Parser::setCpuAffinity(const char* value) {
    m_mTaskMgrCfg["CPUAffinity"] = value;
    m_mDeviceMgrCfg["CPUAffinity"] = value;
    m_mCpuDeviceCfg["CPUAffinity"] = value;
}

void Parser::setUnbindVpu(bool unbind) {
    m_bUnbindVpu = unbind;
    m_mVpuDeviceCfg["VPU_BIND_DEVICE"] = unbind ? "NO" : "YES";
}

void Parser::setVpuHwConfig(const char* value) {
    m_strVpuHwConfig = value;
    m_bVpuHwConfig = true;
    m_mVpuDeviceCfg["VPU_HW_CONFIG"] = value;
}

void Parser::addMultiScores() {
    m_vInferCpuScaleScore.push_back(1.0);
    m_vInferGpuScaleScore.push_back(1.0);
    m_vInferVpuScaleScore.push_back(1.0);
    m_vInferCpuWeight.push_back(1);
    m_vInferGpuWeight.push_back(1);
    m_vInferVpuWeight.push_back(1);
}

}  // namespace sorv
