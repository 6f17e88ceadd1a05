// [Demux]: one demultiplexing stage per occurrence; every key appends to its list.
#include "ConfigSection.h"

namespace sorv {
namespace cfg {
namespace {

using V = const KeyValue&;

const KeyRule kRules[] = {
    inputKey("url", text(), "Invalid Demux url!", [](KeyContext& c, V v) {
        // Like Decode's url, this is an inputKey; Encode's url is an outputKey.
        c.store.m_vDemuxUrl.emplace_back(v.text);
        return true;
    }),
    hookKey("post_processing", hook(), "Invalid Demux post_processing!", [](KeyContext& c, V v) {
        appendHook(c.store.m_DemuxPostProc, v.text);
        return true;
    }),
    hookKey("get_object", objectHook(), "Invalid Demux get_object!", [](KeyContext& c, V v) {
        appendObjectHook(c.store.m_DemuxGetObject, v.text);
        return true;
    }),
    key("tag", stageTag(), "Invalid Demux tag!", [](KeyContext& c, V v) {
        c.store.m_vDemuxTag.push_back(v.integer);
        return true;
    }),
    key("cpu_affinity", mask(), "Invalid Demux cpu_affinity!", [](KeyContext& c, V v) {
        c.store.m_vDemuxCpuAffinity.emplace_back(v.text);
        return true;
    }),
    // Unlike the other stages, no [System] thread_group line is needed.
    key("thread_group", text(), "Invalid Demux thread_group!", [](KeyContext& c, V v) {
        // The text is appended as written, not passed through appendStageThreadGroup as Decode and
        // Encode do.
        c.store.m_vDemuxThreadGroup.emplace_back(v.text);
        return true;
    }),
    key("loop", count(), "Invalid Demux loop!", [](KeyContext& c, V v) {
        // One loop count per line, appended like the other lists.
        c.store.m_vDemuxLoop.push_back(v.integer);
        return true;
    }),
};

}  // namespace

const Section& demuxSection() {
    // No header callback is given here, unlike decodeSection, so no per-stage list is opened when
    // a header is read. The section is built once, on the first call.
    static const Section section(kRules, "[Demux]", "demux");
    return section;
}

}  // namespace cfg
}  // namespace sorv
