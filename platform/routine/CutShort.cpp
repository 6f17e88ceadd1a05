#include "CutShort.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

namespace sorv {

namespace {

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

bool readAt(std::FILE* f, int64_t pos, uint8_t* out, size_t n) {
    return fseeko(f, pos, SEEK_SET) == 0 && std::fread(out, 1, n, f) == n;
}

uint64_t bigEndian(const uint8_t* p, int n) {
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = v << 8 | p[i];
    return v;
}

std::string endsPast(const std::string& what, uint64_t end, int64_t size) {
    return what + " ends at byte " + std::to_string(end) + ", but the file ends at byte " + std::to_string(size);
}

bool isBoxType(const uint8_t* t) {
    static const char* const kTypes[] = {"ftyp", "moov", "mdat", "free", "skip", "wide", "pnot", "uuid", "styp"};
    for (const char* type : kTypes) {
        if (std::memcmp(t, type, 4) == 0) return true;
    }
    return false;
}

// MP4 and QuickTime: top-level boxes one after the other, each with its size.
std::string boxes(std::FILE* f, int64_t size) {
    int64_t pos = 0;
    bool index = false;
    while (pos < size) {
        uint8_t head[16];
        if (pos + 8 > size || !readAt(f, pos, head, 8)) return "it ends inside the header of a box at byte " + std::to_string(pos);
        uint64_t length = bigEndian(head, 4);
        const std::string type(reinterpret_cast<const char*>(head + 4), 4);
        if (type == "moov") index = true;
        if (length == 1) {
            if (pos + 16 > size || !readAt(f, pos, head, 16)) return "it ends inside the header of its " + type + " box";
            length = bigEndian(head + 8, 8);
        } else if (length == 0) {
            // The last box, to the end of the file; one still being written
            // has no index yet.
            if (!index && type == "mdat") {
                return "its mdat box has no size yet (a file still being written); its index (the moov box) is "
                       "not in it";
            }
            break;
        }
        if (length < 8) return "";  // not boxes after all: nothing to say
        if (static_cast<uint64_t>(pos) + length > static_cast<uint64_t>(size)) {
            std::string why = endsPast("its " + type + " box", static_cast<uint64_t>(pos) + length, size);
            if (!index) why += "; its index (the moov box) is not in it";
            return why;
        }
        pos += static_cast<int64_t>(length);
    }
    return index || pos < size ? "" : "its index (the moov box) is not in it";
}

// An EBML variable-size integer at `p` (at most 8 bytes): its length in
// bytes, 0 when invalid; `value` without the length marker, all ones of it
// meaning "unknown".
int vint(const uint8_t* p, uint64_t& value, bool& unknown) {
    int length = 1;
    while (length <= 8 && !(p[0] & (0x80 >> (length - 1)))) ++length;
    if (length > 8) return 0;
    value = p[0] & (0xFF >> length);
    bool ones = value == (0xFFu >> length);
    for (int i = 1; i < length; ++i) {
        value = value << 8 | p[i];
        ones = ones && p[i] == 0xFF;
    }
    unknown = ones;
    return length;
}

// An EBML element ID at `p` (1 to 4 bytes, its length marker kept): its
// length in bytes, 0 when invalid.
int elementId(const uint8_t* p, uint32_t& id) {
    int length = 1;
    while (length <= 4 && !(p[0] & (0x80 >> (length - 1)))) ++length;
    if (length > 4) return 0;
    id = static_cast<uint32_t>(bigEndian(p, length));
    return length;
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

// The elements of a Matroska segment without a size (written live, or
// still being written), from `pos` to the end of the file: where one ends
// past the file, or empty when they end with it. A cluster without a size
// either is walked through its own elements (blocks), up to the next
// top-level element.
std::string unsizedSegment(std::FILE* f, int64_t pos, int64_t size) {
    const std::string unsized = " (its Matroska segment has no size: the file is written live, or still being written)";
    bool inCluster = false;  // inside a cluster without a size
    while (pos < size) {
        uint8_t buf[12];
        const size_t n = static_cast<size_t>(std::min<int64_t>(12, size - pos));
        if (!readAt(f, pos, buf, n)) return "";
        uint32_t id = 0;
        uint64_t length = 0;
        bool unknown = false;
        const int idBytes = n >= 4 ? elementId(buf, id) : 0;
        if (idBytes == 0 || static_cast<size_t>(idBytes) >= n) {
            return "it ends inside the header of an element at byte " + std::to_string(pos) + unsized;
        }
        const int sizeBytes = vint(buf + idBytes, length, unknown);
        if (sizeBytes == 0) return "";  // not Matroska after all: nothing to say
        if (static_cast<size_t>(idBytes + sizeBytes) > n) {
            return "it ends inside the header of an element at byte " + std::to_string(pos) + unsized;
        }
        const char* child = segmentChild(id);
        if (child != nullptr) inCluster = false;
        else if (!inCluster) return "";  // an element we do not know at the top: nothing to say
        const int64_t data = pos + idBytes + sizeBytes;
        if (unknown) {
            if (id != 0x1F43B675) return "";  // only a cluster is read without its size
            inCluster = true;
            pos = data;
            continue;
        }
        const uint64_t end = static_cast<uint64_t>(data) + length;
        if (end > static_cast<uint64_t>(size)) {
            return endsPast(std::string("its ") + (child != nullptr ? child : "block") + " element", end, size) +
                   unsized;
        }
        pos = static_cast<int64_t>(end);
    }
    return "";
}

// Matroska (and WebM): the EBML header, then the Segment, whose size says
// where the file ends; without one its elements say how far it goes.
std::string matroska(std::FILE* f, int64_t size, std::string* unsized) {
    uint8_t buf[16];
    uint64_t length = 0;
    bool unknown = false;
    if (!readAt(f, 4, buf, 8)) return "";
    const int n = vint(buf, length, unknown);
    if (n == 0 || unknown) return "";
    const int64_t segment = 4 + n + static_cast<int64_t>(length);
    if (segment + 12 > size || !readAt(f, segment, buf, 12)) return "it ends before its Matroska segment";
    if (bigEndian(buf, 4) != 0x18538067) return "";
    const int m = vint(buf + 4, length, unknown);
    if (m == 0) return "";
    if (unknown) {
        const std::string cut = unsizedSegment(f, segment + 4 + m, size);
        if (cut.empty() && unsized != nullptr) {
            *unsized = "its Matroska segment has no size (the file is written live, or still being written), so "
                       "nothing tells whether it ends where the file does";
        }
        return cut;
    }
    const uint64_t end = static_cast<uint64_t>(segment) + 4 + m + length;
    return end > static_cast<uint64_t>(size) ? endsPast("its Matroska segment", end, size) : "";
}

// RIFF (AVI): chunks "RIFF" (and "AVIX") one after the other, each with its
// little-endian size. A chunk whose size is not written yet (0 or
// 0xFFFFFFFF: a file still being written) is walked through the chunks it
// holds: a RIFF chunk's form type, then its lists and chunks, a list's
// ("LIST" "movi") the same way.
std::string riff(std::FILE* f, int64_t size, std::string* unsized) {
    const std::string unsizedText = " (its RIFF chunk has no size: the file is still being written)";
    int64_t pos = 0;
    int depth = 0;  // lists without a size we are inside
    bool sizeless = false;
    while (pos + 8 <= size) {
        uint8_t head[12];
        if (!readAt(f, pos, head, 8)) break;
        const uint64_t length = head[4] | head[5] << 8 | head[6] << 16 | static_cast<uint64_t>(head[7]) << 24;
        const std::string type(reinterpret_cast<const char*>(head), 4);
        const bool list = type == "RIFF" || type == "LIST";
        if (list && (length == 0 || length == 0xFFFFFFFFu) && depth < 2) {
            // Its form or list type follows; then what it holds.
            sizeless = true;
            ++depth;
            pos += 12;
            continue;
        }
        const uint64_t end = static_cast<uint64_t>(pos) + 8 + length + (length & 1);
        if (end > static_cast<uint64_t>(size)) {
            return endsPast("its " + type + " chunk", end, size) + (sizeless ? unsizedText : "");
        }
        pos = static_cast<int64_t>(end);
    }
    if (pos < size) {
        return "it ends inside the header of a chunk at byte " + std::to_string(pos) + (sizeless ? unsizedText : "");
    }
    if (sizeless && unsized != nullptr) {
        *unsized = "its RIFF chunk has no size (the file is still being written), so nothing tells whether it ends "
                   "where the file does";
    }
    return "";
}

// MPEG-TS: packets of 188 bytes (192 in a Blu-ray stream), each starting
// with 0x47.
std::string transport(std::FILE* f, int64_t size) {
    for (int packet : {188, 192}) {
        const int sync = packet - 188;
        uint8_t a = 0, b = 0;
        if (!readAt(f, sync, &a, 1) || a != 0x47) continue;
        if (size > packet + sync && (!readAt(f, packet + sync, &b, 1) || b != 0x47)) continue;
        if (size % packet == 0) return "";
        return "it ends inside a transport packet (" + std::to_string(size) + " bytes are no whole number of " +
               std::to_string(packet) + "-byte packets)";
    }
    return "";
}

}  // namespace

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
    uint8_t head[12];
    if (size < 12 || !readAt(f.get(), 0, head, sizeof(head))) return "";
    if (bigEndian(head, 4) == 0x1A45DFA3) return matroska(f.get(), size, unsized);
    if (std::memcmp(head, "RIFF", 4) == 0) return riff(f.get(), size, unsized);
    if (isBoxType(head + 4)) return boxes(f.get(), size);
    if (head[0] == 0x47 || head[4] == 0x47) return transport(f.get(), size);
    return "";
}

}  // namespace sorv
