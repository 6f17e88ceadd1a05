// The reference pictures lost from an H.264 stream, found by the gaps in
// its frame numbers: streams written here bit by bit (parameter sets and
// the start of each picture's slice header), packed as Annex B with the
// parameter sets in band and as avcC extradata with length-prefixed
// packets, and the packets after which a loss is found.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "H264FrameGaps.h"

using namespace sorv;

namespace {

// Writes bits, most significant first.
class BitWriter {
public:
    void u(int n, uint32_t v) {
        for (int i = n - 1; i >= 0; --i) bit((v >> i) & 1u);
    }
    void ue(uint32_t v) {
        const uint64_t x = static_cast<uint64_t>(v) + 1;
        int n = 0;
        while ((x >> n) > 1) ++n;
        u(n, 0);
        u(n + 1, static_cast<uint32_t>(x));
    }
    void se(int v) { ue(v > 0 ? 2 * v - 1 : -2 * v); }
    // rbsp_trailing_bits; the bytes.
    std::vector<uint8_t> done() {
        bit(1);
        while (m_n != 0) bit(0);
        return m_bytes;
    }

private:
    void bit(uint32_t b) {
        m_cur = static_cast<uint8_t>((m_cur << 1) | b);
        if (++m_n == 8) {
            m_bytes.push_back(m_cur);
            m_cur = 0;
            m_n = 0;
        }
    }
    std::vector<uint8_t> m_bytes;
    uint8_t m_cur = 0;
    int m_n = 0;
};

// A NAL unit: its header byte and its payload with emulation-prevention
// bytes (00 00 03) where the payload has 00 00 followed by 0-3.
std::vector<uint8_t> nalUnit(int refIdc, int type, const std::vector<uint8_t>& rbsp) {
    std::vector<uint8_t> nal{static_cast<uint8_t>((refIdc << 5) | type)};
    int zeros = 0;
    for (uint8_t b : rbsp) {
        if (zeros >= 2 && b <= 3) {
            nal.push_back(3);
            zeros = 0;
        }
        nal.push_back(b);
        zeros = b == 0 ? zeros + 1 : 0;
    }
    return nal;
}

struct SpsShape {
    int profile = 66;
    int log2MaxFrameNum = 4;
    bool gapsAllowed = false;
    bool frameMbsOnly = true;
    bool scalingLists = false;  // High profile: its eight scaling lists present
    int pocType = 0;
};

std::vector<uint8_t> spsNal(const SpsShape& s) {
    BitWriter w;
    w.u(8, static_cast<uint32_t>(s.profile));
    w.u(8, 0);
    w.u(8, 30);
    w.ue(0);  // seq_parameter_set_id
    if (s.profile == 100) {
        w.ue(1);  // chroma_format_idc
        w.ue(2);  // bit_depth_luma_minus8
        w.ue(2);
        w.u(1, 0);
        w.u(1, s.scalingLists ? 1 : 0);
        if (s.scalingLists) {
            for (int i = 0; i < 8; ++i) {
                w.u(1, 1);
                for (int j = 0; j < (i < 6 ? 16 : 64); ++j) w.se(j % 2 == 0 ? 5 : -3);
            }
        }
    }
    w.ue(static_cast<uint32_t>(s.log2MaxFrameNum - 4));
    w.ue(static_cast<uint32_t>(s.pocType));
    if (s.pocType == 0) {
        w.ue(2);
    } else if (s.pocType == 1) {
        w.u(1, 0);
        w.se(-2);
        w.se(1);
        w.ue(3);
        for (int v : {2, -4, 6}) w.se(v);
    }
    w.ue(4);  // max_num_ref_frames
    w.u(1, s.gapsAllowed ? 1 : 0);
    w.ue(10);
    w.ue(8);
    w.u(1, s.frameMbsOnly ? 1 : 0);
    if (!s.frameMbsOnly) w.u(1, 0);
    w.u(1, 1);
    w.u(1, 0);
    w.u(1, 0);
    return nalUnit(3, 7, w.done());
}

// What the picture parameter set asks of the slice headers: nothing more
// than frame numbers need; weighted prediction of three references (so a
// prediction weight table in every P slice, which also reorders its list and
// marks pictures unused before any reset); or slice groups, whose map is not
// read (nor, then, a picture's reference marking).
enum class PpsShape { Plain, Weighted, SliceGroups };

std::vector<uint8_t> ppsNal(PpsShape shape) {
    BitWriter w;
    w.ue(0);  // pic_parameter_set_id
    w.ue(0);  // seq_parameter_set_id
    w.u(1, 0);
    w.u(1, 0);  // bottom_field_pic_order_in_frame_present_flag
    if (shape == PpsShape::SliceGroups) {
        w.ue(1);  // num_slice_groups_minus1
        w.ue(4);  // slice_group_map_type
        w.u(1, 0);
        w.ue(3);
    } else {
        w.ue(0);
    }
    w.ue(shape == PpsShape::Weighted ? 2 : 0);  // num_ref_idx_l0_default_active_minus1
    w.ue(0);
    w.u(1, shape == PpsShape::Weighted ? 1 : 0);  // weighted_pred_flag
    w.u(2, 0);
    w.se(0);
    w.se(0);
    w.se(-2);
    w.u(1, 1);
    w.u(1, 0);
    w.u(1, 0);  // redundant_pic_cnt_present_flag
    return nalUnit(3, 8, w.done());
}

// One picture of a case. frameNum -1: a slice cut short before its
// frame_num.
struct Pic {
    int refIdc;
    bool idr;
    int frameNum;
    bool lostBefore;  // a loss is to be found before it
    bool reset = false;  // its marking holds memory_management_control_operation 5
};
Pic idr() { return {3, true, 0, false}; }
Pic ref(int frameNum, bool lost = false) { return {2, false, frameNum, lost}; }
Pic nonRef(int frameNum, bool lost = false) { return {0, false, frameNum, lost}; }
Pic cut() { return {2, false, -1, false}; }
// A reference picture that resets the frame numbers after it.
Pic resetting(int frameNum, bool lost = false) { return {2, false, frameNum, lost, true}; }
// An IDR picture and reference pictures numbered 1 to `last`, then `then`.
std::vector<Pic> counting(int last, std::vector<Pic> then) {
    std::vector<Pic> pics{idr()};
    for (int n = 1; n <= last; ++n) pics.push_back(ref(n));
    pics.insert(pics.end(), then.begin(), then.end());
    return pics;
}

// `firstMb` of 2^22 - 1 begins the header with 00 00 02, which is escaped.
std::vector<uint8_t> sliceNal(const SpsShape& s, PpsShape pps, const Pic& p, uint32_t firstMb = 0) {
    BitWriter w;
    const bool b = p.refIdc == 0;
    w.ue(firstMb);      // first_mb_in_slice
    w.ue(b ? 6 : 5);    // slice_type: B or P (all of the picture)
    w.ue(0);            // pic_parameter_set_id
    if (p.frameNum < 0) return nalUnit(p.refIdc, 1, w.done());
    w.u(s.log2MaxFrameNum, static_cast<uint32_t>(p.frameNum));
    if (!s.frameMbsOnly) w.u(2, 2);  // a top field
    if (p.idr) w.ue(0);
    if (s.pocType == 0) w.u(6, 0);  // pic_order_cnt_lsb: zeros to escape
    if (s.pocType == 1) w.se(-3);
    if (b) w.u(1, 1);  // direct_spatial_mv_pred_flag
    w.u(1, 0);         // num_ref_idx_active_override_flag
    const bool weighted = pps == PpsShape::Weighted && !b;
    w.u(1, weighted ? 1 : 0);  // ref_pic_list_modification_flag_l0
    if (weighted) {
        w.ue(0);  // modification_of_pic_nums_idc: subtract
        w.ue(1);  // abs_diff_pic_num_minus1
        w.ue(3);
    }
    if (b) w.u(1, 0);
    if (weighted) {
        w.ue(6);  // luma_log2_weight_denom
        w.ue(5);
        for (int i = 0; i < 3; ++i) {
            w.u(1, 1);
            w.se(-40);
            w.se(100);
            w.u(1, 1);
            for (int j = 0; j < 4; ++j) w.se(j * 17 - 30);
        }
    }
    if (p.refIdc != 0) {
        if (p.idr) {
            w.u(2, 0);
        } else if (p.reset || weighted) {
            w.u(1, 1);  // adaptive_ref_pic_marking_mode_flag
            if (weighted) {
                w.ue(1);  // unmark a short-term picture
                w.ue(2);
            }
            if (p.reset) w.ue(5);
            w.ue(0);
        } else {
            w.u(1, 0);
        }
    }
    w.u(16, 0);  // slice data: zeros to escape
    w.u(16, 0x5a5a);
    return nalUnit(p.refIdc, p.idr ? 5 : 1, w.done());
}

void append(std::vector<uint8_t>& to, const std::vector<uint8_t>& nal, bool annexB) {
    if (annexB) {
        to.insert(to.end(), {0, 0, 0, 1});
    } else {
        const size_t n = nal.size();
        to.insert(to.end(), {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
                             static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
    }
    to.insert(to.end(), nal.begin(), nal.end());
}

struct Case {
    const char* what;
    SpsShape sps;
    std::vector<Pic> pics;
    bool withParameterSets = true;
    uint32_t firstMb = 0;  // of every slice (each is the first of its packet)
    PpsShape pps = PpsShape::Plain;
};

// The pictures (from 0) before which a loss is found, as "3 7".
std::string lossesFound(const Case& c, bool annexB) {
    H264FrameGaps gaps;
    const std::vector<uint8_t> sps = spsNal(c.sps), pps = ppsNal(c.pps);
    if (!annexB && c.withParameterSets) {
        std::vector<uint8_t> avcc{1, static_cast<uint8_t>(c.sps.profile), 0, 30, 0xff, 0xe1};
        avcc.push_back(static_cast<uint8_t>(sps.size() >> 8));
        avcc.push_back(static_cast<uint8_t>(sps.size()));
        avcc.insert(avcc.end(), sps.begin(), sps.end());
        avcc.push_back(1);
        avcc.push_back(static_cast<uint8_t>(pps.size() >> 8));
        avcc.push_back(static_cast<uint8_t>(pps.size()));
        avcc.insert(avcc.end(), pps.begin(), pps.end());
        gaps.setExtradata(avcc.data(), avcc.size());
    } else if (!annexB) {
        const uint8_t avcc[] = {1, 66, 0, 30, 0xff, 0xe0, 0};
        gaps.setExtradata(avcc, sizeof(avcc));
    }
    std::string found;
    for (size_t i = 0; i < c.pics.size(); ++i) {
        std::vector<uint8_t> packet;
        if (annexB && i == 0 && c.withParameterSets) {
            append(packet, sps, true);
            append(packet, pps, true);
        }
        std::vector<uint8_t> slice = sliceNal(c.sps, c.pps, c.pics[i], c.firstMb);
        if (c.pics[i].frameNum < 0) slice.resize(2);  // cut short
        append(packet, slice, annexB);
        if (gaps.lostBefore(packet.data(), packet.size())) found += (found.empty() ? "" : " ") + std::to_string(i);
    }
    return found;
}

std::string lossesWanted(const Case& c) {
    std::string wanted;
    for (size_t i = 0; i < c.pics.size(); ++i) {
        if (c.pics[i].lostBefore) wanted += (wanted.empty() ? "" : " ") + std::to_string(i);
    }
    return wanted;
}

}  // namespace

TEST(H264FrameGaps, FindsAReferencePictureLostWhereTheStandardSaysAndNowhereElse) {
    SpsShape base;
    SpsShape high;
    high.profile = 100;
    high.scalingLists = true;
    high.pocType = 1;
    SpsShape wide;  // frame numbers of 16 bits
    wide.log2MaxFrameNum = 16;
    wide.pocType = 2;
    SpsShape fields;
    fields.frameMbsOnly = false;
    SpsShape gapsAllowed;
    gapsAllowed.gapsAllowed = true;
    const Case cases[] = {
        {"a P-picture lost", base, {idr(), ref(1), ref(2), ref(4, true), ref(5)}},
        {"B-frames that are no references between P-pictures",
         base, {idr(), ref(1), nonRef(2), nonRef(2), ref(2), nonRef(3), nonRef(3), ref(3), ref(4)}},
        {"a P-picture lost before B-frames (the first after it shows it, once)",
         base, {idr(), ref(1), nonRef(2), nonRef(2), nonRef(3, true), nonRef(3), ref(3), ref(4)}},
        {"a B-frame that is no reference lost", base, {idr(), ref(1), nonRef(2), ref(2), ref(3)}},
        {"frame numbers wrap at MaxFrameNum", base,
         counting(15, {ref(0), nonRef(1), ref(1), ref(2), ref(3), ref(6, true)})},
        {"a loss across the wrap", base, counting(15, {ref(2, true), ref(3)})},
        {"an IDR picture starts them afresh", base, {idr(), ref(1), ref(2), idr(), ref(1), nonRef(2)}},
        {"after memory_management_control_operation 5 the numbers start again from 0", base,
         {idr(), ref(1), ref(2), resetting(3), ref(1), ref(2), resetting(3), nonRef(1), ref(1), ref(3, true)}},
        {"a jump to 1 without it is a loss (a P-picture numbered 0 lost after B-frames numbered 0 too)", base,
         counting(14, {ref(15), nonRef(0), nonRef(0), ref(1, true), ref(2), ref(1, true), ref(2)})},
        {"where the marking cannot be read (slice groups), a jump to 1 may follow a reset: not judged; to 0, in "
         "frames, is",
         base, {idr(), ref(1), ref(2), ref(3), ref(1), ref(2), ref(0, true), ref(1), ref(3, true)}, true, 0,
         PpsShape::SliceGroups},
        {"in fields, too, a jump to 0 then", fields,
         {idr(), idr(), ref(1), ref(1), ref(2), ref(2), ref(0), ref(0), ref(1), ref(1), ref(3, true)}, true, 0,
         PpsShape::SliceGroups},
        {"in fields, the second field of a frame whose first reset them is numbered 0", fields,
         {idr(), idr(), ref(1), ref(1), resetting(2), ref(0), ref(1), ref(1), ref(3, true)}},
        {"weighted prediction, a reordered list and marking before a reset", base,
         {idr(), ref(1), ref(2), resetting(3), ref(1), ref(2), ref(1, true), ref(2)}, true, 0, PpsShape::Weighted},
        {"weighted prediction in High profile (chroma weights)", high,
         {idr(), ref(1), resetting(2), ref(1), ref(3, true), ref(4)}, true, 0, PpsShape::Weighted},
        {"the two fields of a frame share its frame number", fields,
         {idr(), idr(), ref(1), ref(1), nonRef(2), nonRef(2), ref(2), ref(2), ref(4, true), ref(4)}},
        {"gaps the stream allows are no loss", gapsAllowed, {idr(), ref(1), ref(5), nonRef(8), ref(6)}},
        {"a slice cut short leaves the next picture's predecessor unknown", base,
         {idr(), ref(1), cut(), ref(4), ref(5), ref(7, true)}},
        {"High profile with scaling lists", high, {idr(), ref(1), nonRef(2), ref(3, true), ref(4)}},
        {"16-bit frame numbers", wide, {idr(), ref(1), ref(2), ref(3), ref(5, true), ref(6)}},
        {"an emulation-prevention byte in the slice header", base, {idr(), ref(1), ref(2), ref(4, true)}, true,
         (1u << 22) - 1},
        {"no parameter sets: nothing is judged", base, {idr(), ref(1), ref(9), ref(3)}, false},
    };
    for (const Case& c : cases) {
        for (bool annexB : {true, false}) {
            EXPECT_EQ(lossesFound(c, annexB), lossesWanted(c)) << c.what << (annexB ? ", Annex B" : ", avcC");
        }
    }
}

// Packets that are no H.264, or cut anywhere: no crash, and no loss found
// from what cannot be read.
TEST(H264FrameGaps, ReadsAnyBytesWithoutFindingALossInThem) {
    SpsShape base;
    std::vector<uint8_t> stream;
    append(stream, spsNal(base), true);
    append(stream, ppsNal(PpsShape::Weighted), true);
    append(stream, sliceNal(base, PpsShape::Weighted, idr()), true);
    append(stream, sliceNal(base, PpsShape::Weighted, resetting(1)), true);
    for (size_t cut = 0; cut <= stream.size(); ++cut) {
        for (int lengthSize : {0, 1, 2, 4}) {
            H264FrameGaps gaps;
            if (lengthSize > 0) {
                const uint8_t avcc[] = {1, 66, 0, 30, static_cast<uint8_t>(0xfc | (lengthSize - 1)), 0xe0, 0};
                gaps.setExtradata(avcc, sizeof(avcc));
            }
            std::vector<uint8_t> bytes(stream.begin(), stream.begin() + static_cast<long>(cut));
            EXPECT_FALSE(gaps.lostBefore(bytes.data(), bytes.size()));
            gaps.setExtradata(bytes.data(), bytes.size());
            EXPECT_FALSE(gaps.lostBefore(bytes.data(), bytes.size()));
        }
    }
}

// What the last packet read holds: an IDR picture, a reference frame (a
// second field with its first field's frame_num is none), and its sequence
// parameter set's max_num_ref_frames (4 here).
TEST(H264FrameGaps, TellsWhatThePicturesOfThePacketReadAre) {
    SpsShape fields;
    fields.frameMbsOnly = false;
    const struct {
        Pic pic;
        bool idr, referenceFrame;
    } packets[] = {
        {idr(), true, true}, {ref(1), false, true}, {nonRef(2), false, false},
        {ref(2), false, true}, {ref(2), false, false},  // its second field
    };
    H264FrameGaps gaps;
    EXPECT_EQ(gaps.lastRead().maxRefFrames, 0) << "nothing read yet";
    for (size_t i = 0; i < std::size(packets); ++i) {
        std::vector<uint8_t> packet;
        if (i == 0) {
            append(packet, spsNal(fields), true);
            append(packet, ppsNal(PpsShape::Plain), true);
        }
        append(packet, sliceNal(fields, PpsShape::Plain, packets[i].pic), true);
        gaps.lostBefore(packet.data(), packet.size());
        EXPECT_EQ(gaps.lastRead().idr, packets[i].idr) << "packet " << i;
        EXPECT_EQ(gaps.lastRead().referenceFrame, packets[i].referenceFrame) << "packet " << i;
        EXPECT_EQ(gaps.lastRead().maxRefFrames, 4) << "packet " << i;
    }
}
