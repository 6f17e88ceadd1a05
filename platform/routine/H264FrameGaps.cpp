#include "H264FrameGaps.h"

#include <algorithm>
#include <cstring>

namespace sorv {

namespace {

// NAL unit types read here.
constexpr int kSlice = 1;
constexpr int kIdrSlice = 5;
constexpr int kSps = 7;
constexpr int kPps = 8;

// Bytes of a slice's NAL unit read for its header up to its reference
// marking: a prediction weight table for 32 references in each list, with
// chroma weights, and a long list of marking operations take a few hundred.
constexpr size_t kSliceHeaderBytes = 1024;
// Bytes of a picture parameter set read: up to redundant_pic_cnt_present_flag,
// about 100 bits.
constexpr size_t kPpsBytes = 48;
// Slice types (slice_type % 5).
constexpr uint32_t kP = 0, kB = 1, kI = 2, kSp = 3;
// Bytes of a sequence parameter set read: its scaling lists may take a
// couple of kilobytes; what follows frame_mbs_only_flag is not read.
constexpr size_t kSpsBytes = 4096;

// Reads bits, most significant first; reading past the end gives zeros and
// clears ok.
class Bits {
public:
    Bits(const uint8_t* data, size_t size) : m_data(data), m_bits(size * 8) {}

    bool ok() const { return m_ok; }
    uint32_t bit() {
        if (m_at >= m_bits) {
            m_ok = false;
            return 0;
        }
        const uint32_t b = (m_data[m_at >> 3] >> (7 - (m_at & 7))) & 1u;
        ++m_at;
        return b;
    }
    uint32_t bits(int n) {
        uint32_t v = 0;
        while (n-- > 0) v = (v << 1) | bit();
        return v;
    }
    // Exp-Golomb, unsigned (ue(v)) and signed (se(v)).
    uint32_t ue() {
        int zeros = 0;
        while (bit() == 0) {
            if (!m_ok || ++zeros > 31) {
                m_ok = false;
                return 0;
            }
        }
        return ((1u << zeros) - 1u) + bits(zeros);
    }
    int64_t se() {
        const uint32_t k = ue();
        return (k & 1u) ? (static_cast<int64_t>(k) + 1) / 2 : -static_cast<int64_t>(k / 2);
    }

private:
    const uint8_t* m_data;
    size_t m_bits;
    size_t m_at = 0;
    bool m_ok = true;
};

// The payload of the NAL unit `data` (after its header byte), at most `most`
// of its bytes, without the emulation-prevention bytes (the 3 of 00 00 03).
void unescape(const uint8_t* data, size_t size, size_t most, std::vector<uint8_t>& out) {
    out.clear();
    size_t zeros = 0;
    for (size_t i = 1; i < size && i <= most; ++i) {
        if (zeros >= 2 && data[i] == 3) {
            zeros = 0;
            continue;
        }
        zeros = data[i] == 0 ? zeros + 1 : 0;
        out.push_back(data[i]);
    }
}

// The first byte after the next start code (00 00 01) from `p`; `end` when
// there is none.
const uint8_t* nextStart(const uint8_t* p, const uint8_t* end) {
    const uint8_t* from = p;
    p += 2;
    while (p < end) {
        p = static_cast<const uint8_t*>(std::memchr(p, 1, static_cast<size_t>(end - p)));
        if (p == nullptr) return end;
        if (p - from >= 2 && p[-1] == 0 && p[-2] == 0) return p + 1;
        ++p;
    }
    return end;
}

}  // namespace

H264FrameGaps::H264FrameGaps() = default;

void H264FrameGaps::setExtradata(const uint8_t* data, size_t size) {
    if (data == nullptr || size == 0) return;
    bool lost = false, first = false;
    if (data[0] != 1) {
        lostBefore(data, size);  // Annex B parameter sets
        return;
    }
    // avcC: version, profile, compatibility, level, length size - 1, then
    // the SPS count and each SPS after its 16-bit length, then the PPS.
    if (size < 7) return;
    m_lengthSize = (data[4] & 3) + 1;
    size_t at = 5;
    for (int kind = 0; kind < 2 && at < size; ++kind) {
        const int count = kind == 0 ? (data[at] & 0x1f) : data[at];
        ++at;
        for (int i = 0; i < count && at + 2 <= size; ++i) {
            const size_t length = (static_cast<size_t>(data[at]) << 8) | data[at + 1];
            at += 2;
            if (length == 0 || at + length > size) return;
            nal(data + at, length, first, lost);
            at += length;
        }
    }
}

bool H264FrameGaps::lostBefore(const uint8_t* data, size_t size) {
    m_lastRead = Pictures();
    bool lost = false;
    bool first = true;
    const uint8_t* end = data + size;
    if (m_lengthSize > 0) {
        for (const uint8_t* p = data; p < end;) {
            if (static_cast<size_t>(end - p) < static_cast<size_t>(m_lengthSize)) {
                m_known = false;
                break;
            }
            size_t length = 0;
            for (int i = 0; i < m_lengthSize; ++i) length = (length << 8) | *p++;
            if (length == 0) continue;
            if (length > static_cast<size_t>(end - p)) {
                m_known = false;  // cut short: its pictures are not known
                break;
            }
            nal(p, length, first, lost);
            p += length;
        }
        return lost;
    }
    // Annex B: a packet must start with a start code (after zero bytes);
    // one that does not holds the rest of a NAL unit whose head was in
    // another, which is not known.
    const uint8_t* p = data;
    while (p < end && *p == 0) ++p;
    if (p == end) return false;
    if (*p != 1 || p - data < 2) {
        m_known = false;
        return false;
    }
    for (p = p + 1; p < end;) {
        const uint8_t* next = nextStart(p, end);
        // The NAL unit runs up to the zeros of the next start code; the
        // readers need its beginning only, so trailing zeros do no harm.
        const size_t length = static_cast<size_t>((next == end ? end : next - 3) - p);
        if (length > 0) nal(p, length, first, lost);
        p = next;
    }
    return lost;
}

void H264FrameGaps::nal(const uint8_t* data, size_t size, bool& firstSliceOfPacket, bool& lost) {
    const int type = data[0] & 0x1f;
    switch (type) {
        case kSps: readSps(data, size); break;
        case kPps: readPps(data, size); break;
        case kSlice:
        case kIdrSlice:
            readSlice(data, size, firstSliceOfPacket, lost);
            firstSliceOfPacket = false;
            break;
        default: break;
    }
}

void H264FrameGaps::readSps(const uint8_t* data, size_t size) {
    unescape(data, size, kSpsBytes, m_rbsp);
    Bits b(m_rbsp.data(), m_rbsp.size());
    const uint32_t profile = b.bits(8);
    b.bits(16);  // constraint flags, level
    const uint32_t id = b.ue();
    if (!b.ok() || id > 31) return;
    Sps sps;
    switch (profile) {
        case 100: case 110: case 122: case 244: case 44: case 83: case 86: case 118: case 128: case 138:
        case 139: case 134: case 135: {
            const uint32_t chroma = b.ue();
            sps.chromaFormat = chroma <= 3 ? static_cast<int>(chroma) : 1;
            if (chroma == 3) sps.separateColourPlanes = b.bit() != 0;
            b.ue();   // bit_depth_luma_minus8
            b.ue();   // bit_depth_chroma_minus8
            b.bit();  // qpprime_y_zero_transform_bypass_flag
            if (b.bit() != 0) {  // seq_scaling_matrix_present_flag
                for (int i = 0; i < (chroma != 3 ? 8 : 12) && b.ok(); ++i) {
                    if (b.bit() == 0) continue;
                    int64_t last = 8, next = 8;
                    for (int j = 0; j < (i < 6 ? 16 : 64) && b.ok(); ++j) {
                        if (next != 0) next = (last + b.se() + 256) % 256;
                        if (next != 0) last = next;
                    }
                }
            }
            break;
        }
        default: break;
    }
    const uint32_t log2MaxFrameNumMinus4 = b.ue();
    const uint32_t pocType = b.ue();
    uint32_t log2MaxPocLsbMinus4 = 0;
    if (pocType == 0) {
        log2MaxPocLsbMinus4 = b.ue();
    } else if (pocType == 1) {
        sps.deltaPocAlwaysZero = b.bit() != 0;
        b.se();   // offset_for_non_ref_pic
        b.se();   // offset_for_top_to_bottom_field
        const uint32_t cycle = b.ue();  // num_ref_frames_in_pic_order_cnt_cycle, at most 255
        if (cycle > 255) {
            m_sps[id] = Sps();
            return;
        }
        for (uint32_t i = 0; i < cycle && b.ok(); ++i) b.se();
    }
    const uint32_t maxRefFrames = b.ue();
    sps.maxRefFrames = maxRefFrames <= 16 ? static_cast<int>(maxRefFrames) : 0;
    sps.gapsAllowed = b.bit() != 0;
    b.ue();  // pic_width_in_mbs_minus1
    b.ue();  // pic_height_in_map_units_minus1
    sps.frameMbsOnly = b.bit() != 0;
    // A set that cannot be read leaves its id unknown: the slices that
    // name it are not judged.
    m_sps[id] = Sps();
    if (!b.ok() || log2MaxFrameNumMinus4 > 12 || pocType > 2 || log2MaxPocLsbMinus4 > 12) return;
    sps.log2MaxFrameNum = static_cast<int>(log2MaxFrameNumMinus4) + 4;
    sps.pocType = static_cast<int>(pocType);
    sps.log2MaxPocLsb = static_cast<int>(log2MaxPocLsbMinus4) + 4;
    sps.valid = true;
    m_sps[id] = sps;
}

void H264FrameGaps::readPps(const uint8_t* data, size_t size) {
    unescape(data, size, kPpsBytes, m_rbsp);
    Bits b(m_rbsp.data(), m_rbsp.size());
    const uint32_t id = b.ue();
    const uint32_t spsId = b.ue();
    if (!b.ok() || id > 255) return;
    Pps pps;
    pps.sps = spsId <= 31 ? static_cast<int>(spsId) : -1;
    b.bit();  // entropy_coding_mode_flag
    pps.bottomFieldPoc = b.bit() != 0;
    // Slice groups (their map comes next) are not read: nor is the marking.
    if (b.ue() == 0) {
        const uint32_t l0 = b.ue(), l1 = b.ue();
        pps.weightedP = b.bit() != 0;
        pps.weightedB = static_cast<int>(b.bits(2));
        b.se();   // pic_init_qp_minus26
        b.se();   // pic_init_qs_minus26
        b.se();   // chroma_qp_index_offset
        b.bit();  // deblocking_filter_control_present_flag
        b.bit();  // constrained_intra_pred_flag
        pps.redundantPicCnt = b.bit() != 0;
        pps.refIdx[0] = static_cast<int>(l0);
        pps.refIdx[1] = static_cast<int>(l1);
        pps.marking = b.ok() && l0 <= 31 && l1 <= 31;
    }
    m_pps[id] = pps;
}

namespace {

// What a slice header after its frame_num depends on: its own NAL unit's,
// its sequence and picture parameter sets'.
struct SliceRest {
    bool idr = false;
    int refIdc = 0;
    uint32_t sliceType = kI;
    bool frameMbsOnly = true;
    bool bottomFieldPoc = false;
    int pocType = 0;
    int log2MaxPocLsb = 0;
    bool deltaPocAlwaysZero = false;
    bool redundantPicCnt = false;
    int refIdx[2] = {0, 0};
    bool weightedP = false;
    int weightedB = 0;
    bool chroma = true;  // ChromaArrayType != 0
};

// Reads a slice header from after its frame_num to the end of its reference
// marking; whether it holds memory_management_control_operation 5 in
// `reset`. False when it cannot be read (the bytes end, or a value is out
// of range).
bool readToMarking(Bits& b, const SliceRest& s, bool& reset) {
    reset = false;
    bool field = false;
    if (!s.frameMbsOnly) {
        field = b.bit() != 0;  // field_pic_flag
        if (field) b.bit();    // bottom_field_flag
    }
    if (s.idr) b.ue();  // idr_pic_id
    if (s.pocType == 0) {
        b.bits(s.log2MaxPocLsb);  // pic_order_cnt_lsb
        if (s.bottomFieldPoc && !field) b.se();
    } else if (s.pocType == 1 && !s.deltaPocAlwaysZero) {
        b.se();
        if (s.bottomFieldPoc && !field) b.se();
    }
    if (s.redundantPicCnt) b.ue();
    const uint32_t type = s.sliceType;
    if (type == kB) b.bit();  // direct_spatial_mv_pred_flag
    uint32_t refIdx[2] = {static_cast<uint32_t>(s.refIdx[0]), static_cast<uint32_t>(s.refIdx[1])};
    if (type == kP || type == kSp || type == kB) {
        if (b.bit() != 0) {  // num_ref_idx_active_override_flag
            refIdx[0] = b.ue();
            if (type == kB) refIdx[1] = b.ue();
        }
    }
    if (refIdx[0] > 31 || refIdx[1] > 31) return false;
    const int lists = type == kB ? 2 : (type == kP || type == kSp ? 1 : 0);
    // ref_pic_list_modification
    for (int list = 0; list < lists; ++list) {
        if (b.bit() == 0) continue;
        for (int i = 0;; ++i) {
            const uint32_t idc = b.ue();
            if (idc == 3) break;
            if (idc > 3 || i > 32 || !b.ok()) return false;
            b.ue();  // abs_diff_pic_num_minus1 or long_term_pic_num
        }
    }
    if ((s.weightedP && (type == kP || type == kSp)) || (s.weightedB == 1 && type == kB)) {
        b.ue();  // luma_log2_weight_denom
        if (s.chroma) b.ue();
        for (int list = 0; list < lists; ++list) {
            for (uint32_t i = 0; i <= refIdx[list] && b.ok(); ++i) {
                if (b.bit() != 0) {
                    b.se();
                    b.se();
                }
                if (s.chroma && b.bit() != 0) {
                    for (int j = 0; j < 4; ++j) b.se();
                }
            }
        }
    }
    if (s.refIdc == 0) return b.ok();
    // dec_ref_pic_marking
    if (s.idr) {
        b.bits(2);
        return b.ok();
    }
    if (b.bit() != 0) {  // adaptive_ref_pic_marking_mode_flag
        for (int i = 0;; ++i) {
            const uint32_t op = b.ue();
            if (op == 0) break;
            if (op > 6 || i > 66 || !b.ok()) return false;
            if (op == 5) reset = true;
            if (op == 1 || op == 3) b.ue();  // difference_of_pic_nums_minus1
            if (op == 2) b.ue();             // long_term_pic_num
            if (op == 3 || op == 6) b.ue();  // long_term_frame_idx
            if (op == 4) b.ue();             // max_long_term_frame_idx_plus1
        }
    }
    return b.ok();
}

}  // namespace

void H264FrameGaps::readSlice(const uint8_t* data, size_t size, bool firstSliceOfPacket, bool& lost) {
    unescape(data, size, kSliceHeaderBytes, m_rbsp);
    Bits b(m_rbsp.data(), m_rbsp.size());
    // A picture's later slices (first_mb_in_slice above 0) share its frame
    // number; the first slice of a packet is read whatever its place, so
    // that slices sent one per packet, or in an arbitrary order, are read
    // too (a slice of a picture read already changes nothing).
    const uint32_t firstMb = b.ue();
    if (firstMb != 0 && !firstSliceOfPacket) return;
    const uint32_t sliceType = b.ue();
    const uint32_t ppsId = b.ue();
    const Pps* pps = b.ok() && ppsId <= 255 ? &m_pps[ppsId] : nullptr;
    const int spsId = pps != nullptr ? pps->sps : -1;
    if (spsId < 0 || !m_sps[spsId].valid || sliceType > 9) {
        m_known = false;
        return;
    }
    const Sps& sps = m_sps[spsId];
    m_gapsAllowed = sps.gapsAllowed;
    if (sps.separateColourPlanes) b.bits(2);  // colour_plane_id
    const int frameNum = static_cast<int>(b.bits(sps.log2MaxFrameNum));
    if (!b.ok()) {
        m_known = false;
        return;
    }
    const int maxFrameNum = 1 << sps.log2MaxFrameNum;
    const bool idr = (data[0] & 0x1f) == kIdrSlice;
    const int refIdc = (data[0] >> 5) & 3;
    const bool reference = refIdc != 0;
    // After a picture with memory_management_control_operation 5
    // PrevRefFrameNum is 0: the next frame has frame_num 0 or 1 (a field
    // also 0: the second field of that picture's frame). Where that
    // picture's marking could not be read, such a jump is not judged.
    const bool mayFollowReset = m_mayHaveReset && (frameNum == 1 || (frameNum == 0 && !sps.frameMbsOnly));
    m_lastRead.idr = m_lastRead.idr || idr;
    m_lastRead.referenceFrame = m_lastRead.referenceFrame || (reference && (!m_known || frameNum != m_prevRefFrameNum));
    m_lastRead.maxRefFrames = sps.maxRefFrames;
    if (m_known && !idr && !sps.gapsAllowed && frameNum != m_prevRefFrameNum &&
        frameNum != (m_prevRefFrameNum + 1) % maxFrameNum && !mayFollowReset)
        lost = true;
    // After a gap (lost pictures, or gaps the stream allows) the decoder
    // infers the missing frame numbers up to this one's predecessor.
    if (!m_known || frameNum != m_prevRefFrameNum) m_prevRefFrameNum = (frameNum + maxFrameNum - 1) % maxFrameNum;
    m_known = true;
    if (!reference) return;
    m_prevRefFrameNum = frameNum;
    SliceRest rest;
    rest.idr = idr;
    rest.refIdc = refIdc;
    rest.sliceType = sliceType % 5;
    rest.frameMbsOnly = sps.frameMbsOnly;
    rest.bottomFieldPoc = pps->bottomFieldPoc;
    rest.pocType = sps.pocType;
    rest.log2MaxPocLsb = sps.log2MaxPocLsb;
    rest.deltaPocAlwaysZero = sps.deltaPocAlwaysZero;
    rest.redundantPicCnt = pps->redundantPicCnt;
    rest.refIdx[0] = pps->refIdx[0];
    rest.refIdx[1] = pps->refIdx[1];
    rest.weightedP = pps->weightedP;
    rest.weightedB = pps->weightedB;
    rest.chroma = !sps.separateColourPlanes && sps.chromaFormat != 0;
    bool reset = false;
    m_mayHaveReset = !(pps->marking && readToMarking(b, rest, reset));
    // (The second field of a frame whose first field reset them is
    // numbered 0 too.)
    if (reset) m_prevRefFrameNum = 0;
}

}  // namespace sorv
