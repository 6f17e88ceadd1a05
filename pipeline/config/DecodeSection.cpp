// [Decode]: one decode stage per occurrence. Each header opens the stage's
// output list; every other key appends to its list.
#include "ConfigSection.h"
#include "ConfigValues.h"
#include "TrainParams.h"

namespace sorv {
namespace cfg {
namespace {

using S = ParserStore;

const KeyRule kRules[] = {
    inputKey("url", [](KeyContext& c, const char* v) { return appendText(c.store.m_vDecUrl, v, "Invalid Decode url!\n"); }),
    key("out", [](KeyContext& c, const char* v) {
        // "(width,height,format)"; no value reads as zeros.
        int f[3] = {0, 0, 0};
        if (!readIntTuple(v, f, 3)) return fail("Invalid Decode out!\n");
        if (f[0] < 0 || f[1] < 0 || static_cast<unsigned>(f[2]) > 4) return fail("Invalid Decode out!\n");
        if (c.store.m_vvDecOutput.empty()) c.store.addDecodeStage();  // unreachable from a text: a header opened one
        c.store.m_vvDecOutput.back().push_back(DecOutput{f[0], f[1], f[2]});
        return true;
    }),
    hookKey("post_processing", [](KeyContext& c, const char* v) {
        return appendHookValue(c.store.m_DecPostProc, v, "Invalid Decode post_processing!\n");
    }),
    hookKey("get_object", [](KeyContext& c, const char* v) {
        return appendObjectHookValue(c.store.m_DecGetObject, v, "Invalid Decode get_object!\n");
    }),
    key("cache", [](KeyContext& c, const char* v) { return appendCount(c.store.m_vDecCache, v, "Invalid Decode cache!\n"); }),
    key("train_cache", [](KeyContext& c, const char* v) {
        return queueListTrain(c, v, &S::m_vDecCache, "Decode", "cache", false, "Invalid Decode train_cache!\n");
    }),
    key("tag", [](KeyContext& c, const char* v) { return appendCount(c.store.m_vDecTag, v, "Invalid Decode tag!\n"); }),
    key("thread_group", [](KeyContext& c, const char* v) {
        return appendStageThreadGroup(c, c.store.m_vDecThreadGroup, v, "Invalid Decode thread_group!\n");
    }),
    key("thread", [](KeyContext& c, const char* v) {
        return appendCount(c.store.m_vDecThread, v, "Invalid Decode thread!\n");
    }),
    key("train_thread", [](KeyContext& c, const char* v) {
        return queueListTrain(c, v, &S::m_vDecThread, "Decode", "thread", false, "Invalid Decode train_thread!\n");
    }),
    key("nreq", [](KeyContext& c, const char* v) { return appendCount(c.store.m_vDecNReq, v, "Invalid Decode nreq!\n"); }),
    key("train_nreq", [](KeyContext& c, const char* v) {
        return queueListTrain(c, v, &S::m_vDecNReq, "Decode", "nreq", false, "Invalid Decode train_nreq!\n");
    }),
    key("cpu_affinity", [](KeyContext& c, const char* v) {
        return appendAffinity(c.store.m_vDecCpuAffinity, v, "Invalid Decode cpu_affinity!\n");
    }),
    key("loop", [](KeyContext& c, const char* v) { return appendCount(c.store.m_vDecLoop, v, "Invalid Decode loop!\n"); }),
    key("skip", [](KeyContext& c, const char* v) { return appendCount(c.store.m_vDecSkip, v, "Invalid Decode skip!\n"); }),
    key("vpp_mode", [](KeyContext& c, const char* v) {
        return appendIntIn(c.store.m_vDecVppMode, v, 0, 1, "Invalid Vpp mode!\n");
    }),
    key("color_matrix", [](KeyContext& c, const char* v) {
        return appendIntIn(c.store.m_vDecColorMatrix, v, 0, 2, "Invalid color matrix!\n");
    }),
    key("origin", [](KeyContext& c, const char* v) {
        return appendIntIn(c.store.m_vDecOrigin, v, -1, 3, "Invalid output origin value!\n");
    }),
};

}  // namespace

const Section& decodeSection() {
    static const Section section(kRules, "decode", [](Parser& store) { store.addDecodeStage(); });
    return section;
}

}  // namespace cfg
}  // namespace sorv
