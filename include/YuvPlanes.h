// Where the planes of a YUV420P or NV12 picture record lie. One rule for
// every reader of such pictures: the routines, the Python bridge and the
// encode stage's copying read.
//
// The record has m_arrSize {w, 3h/2, 1} and m_arrStride {1, pitch, c}. The
// luma plane holds h rows of `pitch` bytes from m_buf. The chroma planes
// (YUV420P: U, then V, each h/2 rows of pitch/2 bytes; NV12: interleaved UV,
// h/2 rows of pitch bytes) follow the luma plane directly, pitch x h bytes
// in, unless c is larger than that: then they begin c bytes in, and the V
// plane of a YUV420P picture begins c/4 bytes after its U plane. (A decoder's
// picture handed on without a copy has rows below the picture that the
// decoder needed: its chroma planes begin after them.)
#pragma once

#include <cstdint>
#include <cstring>

#include "ExecuteBuffer.h"

namespace sorv {

struct YuvPlanes {
    int width = 0;
    int height = 0;
    int count = 0;                     // 3 (YUV420P: Y, U, V) or 2 (NV12: Y, UV)
    const uint8_t* data[3] = {};       // first byte of each plane
    int pitch[3] = {};                 // bytes from one row of a plane to the next
    int rowBytes[3] = {};              // bytes of the picture in one row of a plane
    int rows[3] = {};                  // rows of the picture in each plane
    bool chromaApart = false;          // the chroma planes do not follow the luma plane directly
    int64_t compactBytes = 0;          // bytes of the picture laid out compactly (pitch = w)
};

// Reads the planes of `buf`. False when it is not a YUV420P or NV12 picture
// (format, even sides, sizes {w, 3h/2, 1}, pitch at least w) or when its
// planes do not lie within m_len bytes.
inline bool yuvPlanes(const ExecuteBuffer& buf, YuvPlanes& out) {
    if (buf.m_format != YUV420P && buf.m_format != NV12) return false;
    if (buf.m_buf == nullptr || buf.m_len <= 0) return false;
    const int w = buf.m_arrSize[0];
    const int rows = buf.m_arrSize[1];
    const int h = rows * 2 / 3;
    const int64_t pitch = buf.m_arrStride[1];
    if (w <= 0 || h <= 0 || ((w | h) & 1) || rows != h * 3 / 2 || pitch < w) return false;
    const int64_t luma = pitch * h;
    const int64_t chroma = buf.m_arrStride[2] > luma ? buf.m_arrStride[2] : luma;
    const auto* base = static_cast<const uint8_t*>(buf.m_buf);
    int64_t end;
    out.width = w;
    out.height = h;
    out.chromaApart = chroma != luma;
    out.data[0] = base;
    out.pitch[0] = static_cast<int>(pitch);
    out.rowBytes[0] = w;
    out.rows[0] = h;
    if (buf.m_format == NV12) {
        out.count = 2;
        out.data[1] = base + chroma;
        out.pitch[1] = static_cast<int>(pitch);
        out.rowBytes[1] = w;
        out.rows[1] = h / 2;
        out.data[2] = nullptr;
        end = chroma + pitch * (h / 2);
    } else {
        out.count = 3;
        for (int i = 1; i < 3; ++i) {
            out.pitch[i] = static_cast<int>(pitch / 2);
            out.rowBytes[i] = w / 2;
            out.rows[i] = h / 2;
        }
        const int64_t v = chroma + (out.chromaApart ? chroma / 4 : luma / 4);
        out.data[1] = base + chroma;
        out.data[2] = base + v;
        end = v + (pitch / 2) * (h / 2);
    }
    out.compactBytes = static_cast<int64_t>(w) * h * 3 / 2;
    return end <= buf.m_len;
}

// Copies the picture `p` describes into `dst` laid out compactly: each
// plane's rows of the picture one after the other, pitch = width
// (p.compactBytes bytes).
inline void copyYuvCompact(const YuvPlanes& p, uint8_t* dst) {
    for (int i = 0; i < p.count; ++i) {
        for (int r = 0; r < p.rows[i]; ++r) {
            std::memcpy(dst, p.data[i] + static_cast<int64_t>(r) * p.pitch[i], static_cast<size_t>(p.rowBytes[i]));
            dst += p.rowBytes[i];
        }
    }
}

}  // namespace sorv
