// [Inference]: one inference stage per occurrence; every key appends to its list.
#include <limits>

#include "ConfigSection.h"
#include "ConfigValues.h"
#include "TrainParams.h"

namespace sorv {
namespace cfg {
namespace {

using S = ParserStore;
using V = const KeyValue&;

// A scale score is a finite number of at least 0.
constexpr Accepts kScore = real(0.0, std::numeric_limits<double>::infinity());

// A batch holds at least one item and a group at least one frame: a stage
// with an empty batch or group takes no frame at all (and a pass without
// inference would look fast). A value without a number reads as 0 and is
// refused with it.
constexpr Accepts kAtLeastOne = integer(1, INT_MAX);

// Most rules append one value per line. Each score or weight key also sets a per-device flag, so
// the store records whether any CPU, GPU or VPU score was given.
const KeyRule kRules[] = {
    readKey("weight", text(), "Invalid Inference weight!", [](KeyContext& c, V v) {
        // The weight path goes through readKey and the model path through modelKey, not the plain
        // key() used below.
        c.store.m_vInferWeight.emplace_back(v.text);
        return true;
    }),
    modelKey("model", text(), "Invalid Inference model!", [](KeyContext& c, V v) {
        c.store.m_vInferModel.emplace_back(v.text);
        return true;
    }),
    key("cpu_scalescore", kScore, "Invalid Inference cpu_scalescore!", [](KeyContext& c, V v) {
        c.store.m_vInferCpuScaleScore.push_back(v.real);
        // Either cpu_scalescore or cpu_weight alone sets m_bCpuScored; the GPU and VPU pairs below
        // set their own flags the same way.
        c.store.m_bCpuScored = true;
        return true;
    }),
    key("train_cpu_scalescore", range(), "Invalid Inference train_cpu_scalescore!", [](KeyContext& c, V v) {
        // Every Inference train_ key passes true as its last argument, where the Decode and Encode
        // ones pass false.
        return queueListTrain(c, v.text, &S::m_vInferCpuScaleScore, "Inference", true);
    }),
    key("cpu_weight", count(), "Invalid Inference cpu_weight!", [](KeyContext& c, V v) {
        c.store.m_vInferCpuWeight.push_back(v.integer);
        c.store.m_bCpuScored = true;
        return true;
    }),
    key("gpu_scalescore", kScore, "Invalid Inference gpu_scalescore!", [](KeyContext& c, V v) {
        c.store.m_vInferGpuScaleScore.push_back(v.real);
        // kScore admits 0 and above, so a value of 0 still marks the GPU as scored.
        c.store.m_bGpuScored = true;
        return true;
    }),
    key("train_gpu_scalescore", range(), "Invalid Inference train_gpu_scalescore!", [](KeyContext& c, V v) {
        return queueListTrain(c, v.text, &S::m_vInferGpuScaleScore, "Inference", true);
    }),
    key("gpu_weight", count(), "Invalid Inference gpu_weight!", [](KeyContext& c, V v) {
        c.store.m_vInferGpuWeight.push_back(v.integer);
        c.store.m_bGpuScored = true;
        return true;
    }),
    key("vpu_scalescore", kScore, "Invalid Inference vpu_scalescore!", [](KeyContext& c, V v) {
        c.store.m_vInferVpuScaleScore.push_back(v.real);
        c.store.m_bVpuScored = true;
        return true;
    }),
    key("train_vpu_scalescore", range(), "Invalid Inference train_vpu_scalescore!", [](KeyContext& c, V v) {
        return queueListTrain(c, v.text, &S::m_vInferVpuScaleScore, "Inference", true);
    }),
    key("vpu_weight", count(), "Invalid Inference vpu_weight!", [](KeyContext& c, V v) {
        c.store.m_vInferVpuWeight.push_back(v.integer);
        c.store.m_bVpuScored = true;
        return true;
    }),
    key(
        "multi_scalescore", text(), "Invalid Inference multi_scalescore!",
        [](KeyContext& c, V) {
            // The value's text is not stored: any text passes text(), and the line only sets
            // m_bMultiScored.
            c.store.m_bMultiScored = true;
            return true;
        },
        [](Parser& store) { store.addMultiScores(); }),  // the six default elements go in before the check
    hookKey("pre_processing", hook(), "Invalid Inference pre_processing!", [](KeyContext& c, V v) {
        appendHook(c.store.m_InferPreProc, v.text);
        return true;
    }),
    hookKey("post_processing", hook(), "Invalid Inference post_processing!", [](KeyContext& c, V v) {
        // Each hook line adds one file and one function entry, with "main" as the function when
        // the text has no ':'.
        appendHook(c.store.m_InferPostProc, v.text);
        return true;
    }),
    hookKey("get_object", objectHook(), "Invalid Inference get_object!", [](KeyContext& c, V v) {
        appendObjectHook(c.store.m_InferGetObject, v.text);
        return true;
    }),
    key("tag", stageTag(), "Invalid Inference tag!", [](KeyContext& c, V v) {
        c.store.m_vInferTag.push_back(v.integer);
        return true;
    }),
    key("batch", kAtLeastOne, "Invalid Inference batch!", [](KeyContext& c, V v) {
        // kAtLeastOne makes "batch=0" and "batch=abc" both fail, because text without digits reads
        // as 0.
        c.store.m_vInferBatch.push_back(v.integer);
        return true;
    }),
    key("train_batch", range(), "Invalid Inference train_batch!",
        [](KeyContext& c, V v) { return queueListTrain(c, v.text, &S::m_vInferBatch, "Inference", true); }),
    key("group", kAtLeastOne, "Invalid Inference group!", [](KeyContext& c, V v) {
        // group shares the same lower bound of 1 as batch.
        c.store.m_vInferGroup.push_back(v.integer);
        return true;
    }),
    key("train_group", range(), "Invalid Inference train_group!",
        [](KeyContext& c, V v) { return queueListTrain(c, v.text, &S::m_vInferGroup, "Inference", true); }),
    key("thread_group", text(), "Invalid Inference thread_group!", [](KeyContext& c, V v) {
        // Appended as written, as in Demux, without appendStageThreadGroup.
        c.store.m_vInferThreadGroup.emplace_back(v.text);
        return true;
    }),
    key("thread", count(), "Invalid Inference thread!", [](KeyContext& c, V v) {
        c.store.m_vInferThread.push_back(v.integer);
        return true;
    }),
    key("train_thread", range(), "Invalid Inference train_thread!",
        [](KeyContext& c, V v) { return queueListTrain(c, v.text, &S::m_vInferThread, "Inference", true); }),
    key("nreq", count(), "Invalid Inference nreq!", [](KeyContext& c, V v) {
        c.store.m_vInferNReq.push_back(v.integer);
        return true;
    }),
    key("train_nreq", range(), "Invalid Inference train_nreq!",
        [](KeyContext& c, V v) { return queueListTrain(c, v.text, &S::m_vInferNReq, "Inference", true); }),
    key("cpu_affinity", mask(), "Invalid Inference cpu_affinity!", [](KeyContext& c, V v) {
        // The mask is kept as text, as in Decode.
        c.store.m_vInferCpuAffinity.emplace_back(v.text);
        return true;
    }),
    key("cpu_bind_thread", integer(0, INT_MAX, "kept as written"), "Invalid Inference cpu_bind_thread!",
        [](KeyContext& c, V v) {
            // The value must read as an integer from 0 upward, yet the list receives the
            // characters themselves.
            c.store.m_vInferCpuBindThread.emplace_back(v.text);  // the text, not the number
            return true;
        }),
    key("cpu_throughput_streams", anyInteger(), "Invalid Inference cpu_throughput_streams!", [](KeyContext& c, V v) {
        // anyInteger() sets no range, unlike count() on the neighbouring keys.
        c.store.m_vInferCpuThroughputStreams.push_back(v.integer);  // negative ones included
        return true;
    }),
    key("train_cpu_throughput_streams", range(), "Invalid Inference train_cpu_throughput_streams!",
        [](KeyContext& c, V v) {
            // Shares m_vInferCpuThroughputStreams with the plain key above, through a member
            // pointer.
            return queueListTrain(c, v.text, &S::m_vInferCpuThroughputStreams, "Inference", true);
        }),
    key("cpu_threads_per_stream", count(), "Invalid Inference cpu_threads_per_stream!", [](KeyContext& c, V v) {
        // cpu_threads_per_stream and its train_ key below share the m_vInferCpuThreadsPerStream
        // list, as the other pairs do.
        c.store.m_vInferCpuThreadsPerStream.push_back(v.integer);
        return true;
    }),
    key("train_cpu_threads_per_stream", range(), "Invalid Inference train_cpu_threads_per_stream!",
        [](KeyContext& c, V v) {
            return queueListTrain(c, v.text, &S::m_vInferCpuThreadsPerStream, "Inference", true);
        }),
};

}  // namespace

const Section& inferenceSection() {
    // The section is built once, on the first call, with no header callback. Its second name is
    // "Inference", capitalised, where the other sections use lowercase.
    static const Section section(kRules, "[Inference]", "Inference");
    return section;
}

}  // namespace cfg
}  // namespace sorv
