// [ImageInput]: the tags of the image inputs a caller feeds images through.
#include "ConfigSection.h"

namespace sorv {
namespace cfg {
namespace {

const KeyRule kRules[] = {
    key("tag", [](KeyContext& c, const char* v) {
        return appendCount(c.store.m_vImageInputTag, v, "Invalid Imageinput tag!\n");
    }),
};

}  // namespace

const Section& imageInputSection() {
    static const Section section(kRules, "imageinput");
    return section;
}

}  // namespace cfg
}  // namespace sorv
