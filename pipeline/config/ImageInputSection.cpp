// [ImageInput]: the tags of the image inputs a caller feeds images through.
#include "ConfigSection.h"

namespace sorv {
namespace cfg {
namespace {

const KeyRule kRules[] = {
    key("tag", stageTag(), "Invalid Imageinput tag!", [](KeyContext& c, const KeyValue& v) {
        c.store.m_vImageInputTag.push_back(v.integer);
        return true;
    }),
};

}  // namespace

const Section& imageInputSection() {
    static const Section section(kRules, "[ImageInput]", "imageinput");
    return section;
}

}  // namespace cfg
}  // namespace sorv
