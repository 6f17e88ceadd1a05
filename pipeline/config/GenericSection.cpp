// [Generic]: one scripted stage per occurrence; every key appends to its
// list. Lines that match no key are ignored without a message.
#include <cstring>

#include "ConfigSection.h"
#include "ConfigValues.h"
#include "TrainParams.h"

namespace sorv {
namespace cfg {
namespace {

using V = const KeyValue&;

const KeyRule kRules[] = {
    hookKey("pre_processing", hook(), "Invalid Generic pre_processing!", [](KeyContext& c, V v) {
        appendHook(c.store.m_GenericPreProc, v.text);
        return true;
    }),
    hookKey("post_processing", hook(), "Invalid Generic post_processing!", [](KeyContext& c, V v) {
        appendHook(c.store.m_GenericPostProc, v.text);
        return true;
    }),
    hookKey("get_object", objectHook(), "Invalid Generic get_object!", [](KeyContext& c, V v) {
        appendObjectHook(c.store.m_GenericGetObject, v.text);
        return true;
    }),
    key("tag", stageTag(), "Invalid Generic tag!", [](KeyContext& c, V v) {
        c.store.m_vGenericTag.push_back(v.integer);
        return true;
    }),
    key("thread", count(), "Invalid Generic thread!", [](KeyContext& c, V v) {
        c.store.m_vGenericThread.push_back(v.integer);
        return true;
    }),
    key("train_thread", range(), "Invalid Generic train_thread!", [](KeyContext& c, V v) {
        return queueListTrain(c, v.text, &ParserStore::m_vGenericThread, "Generic", true);
    }),
    key("output_network_info", anything(), "", [](KeyContext& c, V v) {
        // Only the first four characters count; never refused.
        c.store.m_vGenericOutputNetworkInfo.push_back(v.text != nullptr && std::strncmp(v.text, "true", 4) == 0);
        return true;
    }),
};

}  // namespace

const Section& genericSection() {
    static const Section section(kRules, "[Generic]", nullptr);
    return section;
}

}  // namespace cfg
}  // namespace sorv
