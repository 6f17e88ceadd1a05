// [Inference]: one inference stage per occurrence; every key appends to its list.
#include <climits>
#include <cmath>

#include "ConfigSection.h"
#include "ConfigValues.h"
#include "TrainParams.h"

namespace sorv {
namespace cfg {
namespace {

// A negative, not-a-number or infinite score is refused.
bool scaleScore(std::vector<double>& list, bool& scored, const char* v, const char* msg) {
    if (!hasValue(v)) return fail(msg);
    const double d = readReal(v);
    if (!std::isfinite(d) || d < 0.0) return fail(msg);
    list.push_back(d);
    scored = true;
    return true;
}

bool deviceWeight(std::vector<int>& list, bool& scored, const char* v, const char* msg) {
    if (!appendCount(list, v, msg)) return false;
    scored = true;
    return true;
}

// A batch holds at least one item and a group at least one frame: a stage
// with an empty batch or group takes no frame at all (and a pass without
// inference would look fast). A value without a number reads as 0 and is
// refused with it.
bool atLeastOne(std::vector<int>& list, const char* v, const char* msg) {
    return appendIntIn(list, v, 1, INT_MAX, msg);
}

using S = ParserStore;

const KeyRule kRules[] = {
    readKey("weight", [](KeyContext& c, const char* v) {
        return appendText(c.store.m_vInferWeight, v, "Invalid Inference weight!\n");
    }),
    modelKey("model", [](KeyContext& c, const char* v) {
        return appendText(c.store.m_vInferModel, v, "Invalid Inference model!\n");
    }),
    key("cpu_scalescore", [](KeyContext& c, const char* v) {
        return scaleScore(c.store.m_vInferCpuScaleScore, c.store.m_bCpuScored, v,
                          "Invalid Inference cpu_scalescore!\n");
    }),
    key("train_cpu_scalescore", [](KeyContext& c, const char* v) {
        return queueListTrain(c, v, &S::m_vInferCpuScaleScore, "Inference", "cpu_scalescore", true,
                              "Invalid Inference train_cpu_scalescore!\n");
    }),
    key("cpu_weight", [](KeyContext& c, const char* v) {
        return deviceWeight(c.store.m_vInferCpuWeight, c.store.m_bCpuScored, v, "Invalid Inference cpu_weight!\n");
    }),
    key("gpu_scalescore", [](KeyContext& c, const char* v) {
        return scaleScore(c.store.m_vInferGpuScaleScore, c.store.m_bGpuScored, v,
                          "Invalid Inference gpu_scalescore!\n");
    }),
    key("train_gpu_scalescore", [](KeyContext& c, const char* v) {
        return queueListTrain(c, v, &S::m_vInferGpuScaleScore, "Inference", "gpu_scalescore", true,
                              "Invalid Inference train_gpu_scalescore!\n");
    }),
    key("gpu_weight", [](KeyContext& c, const char* v) {
        return deviceWeight(c.store.m_vInferGpuWeight, c.store.m_bGpuScored, v, "Invalid Inference gpu_weight!\n");
    }),
    key("vpu_scalescore", [](KeyContext& c, const char* v) {
        return scaleScore(c.store.m_vInferVpuScaleScore, c.store.m_bVpuScored, v,
                          "Invalid Inference vpu_scalescore!\n");
    }),
    key("train_vpu_scalescore", [](KeyContext& c, const char* v) {
        return queueListTrain(c, v, &S::m_vInferVpuScaleScore, "Inference", "vpu_scalescore", true,
                              "Invalid Inference train_vpu_scalescore!\n");
    }),
    key("vpu_weight", [](KeyContext& c, const char* v) {
        return deviceWeight(c.store.m_vInferVpuWeight, c.store.m_bVpuScored, v, "Invalid Inference vpu_weight!\n");
    }),
    key("multi_scalescore", [](KeyContext& c, const char* v) {
        // The six default elements go in before the value is checked.
        c.store.addMultiScores();
        if (!hasValue(v)) return fail("Invalid Inference multi_scalescore!\n");
        c.store.m_bMultiScored = true;
        return true;
    }),
    hookKey("pre_processing", [](KeyContext& c, const char* v) {
        return appendHookValue(c.store.m_InferPreProc, v, "Invalid Inference pre_processing!\n");
    }),
    hookKey("post_processing", [](KeyContext& c, const char* v) {
        return appendHookValue(c.store.m_InferPostProc, v, "Invalid Inference post_processing!\n");
    }),
    hookKey("get_object", [](KeyContext& c, const char* v) {
        return appendObjectHookValue(c.store.m_InferGetObject, v, "Invalid Inference get_object!\n");
    }),
    key("tag", [](KeyContext& c, const char* v) {
        return appendCount(c.store.m_vInferTag, v, "Invalid Inference tag!\n");
    }),
    key("batch", [](KeyContext& c, const char* v) {
        return atLeastOne(c.store.m_vInferBatch, v, "Invalid Inference batch!\n");
    }),
    key("train_batch", [](KeyContext& c, const char* v) {
        return queueListTrain(c, v, &S::m_vInferBatch, "Inference", "batch", true, "Invalid Inference train_batch!\n");
    }),
    key("group", [](KeyContext& c, const char* v) {
        return atLeastOne(c.store.m_vInferGroup, v, "Invalid Inference group!\n");
    }),
    key("train_group", [](KeyContext& c, const char* v) {
        return queueListTrain(c, v, &S::m_vInferGroup, "Inference", "group", true, "Invalid Inference train_group!\n");
    }),
    key("thread_group", [](KeyContext& c, const char* v) {
        return appendText(c.store.m_vInferThreadGroup, v, "Invalid Inference thread_group!\n");
    }),
    key("thread", [](KeyContext& c, const char* v) {
        return appendCount(c.store.m_vInferThread, v, "Invalid Inference thread!\n");
    }),
    key("train_thread", [](KeyContext& c, const char* v) {
        return queueListTrain(c, v, &S::m_vInferThread, "Inference", "thread", true,
                              "Invalid Inference train_thread!\n");
    }),
    key("nreq", [](KeyContext& c, const char* v) {
        return appendCount(c.store.m_vInferNReq, v, "Invalid Inference nreq!\n");
    }),
    key("train_nreq", [](KeyContext& c, const char* v) {
        return queueListTrain(c, v, &S::m_vInferNReq, "Inference", "nreq", true, "Invalid Inference train_nreq!\n");
    }),
    key("cpu_affinity", [](KeyContext& c, const char* v) {
        return appendAffinity(c.store.m_vInferCpuAffinity, v, "Invalid Inference cpu_affinity!\n");
    }),
    key("cpu_bind_thread", [](KeyContext& c, const char* v) {
        // Checked as an integer, stored as written.
        int unused;
        if (!readIntIn(v, 0, INT_MAX, "Invalid Inference cpu_bind_thread!\n", unused)) return false;
        c.store.m_vInferCpuBindThread.emplace_back(v);
        return true;
    }),
    key("cpu_throughput_streams", [](KeyContext& c, const char* v) {
        // Any int, negative ones included.
        return appendIntIn(c.store.m_vInferCpuThroughputStreams, v, INT_MIN, INT_MAX,
                           "Invalid Inference cpu_throughput_streams!\n");
    }),
    key("train_cpu_throughput_streams", [](KeyContext& c, const char* v) {
        return queueListTrain(c, v, &S::m_vInferCpuThroughputStreams, "Inference", "cpu_throughput_streams", true,
                              "Invalid Inference train_cpu_throughput_streams!\n");
    }),
    key("cpu_threads_per_stream", [](KeyContext& c, const char* v) {
        return appendCount(c.store.m_vInferCpuThreadsPerStream, v, "Invalid Inference cpu_threads_per_stream!\n");
    }),
    key("train_cpu_threads_per_stream", [](KeyContext& c, const char* v) {
        return queueListTrain(c, v, &S::m_vInferCpuThreadsPerStream, "Inference", "cpu_threads_per_stream", true,
                              "Invalid Inference train_cpu_threads_per_stream!\n");
    }),
};

}  // namespace

const Section& inferenceSection() {
    static const Section section(kRules, "Inference");
    return section;
}

}  // namespace cfg
}  // namespace sorv
