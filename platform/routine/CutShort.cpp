#include "CutShort.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>

namespace sorv {

namespace {

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

uint64_t bigEndian(const uint8_t* p, int n) {
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = v << 8 | p[i];
    return v;
}

const uint8_t* bytesOf(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

std::string endsPast(const std::string& what, int64_t end, int64_t size) {
    return what + " ends at byte " + std::to_string(end) + ", but the file ends at byte " + std::to_string(size);
}

bool isBoxType(const uint8_t* t) {
    static const char* const kTypes[] = {"ftyp", "moov", "mdat", "free", "skip", "wide", "pnot", "uuid", "styp"};
    for (const char* type : kTypes) {
        if (std::memcmp(t, type, 4) == 0) return true;
    }
    return false;
}

// The length in bytes of an EBML variable-size integer (at most 8) or
// element ID (at most 4) whose first byte is `first`; above the most when
// invalid.
int ebmlLength(uint8_t first) {
    int length = 1;
    while (length <= 8 && !(first & (0x80 >> (length - 1)))) ++length;
    return length;
}

// An EBML variable-size integer of `length` bytes at `p`: its value without
// the length marker; `unknown` when all of its value bits are ones.
uint64_t vint(const uint8_t* p, int length, bool& unknown) {
    uint64_t value = p[0] & (0xFF >> length);
    bool ones = value == (0xFFu >> length);
    for (int i = 1; i < length; ++i) {
        value = value << 8 | p[i];
        ones = ones && p[i] == 0xFF;
    }
    unknown = ones;
    return value;
}

// The Matroska elements a segment holds at its top level, by ID.
const char* segmentChild(uint32_t id) {
    switch (id) {
        case 0x114D9B74: return "SeekHead";
        case 0x1549A966: return "Info";
        case 0x1654AE6B: return "Tracks";
        case 0x1C53BB6B: return "Cues";
        case 0x1F43B675: return "Cluster";
        case 0x1254C367: return "Tags";
        case 0x1043A770: return "Chapters";
        case 0x1941A469: return "Attachments";
        case 0xEC: return "Void";
        case 0xBF: return "CRC-32";
        default: return nullptr;
    }
}

constexpr uint32_t kCluster = 0x1F43B675;
const char kSegmentUnsized[] = " (its Matroska segment has no size: the file is written live, or still being written)";
const char kRiffUnsized[] = " (its RIFF chunk has no size: the file is still being written)";
// A NUT file's first bytes, and the start code of the index it ends with;
// its last 12 bytes are the index's length (from its start code to the end
// of the file) and a checksum.
const char kNutId[] = "nut/multimedia container";
const uint8_t kNutIndexCode[8] = {'N', 'X', 0xDD, 0x67, 0x2F, 0x23, 0xE6, 0x4E};
constexpr size_t kNutTail = 12;

}  // namespace

int64_t ContainerEnd::next() const {
    if (m_step == Step::Done && m_kind != Kind::Unknown) return -1;
    return m_next + static_cast<int64_t>(m_head.size());
}

int64_t ContainerEnd::wanted() const {
    return next() < 0 ? 0 : static_cast<int64_t>(m_want) - static_cast<int64_t>(m_head.size());
}

void ContainerEnd::stop(Kind kind) {
    m_kind = kind;
    m_step = Step::Done;
    m_head.clear();
}

void ContainerEnd::span(const std::string& what, int64_t end) {
    m_unit = what;
    m_next = end;
    m_head.clear();
}

void ContainerEnd::take(int64_t pos, const uint8_t* data, size_t n) {
    while (n > 0) {
        if (m_kind == Kind::Nut && m_size < 0) {
            scanNut(pos, data, n);
            return;
        }
        const int64_t at = next();
        if (at < 0 || pos > at || pos + static_cast<int64_t>(n) <= at) return;
        const size_t skip = static_cast<size_t>(at - pos);
        const size_t used = std::min(n - skip, m_want - m_head.size());
        m_head.append(reinterpret_cast<const char*>(data + skip), used);
        data += skip + used;
        n -= skip + used;
        pos = at + static_cast<int64_t>(used);
        if (m_head.size() >= m_want) step();
    }
}

bool ContainerEnd::step() {
    if (m_kind == Kind::Unknown) return detect();
    switch (m_kind) {
        case Kind::Mp4: return mp4Box();
        case Kind::Matroska: return matroskaStep();
        case Kind::Riff: return riffChunk();
        case Kind::Nut: return nutStep();
        default: stop(m_kind); return true;
    }
}

bool ContainerEnd::detect() {
    std::string first;
    first.swap(m_head);
    const uint8_t* h = bytesOf(first);
    const size_t n = first.size();
    if (n < 12) {
        stop();
        return true;
    }
    if (bigEndian(h, 4) == 0x1A45DFA3) {
        m_kind = Kind::Matroska;
        m_step = Step::EbmlSize;
        m_next = 4;
        m_want = 1;
    } else if (std::memcmp(h, "RIFF", 4) == 0) {
        m_kind = Kind::Riff;
        m_step = Step::Chunk;
        m_next = 0;
        m_want = 8;
    } else if (isBoxType(h + 4)) {
        m_kind = Kind::Mp4;
        m_step = Step::Box;
        m_next = 0;
        m_want = 8;
    } else if (n >= sizeof(kNutId) && std::memcmp(h, kNutId, sizeof(kNutId)) == 0) {
        m_kind = Kind::Nut;
        if (m_size >= 0) {
            // A file: its index is looked for from its end.
            m_step = Step::NutPointer;
            m_next = std::max<int64_t>(0, m_size - static_cast<int64_t>(kNutTail));
            m_want = 8;
            if (m_size < static_cast<int64_t>(kNutTail)) stop(Kind::Nut);
            return true;
        }
        m_step = Step::Done;
    } else {
        for (int packet : {188, 192}) {
            const size_t sync = static_cast<size_t>(packet - 188);
            if (h[sync] != 0x47) continue;
            if (n > packet + sync && h[packet + sync] != 0x47) continue;
            m_packet = packet;
            stop(Kind::Transport);
            return true;
        }
        stop();
        return true;
    }
    // What it gathered, read again as the kind it is.
    take(0, bytesOf(first), first.size());
    return true;
}

bool ContainerEnd::mp4Box() {
    const uint8_t* h = bytesOf(m_head);
    uint64_t length = bigEndian(h, 4);
    const std::string type(reinterpret_cast<const char*>(h + 4), 4);
    if (length == 1) {
        if (m_head.size() < 16) {
            m_want = 16;
            return false;
        }
        length = bigEndian(h + 8, 8);
    }
    if (type == "moov") m_index = true;
    if (type == "moof") m_fragmented = true;
    if (length == 0) {
        // The last box, to the end of the file; one still being written has
        // no index yet.
        if (!m_index && type == "mdat") {
            m_final = "its mdat box has no size yet (a file still being written); its index (the moov box) is not "
                      "in it";
        }
        stop();
        return true;
    }
    if (length < 8 || length > static_cast<uint64_t>(std::numeric_limits<int64_t>::max() - m_next)) {
        stop();  // not boxes after all: nothing to say
        return true;
    }
    m_lastBox = type;
    m_want = 8;
    span("its " + type + " box", m_next + static_cast<int64_t>(length));
    return true;
}

bool ContainerEnd::matroskaStep() {
    const uint8_t* h = bytesOf(m_head);
    bool unknown = false;
    if (m_step == Step::EbmlSize) {
        // The EBML header's size: the segment follows it.
        const int length = ebmlLength(h[0]);
        if (length > 8) {
            stop();
            return true;
        }
        if (m_head.size() < static_cast<size_t>(length)) {
            m_want = static_cast<size_t>(length);
            return false;
        }
        const uint64_t size = vint(h, length, unknown);
        if (unknown || size > (uint64_t(1) << 56)) {
            stop();
            return true;
        }
        m_step = Step::SegmentHead;
        m_want = 5;
        span("", 4 + length + static_cast<int64_t>(size));
        return true;
    }
    if (m_step == Step::SegmentHead) {
        if (bigEndian(h, 4) != 0x18538067) {
            stop();
            return true;
        }
        const int length = ebmlLength(h[4]);
        if (length > 8) {
            stop();
            return true;
        }
        if (m_head.size() < static_cast<size_t>(4 + length)) {
            m_want = static_cast<size_t>(4 + length);
            return false;
        }
        const uint64_t size = vint(h + 4, length, unknown);
        const int64_t data = m_next + 4 + length;
        if (unknown) {
            // Written without its size: its elements say how far it goes.
            m_sizeless = true;
            m_step = Step::Element;
            m_want = 1;
            span("", data);
            return true;
        }
        if (size > (uint64_t(1) << 56)) {
            stop();
            return true;
        }
        span("its Matroska segment", data + static_cast<int64_t>(size));
        m_step = Step::Done;
        return true;
    }
    // An element of a segment without a size; a cluster without a size
    // either is walked through its own elements (blocks), up to the next
    // top-level element.
    const int idLength = ebmlLength(h[0]);
    if (idLength > 4) {
        stop();
        return true;
    }
    if (m_head.size() < static_cast<size_t>(idLength) + 1) {
        m_want = static_cast<size_t>(idLength) + 1;
        return false;
    }
    const int sizeLength = ebmlLength(h[idLength]);
    if (sizeLength > 8) {
        stop();
        return true;
    }
    if (m_head.size() < static_cast<size_t>(idLength + sizeLength)) {
        m_want = static_cast<size_t>(idLength + sizeLength);
        return false;
    }
    const uint32_t id = static_cast<uint32_t>(bigEndian(h, idLength));
    const uint64_t size = vint(h + idLength, sizeLength, unknown);
    const char* child = segmentChild(id);
    if (child != nullptr) {
        m_inCluster = false;
    } else if (!m_inCluster) {
        stop();  // an element we do not know at the top: nothing to say
        return true;
    }
    const int64_t data = m_next + idLength + sizeLength;
    m_want = 1;
    if (unknown) {
        if (id != kCluster) {
            stop();  // only a cluster is read without its size
            return true;
        }
        m_inCluster = true;
        span("", data);
        return true;
    }
    if (size > (uint64_t(1) << 56)) {
        stop();
        return true;
    }
    span(std::string("its ") + (child != nullptr ? child : "block") + " element", data + static_cast<int64_t>(size));
    return true;
}

bool ContainerEnd::riffChunk() {
    // Chunks "RIFF" (and "AVIX") one after the other, each with its
    // little-endian size. A chunk whose size is not written yet (0 or
    // 0xFFFFFFFF: a file still being written) is walked through the chunks
    // it holds: a RIFF chunk's form type, then its lists and chunks, a
    // list's ("LIST" "movi") the same way.
    const uint8_t* h = bytesOf(m_head);
    const uint64_t length = h[4] | h[5] << 8 | h[6] << 16 | static_cast<uint64_t>(h[7]) << 24;
    const std::string type(reinterpret_cast<const char*>(h), 4);
    const bool list = type == "RIFF" || type == "LIST";
    m_want = 8;
    if (list && (length == 0 || length == 0xFFFFFFFFu) && m_depth < 2) {
        // Its form or list type follows; then what it holds.
        if (m_head.size() < 12) {
            m_want = 12;
            return false;
        }
        m_sizeless = true;
        ++m_depth;
        span("", m_next + 12);
        return true;
    }
    span("its " + type + " chunk", m_next + 8 + static_cast<int64_t>(length + (length & 1)));
    return true;
}

bool ContainerEnd::nutStep() {
    const uint8_t* h = bytesOf(m_head);
    if (m_step == Step::NutPointer) {
        const uint64_t length = bigEndian(h, 8);
        if (length < 8 || length > static_cast<uint64_t>(m_size)) {
            stop(Kind::Nut);
            return true;
        }
        m_step = Step::NutIndex;
        m_want = 8;
        span("", m_size - static_cast<int64_t>(length));
        return true;
    }
    m_nutWhole = std::memcmp(h, kNutIndexCode, sizeof(kNutIndexCode)) == 0;
    stop(Kind::Nut);
    return true;
}

void ContainerEnd::scanNut(int64_t pos, const uint8_t* data, size_t n) {
    // The start code may begin in the bytes handed in before: the last of
    // them (m_tail) are looked at again with the first of these.
    const size_t code = sizeof(kNutIndexCode);
    const size_t kept = std::min(m_tail.size(), code - 1);
    std::string edge = m_tail.substr(m_tail.size() - kept) +
                       std::string(reinterpret_cast<const char*>(data), std::min(n, code - 1));
    const void* inEdge = memmem(edge.data(), edge.size(), kNutIndexCode, code);
    if (inEdge != nullptr) {
        m_nutIndex = pos - static_cast<int64_t>(kept) +
                     (static_cast<const char*>(inEdge) - edge.data());
    }
    for (const uint8_t* at = data; at + code <= data + n;) {
        const void* found = memmem(at, static_cast<size_t>(data + n - at), kNutIndexCode, code);
        if (found == nullptr) break;
        const auto* p = static_cast<const uint8_t*>(found);
        m_nutIndex = pos + (p - data);
        at = p + 1;
    }
    if (n >= kNutTail) {
        m_tail.assign(reinterpret_cast<const char*>(data + n - kNutTail), kNutTail);
    } else {
        m_tail.append(reinterpret_cast<const char*>(data), n);
        if (m_tail.size() > kNutTail) m_tail.erase(0, m_tail.size() - kNutTail);
    }
}

std::string ContainerEnd::cutShort(int64_t size, std::string* unsized) const {
    if (unsized != nullptr) unsized->clear();
    ContainerEnd end = *this;
    return end.finish(size, unsized);
}

std::string ContainerEnd::finish(int64_t size, std::string* unsized) {
    // What is gathered to tell the kind: all the input there is.
    if (m_kind == Kind::Unknown) detect();
    if (!m_final.empty()) return m_final;
    const bool waiting = m_step != Step::Done;
    const std::string at = std::to_string(m_next);
    auto setUnsized = [&](const char* why) {
        if (unsized != nullptr) *unsized = why;
    };
    switch (m_kind) {
        case Kind::Mp4:
            if (!waiting) return "";
            if (m_next > size) {
                return endsPast(m_unit, m_next, size) + (m_index ? "" : "; its index (the moov box) is not in it");
            }
            if (m_next < size) return "it ends inside the header of a box at byte " + at;
            if (!m_index) return "its index (the moov box) is not in it";
            if (m_fragmented && m_lastBox != "mfra") {
                setUnsized("its last fragment is not followed by the mfra box that ends a fragmented MP4 written "
                           "whole (a file still being written), so nothing tells whether it ends where the file does");
            }
            return "";
        case Kind::Matroska:
            if (m_step == Step::SegmentHead) return "it ends before its Matroska segment";
            if (m_step == Step::Done && !m_unit.empty()) return m_next > size ? endsPast(m_unit, m_next, size) : "";
            if (m_step != Step::Element) return "";
            if (m_next > size) return endsPast(m_unit, m_next, size) + kSegmentUnsized;
            if (m_next < size) return "it ends inside the header of an element at byte " + at + kSegmentUnsized;
            setUnsized("its Matroska segment has no size (the file is written live, or still being written), so "
                       "nothing tells whether it ends where the file does");
            return "";
        case Kind::Riff: {
            if (!waiting) return "";
            const std::string suffix = m_sizeless ? kRiffUnsized : "";
            if (m_next > size) return endsPast(m_unit, m_next, size) + suffix;
            if (m_next < size) return "it ends inside the header of a chunk at byte " + at + suffix;
            if (m_sizeless) {
                setUnsized("its RIFF chunk has no size (the file is still being written), so nothing tells whether it "
                           "ends where the file does");
            }
            return "";
        }
        case Kind::Transport:
            if (size % m_packet == 0) return "";
            return "it ends inside a transport packet (" + std::to_string(size) + " bytes are no whole number of " +
                   std::to_string(m_packet) + "-byte packets)";
        case Kind::Nut: {
            bool whole = m_nutWhole;
            if (m_size < 0) {
                whole = size >= static_cast<int64_t>(kNutTail) && m_tail.size() == kNutTail && m_nutIndex >= 0 &&
                        static_cast<uint64_t>(size - m_nutIndex) == bigEndian(bytesOf(m_tail), 8);
            }
            if (whole) return "";
            return "it does not end with its index, as a NUT file written whole does (it is cut short, or still being "
                   "written)";
        }
        default: return "";
    }
}

std::string cutShortReason(const std::string& url, std::string* unsized) {
    if (unsized != nullptr) unsized->clear();
    const std::string path = url.compare(0, 5, "file:") == 0 ? url.substr(5) : url;
    // A regular file only: anything else (a named pipe) would be opened
    // again, or wait for a writer.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return "";
    File f(std::fopen(path.c_str(), "rb"));
    if (!f || fseeko(f.get(), 0, SEEK_END) != 0) return "";
    const int64_t size = ftello(f.get());
    ContainerEnd end;
    end.sizeIs(size);
    std::string bytes;
    for (int64_t at = end.next(); at >= 0 && at < size; at = end.next()) {
        bytes.resize(static_cast<size_t>(std::min<int64_t>(end.wanted(), size - at)));
        if (fseeko(f.get(), at, SEEK_SET) != 0 || std::fread(&bytes[0], 1, bytes.size(), f.get()) != bytes.size()) {
            return "";
        }
        end.take(at, bytesOf(bytes), bytes.size());
    }
    return end.cutShort(size, unsized);
}

}  // namespace sorv
