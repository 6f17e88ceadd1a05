/*
 * Wraps nghttp2's HPACK inflater and deflater so the gate can decode a peer's header block into a
 * HeaderList and encode a list back into frames. Each reader and writer owns one nghttp2 context,
 * made by init() and freed by its destructor, and read() and write() work through that context.
 * read() keeps decoding past the list bound so the decoder's table stays in step. write() encodes
 * the whole list at once, then slices the result into HEADERS and CONTINUATION frames.
 */
#include "front/agent_header_block.h"

#include <algorithm>

#include "front/agent_h2_frame.h"

namespace quor {
namespace agent {

size_t headerListSize(const HeaderList& list) {
    size_t size = 0;
    // A field named "a" with value "bc" counts 1 + 2 + 32 = 35.
    for (const HeaderField& f : list) size += f.name.size() + f.value.size() + 32;
    return size;
}

HeaderBlockReader::~HeaderBlockReader() {
    if (inflater_ != nullptr) nghttp2_hd_inflate_del(inflater_);
}

bool HeaderBlockReader::init() { return nghttp2_hd_inflate_new(&inflater_) == 0; }

void HeaderBlockReader::setTableLimit(uint32_t bytes) { nghttp2_hd_inflate_change_table_size(inflater_, bytes); }

bool HeaderBlockReader::read(const uint8_t* in, size_t length, size_t maxListSize, HeaderList& out,
                             bool& tooLarge) {
    out.clear();
    tooLarge = false;
    size_t listSize = 0;
    for (;;) {
        nghttp2_nv nv;
        int flags = 0;
        // The final argument 1 says `in` holds the rest of the block, so nghttp2 may report its
        // end. Each call emits at most one field and returns the input bytes it used.
        const ssize_t used = nghttp2_hd_inflate_hd2(inflater_, &nv, &flags, in, length, 1);
        if (used < 0) return false;
        in += used;
        length -= size_t(used);
        if ((flags & NGHTTP2_HD_INFLATE_EMIT) != 0) {
            // Once the total passes maxListSize, later fields are still decoded but no longer
            // kept.
            listSize += nv.namelen + nv.valuelen + 32;
            if (listSize > maxListSize) tooLarge = true;
            if (!tooLarge) {
                out.push_back({std::string(reinterpret_cast<const char*>(nv.name), nv.namelen),
                               std::string(reinterpret_cast<const char*>(nv.value), nv.valuelen),
                               (nv.flags & NGHTTP2_NV_FLAG_NO_INDEX) != 0});
            }
        }
        if ((flags & NGHTTP2_HD_INFLATE_FINAL) != 0) {
            nghttp2_hd_inflate_end_headers(inflater_);
            break;
        }
        // With the input used up and no field emitted, nothing more can come, so the loop stops
        // instead of spinning.
        if ((flags & NGHTTP2_HD_INFLATE_EMIT) == 0 && length == 0) break;
    }
    // An oversized list comes back empty with true; only `tooLarge` tells it from a small one.
    if (tooLarge) out.clear();
    return true;
}

HeaderBlockWriter::~HeaderBlockWriter() {
    if (deflater_ != nullptr) nghttp2_hd_deflate_del(deflater_);
}

bool HeaderBlockWriter::init() { return nghttp2_hd_deflate_new(&deflater_, kMaxTable) == 0; }

void HeaderBlockWriter::setPeerTableSize(uint32_t bytes) { nghttp2_hd_deflate_change_table_size(deflater_, bytes); }

bool HeaderBlockWriter::write(const HeaderList& list, uint32_t stream, uint8_t flags, size_t maxFrame,
                              std::string& out) {
    nva_.resize(list.size());
    for (size_t i = 0; i < list.size(); ++i) {
        const HeaderField& f = list[i];
        nva_[i].name = reinterpret_cast<uint8_t*>(const_cast<char*>(f.name.data()));
        nva_[i].namelen = f.name.size();
        nva_[i].value = reinterpret_cast<uint8_t*>(const_cast<char*>(f.value.data()));
        nva_[i].valuelen = f.value.size();
        nva_[i].flags = f.sensitive ? NGHTTP2_NV_FLAG_NO_INDEX : NGHTTP2_NV_FLAG_NONE;
    }
    block_.resize(nghttp2_hd_deflate_bound(deflater_, nva_.data(), nva_.size()));
    const ssize_t n = nghttp2_hd_deflate_hd(deflater_, reinterpret_cast<uint8_t*>(&block_[0]), block_.size(),
                                            nva_.data(), nva_.size());
    if (n < 0) return false;
    const size_t size = size_t(n);
    size_t pos = 0;
    bool first = true;
    // This is a do/while so an empty block still yields one zero-length HEADERS frame with
    // END_HEADERS. With maxFrame 16384, a 40000-byte block becomes HEADERS 16384, CONTINUATION
    // 16384, then CONTINUATION 7232 with END_HEADERS.
    do {
        const size_t part = std::min(size - pos, maxFrame);
        const bool last = pos + part == size;
        const uint8_t type = first ? h2::kHeaders : h2::kContinuation;
        // END_STREAM goes only on the HEADERS frame, and every other bit of `flags` is dropped.
        const uint8_t partFlags = uint8_t((first ? (flags & h2::kEndStream) : 0) | (last ? h2::kEndHeaders : 0));
        h2::putFrameHeader(out, part, type, partFlags, stream);
        out.append(block_, pos, part);
        pos += part;
        first = false;
    } while (pos < size);
    return true;
}

}  // namespace agent
}  // namespace quor
