// [Encode]: one encode stage per occurrence; every key appends to its list.
#include <cstring>

#include "ConfigSection.h"
#include "ConfigValues.h"
#include "TrainParams.h"

namespace sorv {
namespace cfg {
namespace {

bool appendOneOf(std::vector<std::string>& list, const char* v, const char* a, const char* b, const char* msg) {
    if (v == nullptr || (std::strcmp(v, a) != 0 && std::strcmp(v, b) != 0)) return fail(msg);
    list.emplace_back(v);
    return true;
}

using S = ParserStore;

const KeyRule kRules[] = {
    outputKey("url",
              [](KeyContext& c, const char* v) { return appendText(c.store.m_vEncUrl, v, "Invalid Encode url!\n"); }),
    hookKey("post_processing", [](KeyContext& c, const char* v) {
        return appendHookValue(c.store.m_EncPostProc, v, "Invalid Encode post_processing!\n");
    }),
    hookKey("pre_processing", [](KeyContext& c, const char* v) {
        return appendHookValue(c.store.m_EncPreProc, v, "Invalid Encode pre_processing!\n");
    }),
    hookKey("get_object", [](KeyContext& c, const char* v) {
        return appendObjectHookValue(c.store.m_EncGetObject, v, "Invalid Encode get_object!\n");
    }),
    key("tag", [](KeyContext& c, const char* v) { return appendCount(c.store.m_vEncTag, v, "Invalid Encode tag!\n"); }),
    key("thread_group", [](KeyContext& c, const char* v) {
        return appendStageThreadGroup(c, c.store.m_vEncThreadGroup, v, "Invalid Encode thread_group!\n");
    }),
    key("thread", [](KeyContext& c, const char* v) {
        return appendCount(c.store.m_vEncThread, v, "Invalid Encode thread!\n");
    }),
    key("train_thread", [](KeyContext& c, const char* v) {
        return queueListTrain(c, v, &S::m_vEncThread, "Encode", "thread", false, "Invalid Encode train_thread!\n");
    }),
    key("nreq", [](KeyContext& c, const char* v) { return appendCount(c.store.m_vEncNReq, v, "Invalid Encode nreq!\n"); }),
    key("train_nreq", [](KeyContext& c, const char* v) {
        return queueListTrain(c, v, &S::m_vEncNReq, "Encode", "nreq", false, "Invalid Encode train_nreq!\n");
    }),
    key("bitrate", [](KeyContext& c, const char* v) {
        return appendCount(c.store.m_vEncBitrate, v, "Invalid Encode bitrate!\n");
    }),
    key("width", [](KeyContext& c, const char* v) { return appendCount(c.store.m_vEncWidth, v, "Invalid Encode width!\n"); }),
    key("height", [](KeyContext& c, const char* v) {
        return appendCount(c.store.m_vEncHeight, v, "Invalid Encode height!\n");
    }),
    key("timebaseNum", [](KeyContext& c, const char* v) {
        return appendCount(c.store.m_vEncTimebaseNum, v, "Invalid Encode timebaseNum!\n");
    }),
    key("timebaseDen", [](KeyContext& c, const char* v) {
        return appendCount(c.store.m_vEncTimebaseDen, v, "Invalid Encode timebaseDen!\n");
    }),
    key("framerateNum", [](KeyContext& c, const char* v) {
        return appendCount(c.store.m_vEncFramerateNum, v, "Invalid Encode framerateNum!\n");
    }),
    key("framerateDen", [](KeyContext& c, const char* v) {
        return appendCount(c.store.m_vEncFramerateDen, v, "Invalid Encode framerateDen!\n");
    }),
    key("gop", [](KeyContext& c, const char* v) { return appendIntIn(c.store.m_vEncGop, v, 1, 250, "Invalid Encode gop!\n"); }),
    key("maxbFrames", [](KeyContext& c, const char* v) {
        return appendCount(c.store.m_vEncMaxBFrames, v, "Invalid Encode maxbFrames!\n");
    }),
    key("refsNum", [](KeyContext& c, const char* v) {
        return appendIntIn(c.store.m_vEncRefsNum, v, 1, 16, "Invalid Encode refsNum!\n");
    }),
    key("rcMode", [](KeyContext& c, const char* v) {
        return appendIntIn(c.store.m_vEncRcMode, v, 0, 2, "Invalid Encode rcMode!\n");
    }),
    key("codecType", [](KeyContext& c, const char* v) {
        return appendOneOf(c.store.m_vEncCodecType, v, "h264", "h265", "Invalid Encode codecType!\n");
    }),
    key("mux", [](KeyContext& c, const char* v) { return appendText(c.store.m_vEncMux, v, "Invalid Encode mux!\n"); }),
    key("memType", [](KeyContext& c, const char* v) {
        return appendOneOf(c.store.m_vEncMemType, v, "video", "system", "Invalid Encode memType!\n");
    }),
    key("encType", [](KeyContext& c, const char* v) {
        if (!appendIntIn(c.store.m_vEncEncType, v, 0, 4, "Invalid Encode encType!\n")) return false;
        const int type = c.store.m_vEncEncType.back();
        c.store.m_iEncDeviceMask |= (type == 0 || type == 4) ? 1 : 2;  // 0 and 4 encode on the CPU
        return true;
    }),
    key("lowPower", [](KeyContext& c, const char* v) {
        int on;
        if (!readIntIn(v, 0, 1, "Invalid Encode lowPower!\n", on)) return false;
        c.store.m_vEncLowPower.push_back(on == 1);
        return true;
    }),
};

}  // namespace

const Section& encodeSection() {
    static const Section section(kRules, "encode");
    return section;
}

}  // namespace cfg
}  // namespace sorv
