// [Generic]: one scripted stage per occurrence; every key appends to its
// list. Lines that match no key are ignored without a message.
#include <cstring>

#include "ConfigSection.h"
#include "ConfigValues.h"
#include "TrainParams.h"

namespace sorv {
namespace cfg {
namespace {

const KeyRule kRules[] = {
    hookKey("pre_processing", [](KeyContext& c, const char* v) {
        return appendHookValue(c.store.m_GenericPreProc, v, "Invalid Generic pre_processing!\n");
    }),
    hookKey("post_processing", [](KeyContext& c, const char* v) {
        return appendHookValue(c.store.m_GenericPostProc, v, "Invalid Generic post_processing!\n");
    }),
    hookKey("get_object", [](KeyContext& c, const char* v) {
        return appendObjectHookValue(c.store.m_GenericGetObject, v, "Invalid Generic get_object!\n");
    }),
    key("tag", [](KeyContext& c, const char* v) { return appendCount(c.store.m_vGenericTag, v, "Invalid Generic tag!\n"); }),
    key("thread", [](KeyContext& c, const char* v) {
        return appendCount(c.store.m_vGenericThread, v, "Invalid Generic thread!\n");
    }),
    key("train_thread", [](KeyContext& c, const char* v) {
        return queueListTrain(c, v, &ParserStore::m_vGenericThread, "Generic", "thread", true,
                              "Invalid Generic train_thread!\n");
    }),
    key("output_network_info", [](KeyContext& c, const char* v) {
        // Only the first four characters count; never refused.
        c.store.m_vGenericOutputNetworkInfo.push_back(v != nullptr && std::strncmp(v, "true", 4) == 0);
        return true;
    }),
};

}  // namespace

const Section& genericSection() {
    static const Section section(kRules, nullptr);
    return section;
}

}  // namespace cfg
}  // namespace sorv
