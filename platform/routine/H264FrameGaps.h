// Reference pictures lost from an H.264 stream, found by the gap they leave
// in its pictures' frame numbers.
//
// Every H.264 picture carries a frame_num: a reference picture's successor
// in decoding order has the frame_num of the previous reference picture
// (PrevRefFrameNum, 0 after an IDR picture), or that plus one (modulo
// MaxFrameNum). Where the sequence parameter set does not allow gaps
// (gaps_in_frame_num_value_allowed_flag 0), any other frame_num means a
// reference picture was lost before the picture. FFmpeg's decoder does not
// see such a gap when non-reference pictures (B-frames) come between, and
// libavcodec gives no access to frame_num (its parser does not expose it):
// so this reads the few fields needed from the bitstream itself.
//
// It reads the sequence parameter sets up to frame_mbs_only_flag, the
// picture parameter sets up to redundant_pic_cnt_present_flag, and each
// picture's first slice header up to its reference marking (whether it holds
// memory_management_control_operation 5, after which PrevRefFrameNum is 0),
// from avcC extradata or in band. A packet holds NAL units with a start code
// (Annex B) or, after avcC extradata, each after its length. It judges
// nothing where it cannot: gaps allowed, a parameter set not seen, a header
// it cannot read to its frame_num (the next picture's predecessor is then
// not known). Where it cannot read a reference picture's marking (a picture
// parameter set with slice groups, a header longer than it reads), that
// picture may have reset the frame numbers: a jump to frame_num 1 (or, in a
// stream of fields, 0) right after it is not judged. The two fields of a
// frame share its frame_num: a second field's equal to PrevRefFrameNum is no
// gap.
//
// Pure bitstream reading, without FFmpeg; one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace sorv {

class H264FrameGaps {
public:
    H264FrameGaps();

    // The decoder's extradata: avcC (its parameter sets, and the length
    // size of the packets' NAL units) or Annex B parameter sets. Extradata
    // that is neither is ignored.
    void setExtradata(const uint8_t* data, size_t size);
    // Reads the packet (the next in decoding order): true when a reference
    // picture was lost between the pictures of the packets before it and
    // its first picture.
    bool lostBefore(const uint8_t* data, size_t size);
    // The next packet starts the stream again (from its beginning): no gap
    // is judged between the pictures before it and its own.
    void startAgain() { m_known = false; }
    // Whether the sequence parameter set of the last picture read allows
    // gaps in frame_num (false before one is read): the decoder's own
    // "Frame num gap" is then no loss.
    bool gapsAllowed() const { return m_gapsAllowed; }
    // What the pictures of the last packet read are, as far as read: an IDR
    // picture among them; a reference frame (a reference picture with a
    // frame_num of its own, not the second field of one); and the
    // max_num_ref_frames of its sequence parameter set (0: not read).
    struct Pictures {
        bool idr = false;
        bool referenceFrame = false;
        int maxRefFrames = 0;
    };
    const Pictures& lastRead() const { return m_lastRead; }

private:
    struct Sps {
        bool valid = false;
        int log2MaxFrameNum = 0;
        bool separateColourPlanes = false;
        bool gapsAllowed = false;
        bool frameMbsOnly = true;
        int maxRefFrames = 0;
        int chromaFormat = 1;  // chroma_format_idc
        int pocType = 0;
        int log2MaxPocLsb = 0;
        bool deltaPocAlwaysZero = false;
    };
    // What a slice header needs of its picture parameter set, up to the
    // reference marking.
    struct Pps {
        int sps = -1;  // -1: not seen
        bool marking = false;  // its slices' marking can be read here (no slice groups)
        bool bottomFieldPoc = false;  // bottom_field_pic_order_in_frame_present_flag
        int refIdx[2] = {0, 0};  // num_ref_idx_l0/l1_default_active_minus1
        bool weightedP = false;
        int weightedB = 0;  // weighted_bipred_idc
        bool redundantPicCnt = false;
    };

    // One NAL unit (with its header byte); sets `lost` at a gap, and clears
    // `firstSliceOfPacket` at a slice.
    void nal(const uint8_t* data, size_t size, bool& firstSliceOfPacket, bool& lost);
    void readSps(const uint8_t* data, size_t size);
    void readPps(const uint8_t* data, size_t size);
    // A slice: a picture's first judges and moves PrevRefFrameNum.
    void readSlice(const uint8_t* data, size_t size, bool firstSliceOfPacket, bool& lost);

    Sps m_sps[32];
    Pps m_pps[256];
    int m_lengthSize = 0;  // the NAL units' length size after avcC extradata; 0: Annex B
    bool m_known = false;  // PrevRefFrameNum is known
    int m_prevRefFrameNum = 0;
    // The marking of the last reference picture could not be read: it may
    // have reset the frame numbers.
    bool m_mayHaveReset = false;
    bool m_gapsAllowed = false;
    Pictures m_lastRead;
    std::vector<uint8_t> m_rbsp;  // a NAL unit's payload without emulation-prevention bytes
};

}  // namespace sorv
