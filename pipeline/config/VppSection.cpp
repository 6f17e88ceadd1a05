// [Vpp]: one crop/scale/convert stage per occurrence. Each header opens the
// stage's five output field lists; every other key appends to its list.
#include <string>

#include "ConfigSection.h"
#include "ConfigValues.h"
#include "TrainParams.h"

namespace sorv {
namespace cfg {
namespace {

using S = ParserStore;
using V = const KeyValue&;

// Why an output (x, y, width, height, format) may not be: empty when it
// may. Places and sides are at least 0; the format is one of 0 to 4.
std::string outputFault(const int f[5]) {
    // Only the four place and side fields are named here; the format, f[4], is checked separately
    // below.
    static const char* const kFields[] = {"x", "y", "width", "height"};
    for (int i = 0; i < 4; ++i) {
        // The first negative field decides the message: x and y read "is placed at", width and
        // height "has the". For example, {5,-2,...} gives "is placed at y -2, below 0 ...".
        if (f[i] < 0) {
            return std::string(i < 2 ? "is placed at " : "has the ") + kFields[i] + " " + std::to_string(f[i]) +
                   ", below 0 (x, y, width and height are at least 0)";
        }
    }
    // The cast turns a negative format into a large unsigned value, so one comparison refuses
    // values below 0 and above 4 alike; -1 is refused as above 4.
    if (static_cast<unsigned>(f[4]) > 4) {
        return "has the format " + std::to_string(f[4]) +
               ", not one an output may have (0 RGB4, 1 BGR4, 2 NV12, 3 YUV420P or 4 RGBP)";
    }
    return "";
}

// Each rule pairs a key with its value reader, its refusal text and a handler. A handler that
// returns false refuses the line; the out handler also sets c.why with the reason. List keys
// append one value per line, so a train_ key tunes the last value pushed before it.
const KeyRule kRules[] = {
    key("mode", integer(0, 2), "Invalid Vpp mode!", [](KeyContext& c, V v) {
        c.store.m_vVppMode.push_back(v.integer);
        return true;
    }),
    key("color_matrix", integer(0, 2), "Invalid color matrix!", [](KeyContext& c, V v) {
        c.store.m_vVppColorMatrix.push_back(v.integer);
        return true;
    }),
    key("max_crop", count(), "Invalid Vpp max_crop!", [](KeyContext& c, V v) {
        c.store.m_vVppMaxCrop.push_back(v.integer);
        return true;
    }),
    key("out",
        tuple(5, "(<x>,<y>,<width>,<height>,<format>) with x, y, width and height of at least 0 and a format 0 to 4 "
                 "(0 RGB4, 1 BGR4, 2 NV12, 3 YUV420P, 4 RGBP), blanks allowed around the numbers; no value reads as "
                 "(0,0,0,0,0)"),
        "Invalid Vpp out!",
        [](KeyContext& c, V v) {
            Parser& s = c.store;
            if (s.m_vvVppCropX.empty()) s.addVppStage();  // unreachable from a text: a header opened one
            const int* f = v.fields;
            const std::string why = outputFault(f);
            if (!why.empty()) {
                // Named as the routine and the stage name it: the section and
                // the output's number in it, both from 0.
                c.why = "output " + std::to_string(s.m_vvVppCropX.back().size()) + " of [Vpp] section " +
                        std::to_string(s.m_vvVppCropX.size() - 1) + " " + why;
                return false;
            }
            // All five fields are pushed only after outputFault has passed them, so the stage's
            // five lists keep the same length.
            s.m_vvVppCropX.back().push_back(f[0]);
            s.m_vvVppCropY.back().push_back(f[1]);
            s.m_vvVppCropW.back().push_back(f[2]);
            s.m_vvVppCropH.back().push_back(f[3]);
            s.m_vvVppFormat.back().push_back(f[4]);
            return true;
        }),
    hookKey("pre_processing", hook(), "Invalid Vpp pre_processing!", [](KeyContext& c, V v) {
        appendHook(c.store.m_VppPreProc, v.text);
        return true;
    }),
    hookKey("post_processing", hook(), "Invalid Vpp post_processing!", [](KeyContext& c, V v) {
        appendHook(c.store.m_VppPostProc, v.text);
        return true;
    }),
    hookKey("get_object", objectHook(), "Invalid Vpp get_object!", [](KeyContext& c, V v) {
        appendObjectHook(c.store.m_VppGetObject, v.text);
        return true;
    }),
    key("cache", count(), "Invalid Vpp cache!", [](KeyContext& c, V v) {
        // The train_cache line that follows tunes the value pushed here last, and its parameter
        // name carries the list length; train_thread and train_nreq work the same for thread and
        // nreq.
        c.store.m_vVppCache.push_back(v.integer);
        return true;
    }),
    key("train_cache", range(), "Invalid Vpp train_cache!",
        [](KeyContext& c, V v) { return queueListTrain(c, v.text, &S::m_vVppCache, "Vpp", true); }),
    key("tag", stageTag(), "Invalid Vpp tag!", [](KeyContext& c, V v) {
        c.store.m_vVppTag.push_back(v.integer);
        return true;
    }),
    key("thread_group", text(kAfterSystemThreadGroup), "Invalid Vpp thread_group!",
        [](KeyContext& c, V v) { return appendStageThreadGroup(c, c.store.m_vVppThreadGroup, v.text); }),
    key("thread", count(), "Invalid Vpp thread!", [](KeyContext& c, V v) {
        c.store.m_vVppThread.push_back(v.integer);
        return true;
    }),
    key("train_thread", range(), "Invalid Vpp train_thread!",
        [](KeyContext& c, V v) { return queueListTrain(c, v.text, &S::m_vVppThread, "Vpp", true); }),
    key("nreq", count(), "Invalid Vpp nreq!", [](KeyContext& c, V v) {
        c.store.m_vVppNReq.push_back(v.integer);
        return true;
    }),
    key("train_nreq", range(), "Invalid Vpp train_nreq!",
        [](KeyContext& c, V v) { return queueListTrain(c, v.text, &S::m_vVppNReq, "Vpp", true); }),
    key("cpu_affinity", mask(), "Invalid Vpp cpu_affinity!", [](KeyContext& c, V v) {
        // The mask text is kept as written, one string per line.
        c.store.m_vVppCpuAffinity.emplace_back(v.text);
        return true;
    }),
};

}  // namespace

const Section& vppSection() {
    // Built once, on the first call, and shared. The lambda runs for each [Vpp] header and opens
    // the stage's lists through addVppStage, which is why an out line finds them open.
    static const Section section(kRules, "[Vpp]", "vpp", [](Parser& store) { store.addVppStage(); });
    return section;
}

}  // namespace cfg
}  // namespace sorv
