// HTTP/2 header blocks as the message gate reads and writes them. The gate
// ends HPACK on both of its sides: it decodes every block a peer sends with
// that peer's decoder state and encodes what it passes on with its own
// encoder state towards the other peer, so that it may hold a call's block
// back, drop it, or put a block of its own between a peer's, and every block
// it writes is valid under the settings the receiving peer gave.
//
// Not thread-safe: each belongs to one connection's relay.
#pragma once

#include <nghttp2/nghttp2.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace quor {
namespace agent {

struct HeaderField {
    std::string name;
    std::string value;
    bool sensitive = false;  // never to be put in a table (a token, say)
};
using HeaderList = std::vector<HeaderField>;

// The size of a header list as HTTP/2 counts it (SETTINGS_MAX_HEADER_LIST_SIZE):
// each field's name and value and 32 bytes.
size_t headerListSize(const HeaderList& list);

class HeaderBlockReader {
public:
    HeaderBlockReader() = default;
    ~HeaderBlockReader();
    HeaderBlockReader(const HeaderBlockReader&) = delete;
    HeaderBlockReader& operator=(const HeaderBlockReader&) = delete;

    // False when its HPACK state cannot be made.
    bool init();
    // Decodes one whole block into `out` (emptied first). False when the
    // block is not valid HPACK (a connection error: the peer's state and
    // ours have parted), or when the list passes `maxListSize` (then the
    // block is still read to its end, so the state stays in step, and
    // `tooLarge` is set).
    bool read(const uint8_t* block, size_t size, size_t maxListSize, HeaderList& out, bool& tooLarge);
    // The most the peer's encoder may now use for its table (the value of
    // SETTINGS_HEADER_TABLE_SIZE we, or the server behind us, advertised).
    void setTableLimit(uint32_t bytes);

private:
    nghttp2_hd_inflater* inflater_ = nullptr;
};

class HeaderBlockWriter {
public:
    // The largest table the writer keeps, whatever the peer allows.
    static constexpr size_t kMaxTable = 4096;

    HeaderBlockWriter() = default;
    ~HeaderBlockWriter();
    HeaderBlockWriter(const HeaderBlockWriter&) = delete;
    HeaderBlockWriter& operator=(const HeaderBlockWriter&) = delete;

    bool init();
    // The peer's SETTINGS_HEADER_TABLE_SIZE: the next block starts with the
    // table-size update it asks for.
    void setPeerTableSize(uint32_t bytes);
    // Appends `list` to `out` as a HEADERS frame on `stream` with `flags`
    // (END_STREAM kept, END_HEADERS set on the last frame), continued in
    // CONTINUATION frames of at most `maxFrame` bytes. False when the list
    // cannot be encoded (no memory).
    bool write(const HeaderList& list, uint32_t stream, uint8_t flags, size_t maxFrame, std::string& out);

private:
    nghttp2_hd_deflater* deflater_ = nullptr;
    std::vector<nghttp2_nv> nva_;
    std::string block_;
};

}  // namespace agent
}  // namespace quor
