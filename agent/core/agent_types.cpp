#include "agent_types.h"

namespace quor {
namespace agent {

uint8_t* Image::resize(uint64_t n) {
    if (!binternal_) return nullptr;
    size_ = n;
    if (n > buf_size_) {
        internal_buf_.resize(n);
        buf_size_ = n;
    }
    return internal_buf_.data();
}

}  // namespace agent
}  // namespace quor
