// The parsed configuration of one pipeline: every setting read from a
// pipeline configuration text, a launcher command line or an optimizer
// configuration file. The executor reads the entries directly; the setters
// of trainable parameters write them while the optimizer tunes the pipeline.
//
// Entry kinds: single values (a later line overwrites), bit masks (lines only
// OR bits in), lists (each key line appends one element; element j comes from
// the (j+1)-th line of its key over all occurrences of the section), lists of
// lists (one inner list per [Decode] / [Vpp] occurrence), string maps (last
// writer wins), the optimizer reference and the optimizer-tuning entries.
//
// Not thread-safe: load, reset, reads and the trainable-parameter setters
// all run on the executor's thread.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "type.h"

namespace sorv {

class ParamOptimizerIF;

using StringMap = std::map<std::string, std::string>;

// A Python hook per stage: element i of both lists comes from the same line.
struct PyHookList {
    std::vector<std::string> m_vFile;
    std::vector<std::string> m_vFunc;
};

// The get-object hook: file, function and the string parameter of the call.
struct PyObjectHookList {
    std::vector<std::string> m_vFile;
    std::vector<std::string> m_vFunc;
    std::vector<std::string> m_vParam;
};

// Bits of the inference device mask are the sorv::DeviceType values 1, 2, 4
// and 16; the multi-device mask uses 1 CPU, 2 GPU, 4 VPU (HDDL); the decode,
// encode and VPP masks use 1 CPU, 2 GPU.
struct ParserStore {
    // ---- [Inference]: one element per key line ----
    std::vector<std::string> m_vInferModel;
    std::vector<std::string> m_vInferWeight;
    std::vector<double> m_vInferCpuScaleScore;
    std::vector<double> m_vInferGpuScaleScore;
    std::vector<double> m_vInferVpuScaleScore;
    std::vector<int> m_vInferCpuWeight;
    std::vector<int> m_vInferGpuWeight;
    std::vector<int> m_vInferVpuWeight;
    PyHookList m_InferPreProc;
    PyHookList m_InferPostProc;
    PyObjectHookList m_InferGetObject;
    std::vector<int> m_vInferTag;
    std::vector<int> m_vInferBatch;
    std::vector<int> m_vInferGroup;
    std::vector<std::string> m_vInferThreadGroup;
    std::vector<int> m_vInferThread;
    std::vector<int> m_vInferNReq;
    std::vector<std::string> m_vInferCpuAffinity;
    std::vector<std::string> m_vInferCpuBindThread;  // text as written
    std::vector<int> m_vInferCpuThroughputStreams;
    std::vector<int> m_vInferCpuThreadsPerStream;
    // Score flags: which devices the configuration scored (never cleared by a key).
    bool m_bCpuScored = false;
    bool m_bGpuScored = false;
    bool m_bVpuScored = false;
    bool m_bMultiScored = false;

    // ---- [System]: single values ----
    int m_iDensity = 1;
    int m_iTime = 500;
    int m_iIterNum = 1;  // kept by reset
    int m_iStatRatio = 20;
    int m_iLog = 1;
    int m_iThread = -1;
    int m_iNReq = -1;
    int m_iCpuThroughputStreams = -1;  // kept by reset
    int m_iCpuThreadsPerStream = -1;   // kept by reset
    int m_iBufferSharing = -1;
    int m_iCpuMonitorRatio = 50;
    int m_iGpuMonitorRatio = 50;
    int m_iVpuMonitorRatio = 50;
    int m_iMultiMonitorRatio = 50;  // set only from the command line
    double m_dFreqMax = 1.0;
    double m_dFreqMin = 0.0;
    double m_dUsageMax = 0.9;
    double m_dUsageMin = 0.1;
    bool m_bCpuShareNet = false;
    bool m_bGpuShareNet = false;
    bool m_bVpuShareNet = false;
    bool m_bMultiShareNet = false;
    bool m_bPipeline = false;
    bool m_bUnbindVpu = false;
    bool m_bOutputPts = false;        // kept by reset
    bool m_bOutputSourceUrl = false;  // kept by reset
    std::string m_strGraph;
    // The line that gave graph, as refusals name it ("Line 3 of a.cfg,
    // \"graph=2(1)\""); empty when none did (a command-line option).
    std::string m_strGraphLine;
    std::string m_strOptimizerCfg;  // kept by reset
    std::string m_strVpuHwConfig;
    bool m_bVpuHwConfig = false;  // set by every vpu_hw_config line
    // [System] lists.
    std::vector<std::string> m_vSysThreadGroup;
    std::vector<int> m_vOutputTag;
    std::vector<std::string> m_vMultiDevice;  // comma pieces of multi_device_inference

    // ---- Device masks ----
    int m_iInferDeviceMask = 0;
    int m_iMultiDeviceMask = 0;
    int m_iDecDeviceMask = 0;
    int m_iEncDeviceMask = 0;
    int m_iVppDeviceMask = 0;

    // ---- Configuration maps handed to other components ----
    StringMap m_mTaskMgrCfg;     // task manager: "ThreadGroup", "CPUAffinity"
    StringMap m_mDeviceMgrCfg;   // device manager: "CPUAffinity"
    StringMap m_mCpuDeviceCfg;   // CPU inference routines
    StringMap m_mGpuDeviceCfg;   // GPU inference routines
    StringMap m_mVpuDeviceCfg;   // VPU inference routines
    StringMap m_mMultiDeviceCfg; // multi-device inference routines
    StringMap m_mGpuVppCfg;      // GPU video-processing routines
    // One copy of the multi-device configuration per [Inference] model
    // (filled by the command-line reader's completion steps).
    std::vector<StringMap> m_vMultiDeviceCfgPerModel;

    // ---- [Decode] ----
    std::vector<std::string> m_vDecUrl;
    std::vector<std::vector<DecOutput>> m_vvDecOutput;  // one inner list per [Decode] occurrence
    PyHookList m_DecPostProc;
    PyObjectHookList m_DecGetObject;
    std::vector<int> m_vDecCache;
    std::vector<int> m_vDecTag;
    std::vector<std::string> m_vDecThreadGroup;
    std::vector<int> m_vDecThread;
    std::vector<int> m_vDecNReq;
    std::vector<std::string> m_vDecCpuAffinity;
    std::vector<int> m_vDecLoop;
    std::vector<int> m_vDecSkip;
    std::vector<int> m_vDecVppMode;      // 0 or 1
    std::vector<int> m_vDecColorMatrix;  // 0 to 2
    std::vector<int> m_vDecOrigin;       // -1 to 3

    // ---- [Demux] ----
    std::vector<std::string> m_vDemuxUrl;
    PyHookList m_DemuxPostProc;
    PyObjectHookList m_DemuxGetObject;
    std::vector<int> m_vDemuxTag;
    std::vector<std::string> m_vDemuxCpuAffinity;
    std::vector<std::string> m_vDemuxThreadGroup;
    std::vector<int> m_vDemuxLoop;

    // ---- [Vpp] ----
    std::vector<int> m_vVppMode;  // 0 SFC, 1 EU, 2 SFC and EU
    std::vector<int> m_vVppColorMatrix;
    std::vector<int> m_vVppMaxCrop;
    // Output fields: one inner list per [Vpp] occurrence; position j of the
    // five inner lists of one occurrence forms one sorv::VppOutput.
    std::vector<std::vector<int>> m_vvVppCropX;
    std::vector<std::vector<int>> m_vvVppCropY;
    std::vector<std::vector<int>> m_vvVppCropW;
    std::vector<std::vector<int>> m_vvVppCropH;
    std::vector<std::vector<int>> m_vvVppFormat;
    PyHookList m_VppPreProc;
    PyHookList m_VppPostProc;
    PyObjectHookList m_VppGetObject;
    std::vector<int> m_vVppCache;
    std::vector<int> m_vVppTag;
    std::vector<std::string> m_vVppThreadGroup;
    std::vector<int> m_vVppThread;
    std::vector<int> m_vVppNReq;
    std::vector<std::string> m_vVppCpuAffinity;
    // Per-stage VPP scores (filled by the command-line reader's completion steps).
    std::vector<double> m_vVppSfcScaleScore;
    std::vector<double> m_vVppEuScaleScore;
    std::vector<int> m_vVppSfcWeight;
    std::vector<int> m_vVppEuWeight;

    // ---- [Generic] ----
    PyHookList m_GenericPreProc;
    PyHookList m_GenericPostProc;
    PyObjectHookList m_GenericGetObject;
    std::vector<int> m_vGenericTag;
    std::vector<int> m_vGenericThread;
    std::vector<bool> m_vGenericOutputNetworkInfo;

    // ---- [ImageInput] ----
    std::vector<int> m_vImageInputTag;

    // ---- [Encode] ----
    std::vector<std::string> m_vEncUrl;
    PyHookList m_EncPostProc;
    PyHookList m_EncPreProc;
    PyObjectHookList m_EncGetObject;
    std::vector<int> m_vEncTag;
    std::vector<std::string> m_vEncThreadGroup;
    std::vector<int> m_vEncThread;
    std::vector<int> m_vEncNReq;
    std::vector<int> m_vEncBitrate;
    std::vector<int> m_vEncWidth;
    std::vector<int> m_vEncHeight;
    std::vector<int> m_vEncTimebaseNum;
    std::vector<int> m_vEncTimebaseDen;
    std::vector<int> m_vEncFramerateNum;
    std::vector<int> m_vEncFramerateDen;
    std::vector<int> m_vEncGop;        // 1 to 250
    std::vector<int> m_vEncMaxBFrames;
    std::vector<int> m_vEncRefsNum;    // 1 to 16
    std::vector<int> m_vEncRcMode;     // 0 to 2
    std::vector<std::string> m_vEncCodecType;  // "h264" or "h265"
    std::vector<std::string> m_vEncMux;
    std::vector<std::string> m_vEncMemType;    // "video" or "system"
    std::vector<int> m_vEncEncType;    // 0 to 4
    std::vector<bool> m_vEncLowPower;

    // ---- Optimizer reference and optimizer-tuning entries (kept by reset) ----
    // Assigned by the executor's end-of-text hook; does not own the optimizer.
    std::weak_ptr<ParamOptimizerIF> m_wpOptimizer;
    std::string m_strOptimizerName;
    int m_iPsoSwarmNum = 5;
    int m_iPsoIterNum = 10;
    double m_dPsoScaleMin = 1.0;
    double m_dPsoScaleMax = 100.0;
    double m_dPsoUpdateMin = -5.0;
    double m_dPsoUpdateMax = 5.0;
    double m_dPsoUpdateWeight = 0.8;
    double m_dPsoUpdateCp = 0.5;
    double m_dPsoUpdateCg = 0.5;
    bool m_bPsoRuntime = false;
    int m_iGaIterNum = 10;
    int m_iGaPopSize = 5;
    double m_dGaCrossoverCoef = 0.8;
    double m_dGaMutationCoef = 0.1;
};

// Which device limit a [System] limit key (or "-l") sets.
enum class DeviceLimit { FreqMax, FreqMin, UsageMax, UsageMin };

class Parser : public ParserStore {
public:
    // Sets every entry to its default.
    Parser() = default;
    virtual ~Parser() = default;

    // Reads the reader's whole source into the store, adding to what it
    // holds. On success calls `hook` (when set) once after the last line and
    // returns true; on an invalid value logs the reason and returns false at
    // once without calling `hook`. Entries stored before the failure remain.
    virtual bool load(std::function<void()> hook) = 0;

    // Returns the store to its defaults, except the optimizer reference, the
    // optimizer-tuning entries and [System] iter_num, optimizer_cfg,
    // cpu_threads_per_stream, cpu_throughput_streams, output_pts and
    // output_source_url, which keep their values. Every list and map is
    // emptied, so loading the same source again gives the same store.
    virtual void reset();

    // Builds (does not load) the reader that config["Type"] names: "Cmd"
    // (words of config["Cmd"]), "ConfigFile", "OptimizerConfigFile" or
    // "ConfigString". Logs the reason and returns an empty pointer for a
    // missing "Type", an unsupported type or a missing value key.
    static std::shared_ptr<Parser> getParser(std::map<std::string, std::string>& config);

    // ---- Store operations shared by the readers ----

    // Opens a new decode / VPP stage: one empty inner output list.
    void addDecodeStage();
    void addVppStage();

    // Inserts, for each bit of the multi-device mask (1 CPU, 2 GPU, 4 VPU in
    // this order), the entries of that device configuration that the
    // multi-device configuration does not hold yet.
    void mergeMultiDeviceConfig();

    // Effects of a multi-device selection text such as "HDDL(100),GPU(1)":
    // bit 16 of the inference device mask, "MULTI" in the multi-device
    // configuration, multi-device mask bits for "CPU", "GPU" and "HDDL", and
    // every comma piece (empty ones too) appended to the multi-device list.
    void setMultiDeviceInference(const char* value);

    // Stores a device limit and its "%f" text under its LIMIT_* key in the
    // CPU, GPU and VPU device configurations and the GPU VPP configuration.
    void setDeviceLimit(DeviceLimit which, double value);

    // "CPUAffinity" in the task-manager, device-manager and CPU device
    // configurations.
    void setCpuAffinity(const char* value);

    // unbind_vpu and "VPU_BIND_DEVICE" ("NO" when unbound, else "YES").
    void setUnbindVpu(bool unbind);

    // vpu_hw_config text, its flag and "VPU_HW_CONFIG".
    void setVpuHwConfig(const char* value);

    // One multi_scalescore line: 1.0 to each [Inference] scale-score list and
    // 1 to each weight list (the multi-device score flag is the caller's).
    void addMultiScores();
};

}  // namespace sorv
