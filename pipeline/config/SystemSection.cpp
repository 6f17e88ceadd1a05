// [System]: settings of the pipeline as a whole. Most entries are single
// values (the last line wins); the device configuration maps are written
// here for the routines, the task manager and the device manager.
#include <cstring>

#include "ConfigSection.h"
#include "ConfigValues.h"
#include "TrainParams.h"

namespace sorv {
namespace cfg {
namespace {

// A limit is a fraction from 0.0 to 1.0; not-a-number is refused.
bool limit(KeyContext& c, DeviceLimit which, const char* v, const char* msg) {
    if (!hasValue(v)) return fail(msg);
    const double d = readReal(v);
    if (!(d >= 0.0 && d <= 1.0)) return fail(msg);
    c.store.setDeviceLimit(which, d);
    return true;
}

bool oneOf(const char* v, const char* a, const char* b) {
    return v != nullptr && (std::strcmp(v, a) == 0 || std::strcmp(v, b) == 0);
}

using S = ParserStore;

const KeyRule kRules[] = {
    key("time", [](KeyContext& c, const char* v) {
        return setIntIn(c.store.m_iTime, v, INT_MIN, INT_MAX, "Invalid System time!\n");
    }),
    key("stat_ratio", [](KeyContext& c, const char* v) {
        return setCount(c.store.m_iStatRatio, v, "Invalid System stat_ratio!\n");
    }),
    key("thread_group", [](KeyContext& c, const char* v) {
        if (!appendText(c.store.m_vSysThreadGroup, v, "Invalid System thread_group!\n")) return false;
        std::string& groups = c.store.m_mTaskMgrCfg["ThreadGroup"];
        groups += ':';
        groups += v;
        return true;
    }),
    key("thread", [](KeyContext& c, const char* v) {
        return setCount(c.store.m_iThread, v, "Invalid System thread!\n");
    }),
    key("train_thread", [](KeyContext& c, const char* v) {
        return queueSystemTrain(c, v, &S::m_iThread, "thread", "Invalid System train_thread!\n");
    }),
    key("nreq", [](KeyContext& c, const char* v) {
        return setCount(c.store.m_iNReq, v, "Invalid System nreq!\n");
    }),
    key("train_nreq", [](KeyContext& c, const char* v) {
        return queueSystemTrain(c, v, &S::m_iNReq, "nreq", "Invalid System train_nreq!\n");
    }),
    key("log", [](KeyContext& c, const char* v) {
        return setCount(c.store.m_iLog, v, "Invalid System log!\n");
    }),
    key("freq_max", [](KeyContext& c, const char* v) {
        return limit(c, DeviceLimit::FreqMax, v, "Invalid System freq_max!\n");
    }),
    key("freq_min", [](KeyContext& c, const char* v) {
        return limit(c, DeviceLimit::FreqMin, v, "Invalid System freq_min!\n");
    }),
    key("usage_max", [](KeyContext& c, const char* v) {
        return limit(c, DeviceLimit::UsageMax, v, "Invalid System usage_max!\n");
    }),
    key("usage_min", [](KeyContext& c, const char* v) {
        return limit(c, DeviceLimit::UsageMin, v, "Invalid System usage_min!\n");
    }),
    key("cpu_monitor_ratio", [](KeyContext& c, const char* v) {
        return setCount(c.store.m_iCpuMonitorRatio, v, "Invalid System cpu_monitor_ratio!\n");
    }),
    key("gpu_monitor_ratio", [](KeyContext& c, const char* v) {
        return setCount(c.store.m_iGpuMonitorRatio, v, "Invalid System gpu_monitor_ratio!\n");
    }),
    key("vpu_monitor_ratio", [](KeyContext& c, const char* v) {
        return setCount(c.store.m_iVpuMonitorRatio, v, "Invalid System vpu_monitor_ratio!\n");
    }),
    key("cpu_bind_thread", [](KeyContext& c, const char* v) {
        if (!oneOf(v, "YES", "NO")) return fail("Invalid System cpu_bind_thread!\n");
        c.store.m_mCpuDeviceCfg["CPU_BIND_THREAD"] = v;
        return true;
    }),
    key("cpu_throughput_streams", [](KeyContext& c, const char* v) {
        return setIntIn(c.store.m_iCpuThroughputStreams, v, INT_MIN, INT_MAX,
                        "Invalid System cpu_throughput_streams!\n");
    }),
    key("train_cpu_throughput_streams", [](KeyContext& c, const char* v) {
        return queueSystemTrain(c, v, &S::m_iCpuThroughputStreams, "cpu_throughput_streams",
                                "Invalid System train_cpu_throughput_streams!\n");
    }),
    key("cpu_threads_per_stream", [](KeyContext& c, const char* v) {
        return setCount(c.store.m_iCpuThreadsPerStream, v, "Invalid System cpu_threads_per_stream!\n");
    }),
    key("train_cpu_threads_per_stream", [](KeyContext& c, const char* v) {
        return queueSystemTrain(c, v, &S::m_iCpuThreadsPerStream, "cpu_threads_per_stream",
                                "Invalid System train_cpu_threads_per_stream!\n");
    }),
    key("vpu_hw_config", [](KeyContext& c, const char* v) {
        c.store.setVpuHwConfig(v ? v : "");  // never refused
        return true;
    }),
    key("cpu_share_net", [](KeyContext& c, const char* v) {
        return setFlag(c.store.m_bCpuShareNet, v, "Invalid System cpu_share_net!\n");
    }),
    key("gpu_share_net", [](KeyContext& c, const char* v) {
        return setFlag(c.store.m_bGpuShareNet, v, "Invalid System gpu_share_net!\n");
    }),
    key("vpu_share_net", [](KeyContext& c, const char* v) {
        return setFlag(c.store.m_bVpuShareNet, v, "Invalid System vpu_share_net!\n");
    }),
    key("multid_share_net", [](KeyContext& c, const char* v) {
        return setFlag(c.store.m_bMultiShareNet, v, "Invalid System multid_share_net!\n");
    }),
    key("cpu_inference", [](KeyContext& c, const char* v) {
        return flagBit(c.store.m_iInferDeviceMask, DEVICE_CPU, v, "Invalid System cpu_inference!\n");
    }),
    key("gpu_inference", [](KeyContext& c, const char* v) {
        return flagBit(c.store.m_iInferDeviceMask, DEVICE_GPU_GENX, v, "Invalid System gpu_inference!\n");
    }),
    key("vpu_inference", [](KeyContext& c, const char* v) {
        return flagBit(c.store.m_iInferDeviceMask, DEVICE_VPU_MOVI, v, "Invalid System vpu_inference!\n");
    }),
    key("multi_device_inference", [](KeyContext& c, const char* v) {
        c.store.m_iInferDeviceMask |= DEVICE_MULTI;  // set before the value is checked
        if (!hasValue(v)) return fail("Invalid System multi_device_inference!\n");
        c.store.setMultiDeviceInference(v);
        return true;
    }),
    key("cpu_decode", [](KeyContext& c, const char* v) {
        return flagBit(c.store.m_iDecDeviceMask, 1, v, "Invalid System cpu_decode!\n");
    }),
    key("gpu_decode", [](KeyContext& c, const char* v) {
        return flagBit(c.store.m_iDecDeviceMask, 2, v, "Invalid System gpu_decode!\n");
    }),
    key("cpu_vpp", [](KeyContext& c, const char* v) {
        return flagBit(c.store.m_iVppDeviceMask, 1, v, "Invalid System cpu_vpp!\n");
    }),
    key("gpu_vpp", [](KeyContext& c, const char* v) {
        return flagBit(c.store.m_iVppDeviceMask, 2, v, "Invalid System gpu_vpp!\n");
    }),
    key("cpu_affinity", [](KeyContext& c, const char* v) {
        if (!isBitMask(v)) return fail("Invalid System cpu_affinity!\n");
        c.store.setCpuAffinity(v);
        return true;
    }),
    key("density", [](KeyContext& c, const char* v) {
        int density;
        if (!readIntIn(v, INT_MIN, INT_MAX, "Invalid System density!\n", density)) return false;
        if (!densityAllowed(density)) return fail(("Invalid System density! " + densityFault(density) + "\n").c_str());
        c.store.m_iDensity = density;
        return true;
    }),
    key("graph", [](KeyContext& c, const char* v) {
        if (!hasValue(v)) return fail("Invalid System graph!\n");
        c.store.m_strGraph = v;
        return true;
    }),
    key("pipeline", [](KeyContext& c, const char* v) {
        return setFlag(c.store.m_bPipeline, v, "Invalid System pipeline!\n");
    }),
    key("vpubHW", [](KeyContext& c, const char* v) {
        bool on;
        if (!setFlag(on, v, "Invalid System vpubHW!\n")) return false;
        c.store.m_mVpuDeviceCfg["VPU_B_HW"] = on ? "YES" : "NO";
        return true;
    }),
    key("unbind_vpu", [](KeyContext& c, const char* v) {
        bool unbind;
        if (!setFlag(unbind, v, "Invalid System unbind_vpu!\n")) return false;
        c.store.setUnbindVpu(unbind);
        return true;
    }),
    key("vpu_runtime_priority", [](KeyContext& c, const char* v) {
        // Checked as an integer, stored as written.
        int unused;
        if (!readIntIn(v, 0, INT_MAX, "Invalid System vpu_runtime_priority!\n", unused)) return false;
        c.store.m_mVpuDeviceCfg["VPU_RUNTIME_PRIORITY"] = v;
        return true;
    }),
    key("vpu_mode", [](KeyContext& c, const char* v) {
        if (!oneOf(v, "bypass", "squeeze")) return fail("Invalid System vpu_mode!\n");
        c.store.m_mVpuDeviceCfg["VPU_MODE"] = v;
        return true;
    }),
    key("buffersharing", [](KeyContext& c, const char* v) {
        return setIntIn(c.store.m_iBufferSharing, v, -1, 2, "Invalid System buffersharing!\n");
    }),
    key("outputtag", [](KeyContext& c, const char* v) {
        return appendCount(c.store.m_vOutputTag, v, "Invalid System outputtag!\n");
    }),
    key("output_pts", [](KeyContext& c, const char* v) {
        return setFlag(c.store.m_bOutputPts, v, "Invalid System output_pts!\n");
    }),
    key("output_source_url", [](KeyContext& c, const char* v) {
        return setFlag(c.store.m_bOutputSourceUrl, v, "Invalid System output_source_url!\n");
    }),
    key("iter_num", [](KeyContext& c, const char* v) {
        return setIntIn(c.store.m_iIterNum, v, 1, INT_MAX, "Invalid iter_num!\n");
    }),
    readKey("optimizer_cfg", [](KeyContext& c, const char* v) {
        if (!hasValue(v)) return fail("Invalid train configuration file path!\n");
        c.store.m_strOptimizerCfg = v;
        return true;
    }),
};

}  // namespace

const Section& systemSection() {
    static const Section section(kRules, "system");
    return section;
}

}  // namespace cfg
}  // namespace sorv
