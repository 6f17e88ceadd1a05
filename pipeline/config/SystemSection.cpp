// [System]: settings of the pipeline as a whole. Most entries are single
// values (the last line wins); the device configuration maps are written
// here for the routines, the task manager and the device manager.
#include "ConfigSection.h"
#include "ConfigValues.h"
#include "TrainParams.h"

namespace sorv {
namespace cfg {
namespace {

using S = ParserStore;
using V = const KeyValue&;

// A limit is a fraction from 0.0 to 1.0.
constexpr Accepts kFraction = real(0.0, 1.0);

// Rules of [System], one per key: the value's accepted form, the refusal message and a handler
// that writes the checked value into the store. Most handlers return true whatever they write, so
// their value is turned away only by its accepted form; the train_ keys instead return whatever
// queueSystemTrain returns for their range text.
const KeyRule kRules[] = {
    key("time", integer(kMinTime, INT_MAX), "Invalid System time!", [](KeyContext& c, V v) {
        c.store.m_iTime = v.integer;
        return true;
    }),
    key("stat_ratio", count(), "Invalid System stat_ratio!", [](KeyContext& c, V v) {
        c.store.m_iStatRatio = v.integer;
        return true;
    }),
    key("thread_group", text(), "Invalid System thread_group!", [](KeyContext& c, V v) {
        // Unlike the single-valued keys, every thread_group line is kept. It is appended to the
        // list and to the task manager's "ThreadGroup" entry, each time with a leading ':'. Lines
        // "a" then "b" leave ":a:b" there when the entry started absent, since operator[] inserts
        // an empty string first.
        c.store.m_vSysThreadGroup.emplace_back(v.text);
        std::string& groups = c.store.m_mTaskMgrCfg["ThreadGroup"];
        groups += ':';
        groups += v.text;
        return true;
    }),
    key("thread", count(), "Invalid System thread!", [](KeyContext& c, V v) {
        c.store.m_iThread = v.integer;
        return true;
    }),
    key("train_thread", range(), "Invalid System train_thread!",
        [](KeyContext& c, V v) { return queueSystemTrain(c, v.text, &S::m_iThread); }),
    key("nreq", count(), "Invalid System nreq!", [](KeyContext& c, V v) {
        c.store.m_iNReq = v.integer;
        return true;
    }),
    key("train_nreq", range(), "Invalid System train_nreq!",
        [](KeyContext& c, V v) { return queueSystemTrain(c, v.text, &S::m_iNReq); }),
    key("log", count(), "Invalid System log!", [](KeyContext& c, V v) {
        c.store.m_iLog = v.integer;
        return true;
    }),
    key("freq_max", kFraction, "Invalid System freq_max!", [](KeyContext& c, V v) {
        // The four limit keys share kFraction (0.0 to 1.0) and differ only in the DeviceLimit they
        // pass.
        c.store.setDeviceLimit(DeviceLimit::FreqMax, v.real);
        return true;
    }),
    key("freq_min", kFraction, "Invalid System freq_min!", [](KeyContext& c, V v) {
        c.store.setDeviceLimit(DeviceLimit::FreqMin, v.real);
        return true;
    }),
    key("usage_max", kFraction, "Invalid System usage_max!", [](KeyContext& c, V v) {
        c.store.setDeviceLimit(DeviceLimit::UsageMax, v.real);
        return true;
    }),
    key("usage_min", kFraction, "Invalid System usage_min!", [](KeyContext& c, V v) {
        c.store.setDeviceLimit(DeviceLimit::UsageMin, v.real);
        return true;
    }),
    key("cpu_monitor_ratio", count(), "Invalid System cpu_monitor_ratio!", [](KeyContext& c, V v) {
        c.store.m_iCpuMonitorRatio = v.integer;
        return true;
    }),
    key("gpu_monitor_ratio", count(), "Invalid System gpu_monitor_ratio!", [](KeyContext& c, V v) {
        c.store.m_iGpuMonitorRatio = v.integer;
        return true;
    }),
    key("vpu_monitor_ratio", count(), "Invalid System vpu_monitor_ratio!", [](KeyContext& c, V v) {
        c.store.m_iVpuMonitorRatio = v.integer;
        return true;
    }),
    key("cpu_bind_thread", words("YES|NO"), "Invalid System cpu_bind_thread!", [](KeyContext& c, V v) {
        // The accepted word itself, "YES" or "NO", is copied into the CPU device map under
        // CPU_BIND_THREAD.
        c.store.m_mCpuDeviceCfg["CPU_BIND_THREAD"] = v.text;
        return true;
    }),
    key("cpu_throughput_streams", anyInteger(), "Invalid System cpu_throughput_streams!", [](KeyContext& c, V v) {
        c.store.m_iCpuThroughputStreams = v.integer;
        return true;
    }),
    key("train_cpu_throughput_streams", range(), "Invalid System train_cpu_throughput_streams!",
        [](KeyContext& c, V v) { return queueSystemTrain(c, v.text, &S::m_iCpuThroughputStreams); }),
    key("cpu_threads_per_stream", count(), "Invalid System cpu_threads_per_stream!", [](KeyContext& c, V v) {
        c.store.m_iCpuThreadsPerStream = v.integer;
        return true;
    }),
    key("train_cpu_threads_per_stream", range(), "Invalid System train_cpu_threads_per_stream!",
        [](KeyContext& c, V v) { return queueSystemTrain(c, v.text, &S::m_iCpuThreadsPerStream); }),
    key("vpu_hw_config", anything(), "", [](KeyContext& c, V v) {
        // A null text is replaced by the empty string before it reaches setVpuHwConfig; the empty
        // message goes with a rule that accepts anything.
        c.store.setVpuHwConfig(v.text ? v.text : "");  // never refused
        return true;
    }),
    key("cpu_share_net", flag(), "Invalid System cpu_share_net!", [](KeyContext& c, V v) {
        c.store.m_bCpuShareNet = v.flag;
        return true;
    }),
    key("gpu_share_net", flag(), "Invalid System gpu_share_net!", [](KeyContext& c, V v) {
        c.store.m_bGpuShareNet = v.flag;
        return true;
    }),
    key("vpu_share_net", flag(), "Invalid System vpu_share_net!", [](KeyContext& c, V v) {
        c.store.m_bVpuShareNet = v.flag;
        return true;
    }),
    key("multid_share_net", flag(), "Invalid System multid_share_net!", [](KeyContext& c, V v) {
        c.store.m_bMultiShareNet = v.flag;
        return true;
    }),
    // "false" changes none of the device masks.
    key("cpu_inference", flag(), "Invalid System cpu_inference!", [](KeyContext& c, V v) {
        // The inference bits accumulate across keys: cpu_inference and gpu_inference both true
        // leave DEVICE_CPU | DEVICE_GPU_GENX in the mask.
        if (v.flag) c.store.m_iInferDeviceMask |= DEVICE_CPU;
        return true;
    }),
    key("gpu_inference", flag(), "Invalid System gpu_inference!", [](KeyContext& c, V v) {
        if (v.flag) c.store.m_iInferDeviceMask |= DEVICE_GPU_GENX;
        return true;
    }),
    key("vpu_inference", flag(), "Invalid System vpu_inference!", [](KeyContext& c, V v) {
        if (v.flag) c.store.m_iInferDeviceMask |= DEVICE_VPU_MOVI;
        return true;
    }),
    key(
        "multi_device_inference", text(), "Invalid System multi_device_inference!",
        [](KeyContext& c, V v) {
            // The text goes to setMultiDeviceInference; the second callable takes only the store
            // and marks DEVICE_MULTI in the inference mask.
            c.store.setMultiDeviceInference(v.text);
            return true;
        },
        [](Parser& store) { store.m_iInferDeviceMask |= DEVICE_MULTI; }),  // set before the value is checked
    key("cpu_decode", flag(), "Invalid System cpu_decode!", [](KeyContext& c, V v) {
        // Decode and vpp masks use plain bits rather than DEVICE_ constants: cpu is 1 and gpu is
        // 2, so both keys true give 3.
        if (v.flag) c.store.m_iDecDeviceMask |= 1;
        return true;
    }),
    key("gpu_decode", flag(), "Invalid System gpu_decode!", [](KeyContext& c, V v) {
        if (v.flag) c.store.m_iDecDeviceMask |= 2;
        return true;
    }),
    key("cpu_vpp", flag(), "Invalid System cpu_vpp!", [](KeyContext& c, V v) {
        if (v.flag) c.store.m_iVppDeviceMask |= 1;
        return true;
    }),
    key("gpu_vpp", flag(), "Invalid System gpu_vpp!", [](KeyContext& c, V v) {
        if (v.flag) c.store.m_iVppDeviceMask |= 2;
        return true;
    }),
    key("cpu_affinity", mask(), "Invalid System cpu_affinity!", [](KeyContext& c, V v) {
        // mask() decides the accepted form; the text, not a number, is handed to setCpuAffinity.
        c.store.setCpuAffinity(v.text);
        return true;
    }),
    key("density", integer(kMinDensity, INT_MAX), "Invalid System density!", [](KeyContext& c, V v) {
        c.store.m_iDensity = v.integer;
        return true;
    }),
    key("graph", text(), "Invalid System graph!", [](KeyContext& c, V v) {
        c.store.m_strGraph = v.text;
        c.store.m_strGraphLine = lineText(c.line, c.source, c.text);
        return true;
    }),
    key("pipeline", flag(), "Invalid System pipeline!", [](KeyContext& c, V v) {
        // This flag decides whether the graph text is read at all: with it false, stageGraphFault
        // returns the empty text.
        c.store.m_bPipeline = v.flag;
        return true;
    }),
    key("vpubHW", flag(), "Invalid System vpubHW!", [](KeyContext& c, V v) {
        // The flag is written as the word "YES" or "NO" under VPU_B_HW.
        c.store.m_mVpuDeviceCfg["VPU_B_HW"] = v.flag ? "YES" : "NO";
        return true;
    }),
    key("unbind_vpu", flag(), "Invalid System unbind_vpu!", [](KeyContext& c, V v) {
        c.store.setUnbindVpu(v.flag);
        return true;
    }),
    key("vpu_runtime_priority", integer(0, INT_MAX, "kept as written"), "Invalid System vpu_runtime_priority!",
        [](KeyContext& c, V v) {
            c.store.m_mVpuDeviceCfg["VPU_RUNTIME_PRIORITY"] = v.text;  // the text, not the number
            return true;
        }),
    key("vpu_mode", words("bypass|squeeze"), "Invalid System vpu_mode!", [](KeyContext& c, V v) {
        c.store.m_mVpuDeviceCfg["VPU_MODE"] = v.text;
        return true;
    }),
    key("buffersharing", integer(-1, 2), "Invalid System buffersharing!", [](KeyContext& c, V v) {
        c.store.m_iBufferSharing = v.integer;
        return true;
    }),
    key("outputtag", stageTag(), "Invalid System outputtag!", [](KeyContext& c, V v) {
        // Each outputtag line adds one tag, so repeated lines accumulate in order, duplicates
        // included, instead of replacing each other.
        c.store.m_vOutputTag.push_back(v.integer);
        return true;
    }),
    key("output_pts", flag(), "Invalid System output_pts!", [](KeyContext& c, V v) {
        c.store.m_bOutputPts = v.flag;
        return true;
    }),
    key("output_source_url", flag(), "Invalid System output_source_url!", [](KeyContext& c, V v) {
        c.store.m_bOutputSourceUrl = v.flag;
        return true;
    }),
    key("iter_num", integer(1, INT_MAX), "Invalid iter_num!", [](KeyContext& c, V v) {
        c.store.m_iIterNum = v.integer;
        return true;
    }),
    readKey("optimizer_cfg", text(), "Invalid train configuration file path!", [](KeyContext& c, V v) {
        // The path text is stored as given.
        c.store.m_strOptimizerCfg = v.text;
        return true;
    }),
};

}  // namespace

// A function-local static: the section is built from kRules on the first call and every later call
// returns the same object. C++ runs that first construction once even when threads reach it
// together.
const Section& systemSection() {
    static const Section section(kRules, "[System]", "system");
    return section;
}

}  // namespace cfg
}  // namespace sorv
