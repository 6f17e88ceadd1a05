// [Decode]: one decode stage per occurrence. Each header opens the stage's
// output list; every other key appends to its list.
#include "ConfigSection.h"
#include "ConfigValues.h"
#include "TrainParams.h"

namespace sorv {
namespace cfg {
namespace {

using S = ParserStore;
using V = const KeyValue&;

// Each rule pairs a key name with the value form it accepts, a refusal message and a handler. The
// handlers here return false only where they refuse a value the form let through.
const KeyRule kRules[] = {
    inputKey("url", text(), "Invalid Decode url!", [](KeyContext& c, V v) {
        // One entry per url line; the url list grows independently of the other per-key lists
        // below.
        c.store.m_vDecUrl.emplace_back(v.text);
        return true;
    }),
    key("out",
        tuple(3, "(<width>,<height>,<format>) with a width and a height of at least 0 and a format 0 to 4 (0 RGB4, "
                 "1 BGR4, 2 NV12, 3 YUV420P, 4 RGBP), blanks allowed around the numbers; no value reads as (0,0,0)"),
        "Invalid Decode out!",
        [](KeyContext& c, V v) {
            const int* f = v.fields;
            // The unsigned cast folds the negative check into a single compare: a format of -1
            // becomes a huge value above 4, so only 0 to 4 pass. A width and height of 0 are
            // accepted.
            if (f[0] < 0 || f[1] < 0 || static_cast<unsigned>(f[2]) > 4) return false;
            // Unreachable from a text: a header opened one.
            if (c.store.m_vvDecOutput.empty()) c.store.addDecodeStage();
            // Outputs always go to the most recently opened stage, so two out lines after one
            // header leave that stage with two DecOutput entries.
            c.store.m_vvDecOutput.back().push_back(DecOutput{f[0], f[1], f[2]});
            return true;
        }),
    hookKey("post_processing", hook(), "Invalid Decode post_processing!", [](KeyContext& c, V v) {
        // Each post_processing line adds one file and one function entry to the stage's hook
        // lists.
        appendHook(c.store.m_DecPostProc, v.text);
        return true;
    }),
    hookKey("get_object", objectHook(), "Invalid Decode get_object!", [](KeyContext& c, V v) {
        appendObjectHook(c.store.m_DecGetObject, v.text);
        return true;
    }),
    key("cache", count(), "Invalid Decode cache!", [](KeyContext& c, V v) {
        // The train_cache rule below writes into this same m_vDecCache list through a member
        // pointer, as train_thread and train_nreq do for theirs.
        c.store.m_vDecCache.push_back(v.integer);
        return true;
    }),
    key("train_cache", range(), "Invalid Decode train_cache!",
        [](KeyContext& c, V v) { return queueListTrain(c, v.text, &S::m_vDecCache, "Decode", false); }),
    key("tag", stageTag(), "Invalid Decode tag!", [](KeyContext& c, V v) {
        // stageTag() admits only tags from 0 to kStageTagLimit - 1, which is 255.
        c.store.m_vDecTag.push_back(v.integer);
        return true;
    }),
    key("thread_group", text(kAfterSystemThreadGroup), "Invalid Decode thread_group!",
        [](KeyContext& c, V v) { return appendStageThreadGroup(c, c.store.m_vDecThreadGroup, v.text); }),
    key("thread", count(), "Invalid Decode thread!", [](KeyContext& c, V v) {
        c.store.m_vDecThread.push_back(v.integer);
        return true;
    }),
    key("train_thread", range(), "Invalid Decode train_thread!",
        [](KeyContext& c, V v) { return queueListTrain(c, v.text, &S::m_vDecThread, "Decode", false); }),
    key("nreq", count(), "Invalid Decode nreq!", [](KeyContext& c, V v) {
        c.store.m_vDecNReq.push_back(v.integer);
        return true;
    }),
    key("train_nreq", range(), "Invalid Decode train_nreq!",
        [](KeyContext& c, V v) { return queueListTrain(c, v.text, &S::m_vDecNReq, "Decode", false); }),
    key("cpu_affinity", mask(), "Invalid Decode cpu_affinity!", [](KeyContext& c, V v) {
        // The mask is kept as text, so its length and leading zeros survive; "0011" stays four
        // characters.
        c.store.m_vDecCpuAffinity.emplace_back(v.text);
        return true;
    }),
    key("loop", count(), "Invalid Decode loop!", [](KeyContext& c, V v) {
        c.store.m_vDecLoop.push_back(v.integer);
        return true;
    }),
    key("skip", count(), "Invalid Decode skip!", [](KeyContext& c, V v) {
        c.store.m_vDecSkip.push_back(v.integer);
        return true;
    }),
    key("vpp_mode", integer(0, 1), "Invalid Vpp mode!", [](KeyContext& c, V v) {
        c.store.m_vDecVppMode.push_back(v.integer);
        return true;
    }),
    key("color_matrix", integer(0, 2), "Invalid color matrix!", [](KeyContext& c, V v) {
        c.store.m_vDecColorMatrix.push_back(v.integer);
        return true;
    }),
    key("origin", integer(-1, 3), "Invalid output origin value!", [](KeyContext& c, V v) {
        // integer(-1, 3) also admits -1, while vpp_mode and color_matrix start at 0.
        c.store.m_vDecOrigin.push_back(v.integer);
        return true;
    }),
};

}  // namespace

const Section& decodeSection() {
    // As a function-local static, the section is built once, on the first call. The lambda runs
    // addDecodeStage, which gives the out handler a list to append to.
    static const Section section(kRules, "[Decode]", "decode", [](Parser& store) { store.addDecodeStage(); });
    return section;
}

}  // namespace cfg
}  // namespace sorv
