// [Vpp]: one crop/scale/convert stage per occurrence. Each header opens the
// stage's five output field lists; every other key appends to its list.
#include <string>

#include "ConfigSection.h"
#include "ConfigValues.h"
#include "TrainParams.h"
#include "sorv_log.h"

namespace sorv {
namespace cfg {
namespace {

using S = ParserStore;

// Why an output (x, y, width, height, format) may not be: empty when it
// may. Places and sides are at least 0; the format is one of 0 to 4.
std::string outputFault(const int f[5]) {
    static const char* const kFields[] = {"x", "y", "width", "height"};
    for (int i = 0; i < 4; ++i) {
        if (f[i] < 0) {
            return std::string(i < 2 ? "is placed at " : "has the ") + kFields[i] + " " + std::to_string(f[i]) +
                   ", below 0 (x, y, width and height are at least 0)";
        }
    }
    if (static_cast<unsigned>(f[4]) > 4) {
        return "has the format " + std::to_string(f[4]) +
               ", not one an output may have (0 RGB4, 1 BGR4, 2 NV12, 3 YUV420P or 4 RGBP)";
    }
    return "";
}

const KeyRule kRules[] = {
    key("mode", [](KeyContext& c, const char* v) { return appendIntIn(c.store.m_vVppMode, v, 0, 2, "Invalid Vpp mode!\n"); }),
    key("color_matrix", [](KeyContext& c, const char* v) {
        return appendIntIn(c.store.m_vVppColorMatrix, v, 0, 2, "Invalid color matrix!\n");
    }),
    key("max_crop", [](KeyContext& c, const char* v) {
        return appendCount(c.store.m_vVppMaxCrop, v, "Invalid Vpp max_crop!\n");
    }),
    key("out", [](KeyContext& c, const char* v) {
        // "(x,y,w,h,format)"; no value reads as zeros.
        int f[5] = {0, 0, 0, 0, 0};
        if (!readIntTuple(v, f, 5)) return fail("Invalid Vpp out!\n");
        Parser& s = c.store;
        if (s.m_vvVppCropX.empty()) s.addVppStage();  // unreachable from a text: a header opened one
        const std::string why = outputFault(f);
        if (!why.empty()) {
            // Named as the routine and the stage name it: the section and the
            // output's number in it, both from 0.
            SORV_LOG_ERROR("Invalid Vpp out! Line %d: out=%s: output %zu of [Vpp] section %zu %s\n", c.line, v,
                           s.m_vvVppCropX.back().size(), s.m_vvVppCropX.size() - 1, why.c_str());
            return false;
        }
        s.m_vvVppCropX.back().push_back(f[0]);
        s.m_vvVppCropY.back().push_back(f[1]);
        s.m_vvVppCropW.back().push_back(f[2]);
        s.m_vvVppCropH.back().push_back(f[3]);
        s.m_vvVppFormat.back().push_back(f[4]);
        return true;
    }),
    hookKey("pre_processing", [](KeyContext& c, const char* v) {
        return appendHookValue(c.store.m_VppPreProc, v, "Invalid Vpp pre_processing!\n");
    }),
    hookKey("post_processing", [](KeyContext& c, const char* v) {
        return appendHookValue(c.store.m_VppPostProc, v, "Invalid Vpp post_processing!\n");
    }),
    hookKey("get_object", [](KeyContext& c, const char* v) {
        return appendObjectHookValue(c.store.m_VppGetObject, v, "Invalid Vpp get_object!\n");
    }),
    key("cache", [](KeyContext& c, const char* v) { return appendCount(c.store.m_vVppCache, v, "Invalid Vpp cache!\n"); }),
    key("train_cache", [](KeyContext& c, const char* v) {
        return queueListTrain(c, v, &S::m_vVppCache, "Vpp", "cache", true, "Invalid Vpp train_cache!\n");
    }),
    key("tag", [](KeyContext& c, const char* v) { return appendCount(c.store.m_vVppTag, v, "Invalid Vpp tag!\n"); }),
    key("thread_group", [](KeyContext& c, const char* v) {
        return appendStageThreadGroup(c, c.store.m_vVppThreadGroup, v, "Invalid Vpp thread_group!\n");
    }),
    key("thread", [](KeyContext& c, const char* v) { return appendCount(c.store.m_vVppThread, v, "Invalid Vpp thread!\n"); }),
    key("train_thread", [](KeyContext& c, const char* v) {
        return queueListTrain(c, v, &S::m_vVppThread, "Vpp", "thread", true, "Invalid Vpp train_thread!\n");
    }),
    key("nreq", [](KeyContext& c, const char* v) { return appendCount(c.store.m_vVppNReq, v, "Invalid Vpp nreq!\n"); }),
    key("train_nreq", [](KeyContext& c, const char* v) {
        return queueListTrain(c, v, &S::m_vVppNReq, "Vpp", "nreq", true, "Invalid Vpp train_nreq!\n");
    }),
    key("cpu_affinity", [](KeyContext& c, const char* v) {
        return appendAffinity(c.store.m_vVppCpuAffinity, v, "Invalid Vpp cpu_affinity!\n");
    }),
};

}  // namespace

const Section& vppSection() {
    static const Section section(kRules, "vpp", [](Parser& store) { store.addVppStage(); });
    return section;
}

}  // namespace cfg
}  // namespace sorv
