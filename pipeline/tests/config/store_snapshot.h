// Text dump of every store entry, so two stores can be compared whole.
#pragma once

#include <sstream>
#include <string>

#include "Parser.h"

namespace cfgtest {

namespace detail {
// Each overload writes one value kind in a fixed form. Together they make the text of a snapshot.
inline void put(std::ostream& os, int v) { os << v; }
// Uses the stream's default precision of six significant digits, so doubles that differ only
// beyond that print alike.
inline void put(std::ostream& os, double v) { os << v; }
inline void put(std::ostream& os, bool v) { os << (v ? "true" : "false"); }
// Quotes mark the bounds of each string, so neighbouring list elements stay apart in the text.
inline void put(std::ostream& os, const std::string& v) { os << '"' << v << '"'; }
// A decode output is written as (width,height,format).
inline void put(std::ostream& os, const sorv::DecOutput& v) {
    os << '(' << v.m_iWidth << ',' << v.m_iHeight << ',' << v.m_iFormat << ')';
}
// The hook overloads below call the vector overload for their lists before its definition. This
// declaration is what lets those calls find it.
template <typename T>
void put(std::ostream& os, const std::vector<T>& v);
// Writes each key=value pair, unquoted, in the map's iteration order, with every pair followed by
// ';'.
inline void put(std::ostream& os, const sorv::StringMap& m) {
    os << '{';
    for (const auto& kv : m) os << kv.first << '=' << kv.second << ';';
    os << '}';
}
// Writes the file list and then the function list, with nothing between the two bracketed lists.
inline void put(std::ostream& os, const sorv::PyHookList& h) {
    put(os, h.m_vFile);
    put(os, h.m_vFunc);
}
// Writes the same two lists plus the parameter list, so a change in any of the three shows.
inline void put(std::ostream& os, const sorv::PyObjectHookList& h) {
    put(os, h.m_vFile);
    put(os, h.m_vFunc);
    put(os, h.m_vParam);
}
// Each element, the last one included, is followed by a comma, and an empty vector prints as "[]".
// Nested vectors recurse, so one decode stage holding one output prints as [[(1920,1080,2),],].
template <typename T>
void put(std::ostream& os, const std::vector<T>& v) {
    os << '[';
    for (const auto& e : v) {
        put(os, e);
        os << ',';
    }
    os << ']';
}
}  // namespace detail

// Builds one "name:value" line per listed member, in list order. Two parsers compare equal as
// wholes exactly when these texts match.
inline std::string snapshot(const sorv::Parser& p) {
    std::ostringstream os;
// Turns the member name into text with # and writes the value through the put overloads. Each use
// expands to complete statements, so the uses can follow one another without separators.
#define SNAP(m)               \
    os << #m << ':';          \
    detail::put(os, p.m);     \
    os << '\n';
    // Only the members named here are compared. A stored member left out of this list can differ
    // between two parsers without changing the snapshot.
    SNAP(m_vInferModel) SNAP(m_vInferWeight) SNAP(m_vInferCpuScaleScore) SNAP(m_vInferGpuScaleScore)
    SNAP(m_vInferVpuScaleScore) SNAP(m_vInferCpuWeight) SNAP(m_vInferGpuWeight) SNAP(m_vInferVpuWeight)
    SNAP(m_InferPreProc) SNAP(m_InferPostProc) SNAP(m_InferGetObject) SNAP(m_vInferTag) SNAP(m_vInferBatch)
    SNAP(m_vInferGroup) SNAP(m_vInferThreadGroup) SNAP(m_vInferThread) SNAP(m_vInferNReq) SNAP(m_vInferCpuAffinity)
    SNAP(m_vInferCpuBindThread) SNAP(m_vInferCpuThroughputStreams) SNAP(m_vInferCpuThreadsPerStream)
    SNAP(m_bCpuScored) SNAP(m_bGpuScored) SNAP(m_bVpuScored) SNAP(m_bMultiScored)
    SNAP(m_iDensity) SNAP(m_iTime) SNAP(m_iIterNum) SNAP(m_iStatRatio) SNAP(m_iLog) SNAP(m_iThread) SNAP(m_iNReq)
    SNAP(m_iCpuThroughputStreams) SNAP(m_iCpuThreadsPerStream) SNAP(m_iBufferSharing) SNAP(m_iCpuMonitorRatio)
    SNAP(m_iGpuMonitorRatio) SNAP(m_iVpuMonitorRatio) SNAP(m_iMultiMonitorRatio) SNAP(m_dFreqMax) SNAP(m_dFreqMin)
    SNAP(m_dUsageMax) SNAP(m_dUsageMin) SNAP(m_bCpuShareNet) SNAP(m_bGpuShareNet) SNAP(m_bVpuShareNet)
    SNAP(m_bMultiShareNet) SNAP(m_bPipeline) SNAP(m_bUnbindVpu) SNAP(m_bOutputPts) SNAP(m_bOutputSourceUrl)
    SNAP(m_strGraph) SNAP(m_strOptimizerCfg) SNAP(m_strVpuHwConfig) SNAP(m_bVpuHwConfig) SNAP(m_vSysThreadGroup)
    SNAP(m_vOutputTag) SNAP(m_vMultiDevice) SNAP(m_iInferDeviceMask) SNAP(m_iMultiDeviceMask) SNAP(m_iDecDeviceMask)
    SNAP(m_iEncDeviceMask) SNAP(m_iVppDeviceMask) SNAP(m_mTaskMgrCfg) SNAP(m_mDeviceMgrCfg) SNAP(m_mCpuDeviceCfg)
    SNAP(m_mGpuDeviceCfg) SNAP(m_mVpuDeviceCfg) SNAP(m_mMultiDeviceCfg) SNAP(m_mGpuVppCfg)
    SNAP(m_vMultiDeviceCfgPerModel) SNAP(m_vDecUrl) SNAP(m_vvDecOutput) SNAP(m_DecPostProc) SNAP(m_DecGetObject)
    SNAP(m_vDecCache) SNAP(m_vDecTag) SNAP(m_vDecThreadGroup) SNAP(m_vDecThread) SNAP(m_vDecNReq)
    SNAP(m_vDecCpuAffinity) SNAP(m_vDecLoop) SNAP(m_vDecSkip) SNAP(m_vDecVppMode) SNAP(m_vDecColorMatrix)
    SNAP(m_vDecOrigin) SNAP(m_vDemuxUrl) SNAP(m_DemuxPostProc) SNAP(m_DemuxGetObject) SNAP(m_vDemuxTag)
    SNAP(m_vDemuxCpuAffinity) SNAP(m_vDemuxThreadGroup) SNAP(m_vDemuxLoop) SNAP(m_vVppMode) SNAP(m_vVppColorMatrix)
    SNAP(m_vVppMaxCrop) SNAP(m_vvVppCropX) SNAP(m_vvVppCropY) SNAP(m_vvVppCropW) SNAP(m_vvVppCropH)
    SNAP(m_vvVppFormat) SNAP(m_VppPreProc) SNAP(m_VppPostProc) SNAP(m_VppGetObject) SNAP(m_vVppCache)
    SNAP(m_vVppTag) SNAP(m_vVppThreadGroup) SNAP(m_vVppThread) SNAP(m_vVppNReq) SNAP(m_vVppCpuAffinity)
    SNAP(m_vVppSfcScaleScore) SNAP(m_vVppEuScaleScore) SNAP(m_vVppSfcWeight) SNAP(m_vVppEuWeight)
    SNAP(m_GenericPreProc) SNAP(m_GenericPostProc) SNAP(m_GenericGetObject) SNAP(m_vGenericTag)
    SNAP(m_vGenericThread) SNAP(m_vGenericOutputNetworkInfo) SNAP(m_vImageInputTag) SNAP(m_vEncUrl)
    SNAP(m_EncPostProc) SNAP(m_EncPreProc) SNAP(m_EncGetObject) SNAP(m_vEncTag) SNAP(m_vEncThreadGroup)
    SNAP(m_vEncThread) SNAP(m_vEncNReq) SNAP(m_vEncBitrate) SNAP(m_vEncWidth) SNAP(m_vEncHeight)
    SNAP(m_vEncTimebaseNum) SNAP(m_vEncTimebaseDen) SNAP(m_vEncFramerateNum) SNAP(m_vEncFramerateDen)
    SNAP(m_vEncGop) SNAP(m_vEncMaxBFrames) SNAP(m_vEncRefsNum) SNAP(m_vEncRcMode) SNAP(m_vEncCodecType)
    SNAP(m_vEncMux) SNAP(m_vEncMemType) SNAP(m_vEncEncType) SNAP(m_vEncLowPower) SNAP(m_strOptimizerName)
    SNAP(m_iPsoSwarmNum) SNAP(m_iPsoIterNum) SNAP(m_dPsoScaleMin) SNAP(m_dPsoScaleMax) SNAP(m_dPsoUpdateMin)
    SNAP(m_dPsoUpdateMax) SNAP(m_dPsoUpdateWeight) SNAP(m_dPsoUpdateCp) SNAP(m_dPsoUpdateCg) SNAP(m_bPsoRuntime)
    SNAP(m_iGaIterNum) SNAP(m_iGaPopSize) SNAP(m_dGaCrossoverCoef) SNAP(m_dGaMutationCoef)
#undef SNAP
    return os.str();
}

}  // namespace cfgtest
