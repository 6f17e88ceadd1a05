// [Demux]: one demultiplexing stage per occurrence; every key appends to its list.
#include "ConfigSection.h"

namespace sorv {
namespace cfg {
namespace {

const KeyRule kRules[] = {
    inputKey("url", [](KeyContext& c, const char* v) { return appendText(c.store.m_vDemuxUrl, v, "Invalid Demux url!\n"); }),
    hookKey("post_processing", [](KeyContext& c, const char* v) {
        return appendHookValue(c.store.m_DemuxPostProc, v, "Invalid Demux post_processing!\n");
    }),
    hookKey("get_object", [](KeyContext& c, const char* v) {
        return appendObjectHookValue(c.store.m_DemuxGetObject, v, "Invalid Demux get_object!\n");
    }),
    key("tag", [](KeyContext& c, const char* v) { return appendCount(c.store.m_vDemuxTag, v, "Invalid Demux tag!\n"); }),
    key("cpu_affinity", [](KeyContext& c, const char* v) {
        return appendAffinity(c.store.m_vDemuxCpuAffinity, v, "Invalid Demux cpu_affinity!\n");
    }),
    // Unlike the other stages, no [System] thread_group line is needed.
    key("thread_group", [](KeyContext& c, const char* v) {
        return appendText(c.store.m_vDemuxThreadGroup, v, "Invalid Demux thread_group!\n");
    }),
    key("loop", [](KeyContext& c, const char* v) { return appendCount(c.store.m_vDemuxLoop, v, "Invalid Demux loop!\n"); }),
};

}  // namespace

const Section& demuxSection() {
    static const Section section(kRules, "demux");
    return section;
}

}  // namespace cfg
}  // namespace sorv
