// Where the scaling stage reads an output's rectangle in the routine's
// output surface, and what such a surface holds. One rule for the stage that
// cuts the rectangle out, the routine that lays the surface out for it and
// whoever counts what an output costs, so that none of them can disagree
// about a placement.
//
// The stage's read rule: packed RGB4/BGR4, rows of 4 bytes a pixel, the
// rectangle's row r read at (y + r) x pitch + x x 4 from the surface's
// origin; planar RGBP, three planes H = ((h + 15) & ~15) rows apart (the
// first at the origin), plane k's row r read at (k x H + y + r) x pitch + x.
//
// The routine's surface holds the bytes that rule reads and nothing before
// them: its origin is where row 0, column 0 would lie, y rows and x pixels
// before the rectangle's first byte, and is never read. So an output costs
// memory in proportion to its own size wherever it is placed. Its rows are
// whole multiples of kVppRowAlign bytes and kVppTailBytes follow its last
// row, as FFmpeg lays out the pictures libswscale writes into (its vector
// code writes past the end of a row's pixels).
#pragma once

#include <cstdint>

#include "type.h"

namespace sorv {

constexpr int64_t kVppRowAlign = 64;
constexpr int64_t kVppTailBytes = 128;

// Whether the stage cuts rectangles of `format` out of surfaces: the
// formats a [Vpp] output may have that it has a cut for.
inline bool isVppCutFormat(int format) { return format == RGB4 || format == BGR4 || format == RGBP; }

inline bool isVppPackedFormat(int format) { return format == RGB4 || format == BGR4; }

// Rows between the planes of a planar output of height `h`.
inline int64_t vppPlaneRows(int64_t h) { return (h + 15) & ~int64_t(15); }

// The bytes from a surface's origin, with rows of `pitch` bytes, to the end
// of `out`'s rectangle: what the stage's rule reaches; -1 when no surface of
// that pitch will do (a format the stage does not cut, a rectangle without
// pixels or at a negative place, or rectangle rows wider than the pitch,
// which would run into each other).
inline int64_t vppSurfaceReach(const VppOutput& out, int64_t pitch) {
    const int64_t x = out.m_iCropX, y = out.m_iCropY, w = out.m_iCropW, h = out.m_iCropH;
    if (!isVppCutFormat(out.m_iFormat) || x < 0 || y < 0 || w <= 0 || h <= 0 || pitch <= 0) return -1;
    if (isVppPackedFormat(out.m_iFormat)) {
        if (w * 4 > pitch) return -1;
        return (y + h - 1) * pitch + (x + w) * 4;
    }
    if (w > pitch) return -1;
    return (2 * vppPlaneRows(h) + y + h - 1) * pitch + x + w;
}

// The bytes between a surface's origin and the rectangle's first byte,
// with rows of `pitch` bytes: what the surface does not hold.
inline int64_t vppSurfaceSkip(const VppOutput& out, int64_t pitch) {
    return int64_t(out.m_iCropY) * pitch + int64_t(out.m_iCropX) * (isVppPackedFormat(out.m_iFormat) ? 4 : 1);
}

// The row pitch of the routine's surface for `out` (a positive size).
inline int64_t vppSurfacePitch(const VppOutput& out) {
    const int64_t row = int64_t(out.m_iCropW) * (isVppPackedFormat(out.m_iFormat) ? 4 : 1);
    return (row + kVppRowAlign - 1) / kVppRowAlign * kVppRowAlign;
}

// The rows the routine's surface for `out` holds: the rectangle's (packed),
// or the first two planes' H rows and the last plane's h (planar).
inline int64_t vppSurfaceRows(const VppOutput& out) {
    const int64_t h = out.m_iCropH;
    return isVppPackedFormat(out.m_iFormat) ? h : 2 * vppPlaneRows(h) + h;
}

// The bytes the routine allocates for `out`'s surface.
inline int64_t vppSurfaceBytes(const VppOutput& out) {
    return vppSurfacePitch(out) * vppSurfaceRows(out) + kVppTailBytes;
}

// The bytes of the compact w x h picture the stage cuts out for `out`.
inline int64_t vppCutBytes(const VppOutput& out) {
    return int64_t(out.m_iCropW) * out.m_iCropH * (isVppPackedFormat(out.m_iFormat) ? 4 : 3);
}

// What one output of a scaling stage holds at once: its surface and the
// picture cut out of it (sides taken as at least 0).
inline int64_t vppOutputBytes(const VppOutput& out) {
    VppOutput o = out;
    if (o.m_iCropW < 0) o.m_iCropW = 0;
    if (o.m_iCropH < 0) o.m_iCropH = 0;
    return vppSurfaceBytes(o) + vppCutBytes(o);
}

}  // namespace sorv
