// Whether a media input ends before its own structure says it does: a copy
// cut off, a stream broken off, or a file still being written. The same
// reading of a container's structure serves a local file (read by seeking
// to the headers it needs) and a pipe (fed every byte as it comes), so that
// what a container tells of a cut end is said for both. Internal to the
// routine library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace sorv {

// Follows the structure of one input through its bytes, from its first: MP4
// and QuickTime boxes (whether the index, the moov box, is there, and
// whether a fragmented file ends with its mfra box), the Matroska segment's
// size (or, without one, the elements it holds), the chunks of a RIFF (AVI)
// file (likewise), the packets of an MPEG transport stream, and whether a
// NUT file ends with its index. One thread at a time.
class ContainerEnd {
public:
    // The input is a file of `size` bytes, read by seeking: the NUT index is
    // then looked for at the file's end rather than in every byte.
    void sizeIs(int64_t size) { m_size = size; }
    // The position of the next byte it has to see (bytes before it may be
    // passed over: a file's reader seeks past them, a pipe's hands them in
    // all the same), and how many from there it wants; -1 once it needs no
    // more. A stream's reader hands in every byte while it looks for the
    // NUT index.
    int64_t next() const;
    int64_t wanted() const;
    // Bytes [pos, pos + n) of the input: pos is where the bytes handed in
    // before ended, or for a file next().
    void take(int64_t pos, const uint8_t* data, size_t n);
    // The input ended after `size` bytes (all of them handed in, or passed
    // over): why it is cut short, in words that follow "it is cut short: "
    // ("its mdat box ends at byte 91360, but the file ends at byte 45680");
    // empty when its structure is whole, or when its kind says nothing of
    // its length. With `unsized`: set to why nothing tells whether the input
    // is whole when its structure ends with it but gives no length to hold
    // it to (a Matroska segment or an AVI RIFF chunk whose size is not
    // written, a fragmented MP4 without its closing mfra box: written live,
    // or still being written); emptied otherwise.
    std::string cutShort(int64_t size, std::string* unsized = nullptr) const;

private:
    // Bytes enough to tell the kind (a transport stream's packet size).
    static constexpr size_t kDetectBytes = 200;
    enum class Kind { Unknown, None, Mp4, Matroska, Riff, Transport, Nut };
    enum class Step { EbmlSize, SegmentHead, Element, Box, Chunk, NutPointer, NutIndex, Done };

    // Reads the header gathered at m_next (m_head): false while it needs
    // more bytes (m_want raised), true once it has moved on (m_next,
    // m_want, m_step set; m_head emptied).
    bool step();
    // Tells the kind from the first bytes gathered (all the input's when
    // fewer), then reads them again as that kind.
    bool detect();
    bool mp4Box();
    bool matroskaStep();
    bool riffChunk();
    bool nutStep();
    // Looks for the NUT index's start code in bytes read as they come.
    void scanNut(int64_t pos, const uint8_t* data, size_t n);
    // Wants no more bytes; `kind` None: nothing to say of the input.
    void stop(Kind kind = Kind::None);
    // Waits at `end`, where the unit `what` ("its mdat box"; empty for a
    // header that is no unit of its own) ends.
    void span(const std::string& what, int64_t end);
    // cutShort's work, on a copy.
    std::string finish(int64_t size, std::string* unsized);

    Kind m_kind = Kind::Unknown;
    Step m_step = Step::Done;
    int64_t m_size = -1;   // a file's size; -1 for a stream
    int64_t m_next = 0;    // where the header it waits for begins
    size_t m_want = kDetectBytes;  // bytes it wants there
    std::string m_head;    // bytes gathered from m_next on
    std::string m_unit;    // the unit that ends at m_next ("its mdat box")
    std::string m_final;   // what it has found out for good, said at the end
    // MP4.
    bool m_index = false, m_fragmented = false;
    std::string m_lastBox;
    // Matroska and RIFF written without sizes.
    bool m_sizeless = false, m_inCluster = false;
    int m_depth = 0;
    // Transport stream: its packet size.
    int m_packet = 0;
    // NUT: where its index begins (-1: not seen), and its last 12 bytes.
    int64_t m_nutIndex = -1;
    std::string m_tail;
    bool m_nutWhole = false;
};

// Why the local file `url` (a path or "file:") is cut short, as
// ContainerEnd::cutShort says, reading only the headers it needs. Only a
// regular file is read.
std::string cutShortReason(const std::string& url, std::string* unsized = nullptr);

}  // namespace sorv
