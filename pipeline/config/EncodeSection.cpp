// [Encode]: one encode stage per occurrence; every key appends to its list.
#include "ConfigSection.h"
#include "ConfigValues.h"
#include "TrainParams.h"

namespace sorv {
namespace cfg {
namespace {

using S = ParserStore;
using V = const KeyValue&;

const KeyRule kRules[] = {
    outputKey("url", text(), "Invalid Encode url!", [](KeyContext& c, V v) {
        // Written through outputKey, where the Decode and Demux urls use inputKey.
        c.store.m_vEncUrl.emplace_back(v.text);
        return true;
    }),
    hookKey("post_processing", hook(), "Invalid Encode post_processing!", [](KeyContext& c, V v) {
        appendHook(c.store.m_EncPostProc, v.text);
        return true;
    }),
    hookKey("pre_processing", hook(), "Invalid Encode pre_processing!", [](KeyContext& c, V v) {
        // pre_processing and post_processing fill separate hook lists, each holding parallel file
        // and function entries.
        appendHook(c.store.m_EncPreProc, v.text);
        return true;
    }),
    hookKey("get_object", objectHook(), "Invalid Encode get_object!", [](KeyContext& c, V v) {
        appendObjectHook(c.store.m_EncGetObject, v.text);
        return true;
    }),
    key("tag", stageTag(), "Invalid Encode tag!", [](KeyContext& c, V v) {
        // Tags are restricted to 0 to 255 by stageTag().
        c.store.m_vEncTag.push_back(v.integer);
        return true;
    }),
    key("thread_group", text(kAfterSystemThreadGroup), "Invalid Encode thread_group!",
        [](KeyContext& c, V v) { return appendStageThreadGroup(c, c.store.m_vEncThreadGroup, v.text); }),
    key("thread", count(), "Invalid Encode thread!", [](KeyContext& c, V v) {
        // train_thread and train_nreq below feed these same lists through member pointers, passing
        // false as Decode does.
        c.store.m_vEncThread.push_back(v.integer);
        return true;
    }),
    key("train_thread", range(), "Invalid Encode train_thread!",
        [](KeyContext& c, V v) { return queueListTrain(c, v.text, &S::m_vEncThread, "Encode", false); }),
    key("nreq", count(), "Invalid Encode nreq!", [](KeyContext& c, V v) {
        c.store.m_vEncNReq.push_back(v.integer);
        return true;
    }),
    key("train_nreq", range(), "Invalid Encode train_nreq!",
        [](KeyContext& c, V v) { return queueListTrain(c, v.text, &S::m_vEncNReq, "Encode", false); }),
    key("bitrate", count(), "Invalid Encode bitrate!", [](KeyContext& c, V v) {
        c.store.m_vEncBitrate.push_back(v.integer);
        return true;
    }),
    key("width", count(), "Invalid Encode width!", [](KeyContext& c, V v) {
        // Width and height are separate keys appended independently, so a frame size takes two
        // lines.
        c.store.m_vEncWidth.push_back(v.integer);
        return true;
    }),
    key("height", count(), "Invalid Encode height!", [](KeyContext& c, V v) {
        c.store.m_vEncHeight.push_back(v.integer);
        return true;
    }),
    key("timebaseNum", count(), "Invalid Encode timebaseNum!", [](KeyContext& c, V v) {
        // A timebase of 1/30 is given as timebaseNum=1 and timebaseDen=30, each landing in its own
        // list.
        c.store.m_vEncTimebaseNum.push_back(v.integer);
        return true;
    }),
    key("timebaseDen", count(), "Invalid Encode timebaseDen!", [](KeyContext& c, V v) {
        c.store.m_vEncTimebaseDen.push_back(v.integer);
        return true;
    }),
    key("framerateNum", count(), "Invalid Encode framerateNum!", [](KeyContext& c, V v) {
        c.store.m_vEncFramerateNum.push_back(v.integer);
        return true;
    }),
    key("framerateDen", count(), "Invalid Encode framerateDen!", [](KeyContext& c, V v) {
        c.store.m_vEncFramerateDen.push_back(v.integer);
        return true;
    }),
    key("gop", integer(1, 250), "Invalid Encode gop!", [](KeyContext& c, V v) {
        // integer(1, 250) refuses a gop of 0 or above 250 before the handler runs; refsNum below
        // is held to 1 to 16 the same way.
        c.store.m_vEncGop.push_back(v.integer);
        return true;
    }),
    key("maxbFrames", count(), "Invalid Encode maxbFrames!", [](KeyContext& c, V v) {
        c.store.m_vEncMaxBFrames.push_back(v.integer);
        return true;
    }),
    key("refsNum", integer(1, 16), "Invalid Encode refsNum!", [](KeyContext& c, V v) {
        c.store.m_vEncRefsNum.push_back(v.integer);
        return true;
    }),
    key("rcMode", integer(0, 2), "Invalid Encode rcMode!", [](KeyContext& c, V v) {
        c.store.m_vEncRcMode.push_back(v.integer);
        return true;
    }),
    key("codecType", words("h264|h265"), "Invalid Encode codecType!", [](KeyContext& c, V v) {
        // words() admits only the listed spellings, "h264" or "h265", and the handler keeps that
        // text.
        c.store.m_vEncCodecType.emplace_back(v.text);
        return true;
    }),
    key("mux", text(), "Invalid Encode mux!", [](KeyContext& c, V v) {
        c.store.m_vEncMux.emplace_back(v.text);
        return true;
    }),
    key("memType", words("video|system"), "Invalid Encode memType!", [](KeyContext& c, V v) {
        // Only "video" or "system" pass.
        c.store.m_vEncMemType.emplace_back(v.text);
        return true;
    }),
    key("encType", integer(0, 4), "Invalid Encode encType!", [](KeyContext& c, V v) {
        c.store.m_vEncEncType.push_back(v.integer);
        // Each encType line ORs one bit into the device mask, which this handler only ever adds
        // to. For example, encType=0 followed by encType=2 leaves the mask at 1 | 2 = 3.
        c.store.m_iEncDeviceMask |= (v.integer == 0 || v.integer == 4) ? 1 : 2;  // 0 and 4 encode on the CPU
        return true;
    }),
    key("lowPower", integer(0, 1), "Invalid Encode lowPower!", [](KeyContext& c, V v) {
        // Stored as a bool; the 0 to 1 range has already refused every other number.
        c.store.m_vEncLowPower.push_back(v.integer == 1);
        return true;
    }),
};

}  // namespace

const Section& encodeSection() {
    // The section is built once, on the first call, with no header callback.
    static const Section section(kRules, "[Encode]", "encode");
    return section;
}

}  // namespace cfg
}  // namespace sorv
