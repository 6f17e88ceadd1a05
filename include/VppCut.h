// Where the scaling stage reads an output's rectangle in the routine's
// output surface. One rule for the stage that cuts the rectangle out and the
// routine that lays the surface out for it, so that the two cannot disagree
// about a placement.
//
// Packed RGB4/BGR4: rows of 4 bytes a pixel; the rectangle's row r is read
// at (y + r) x pitch + x x 4. Planar RGBP/BGRP: three planes, each
// H = ((h + 15) & ~15) rows apart (the first plane at 0); plane k's row r is
// read at (k x H + y + r) x pitch + x. At y > 0 a plane's rectangle runs on
// into the rows of the next plane above that plane's own rectangle.
#pragma once

#include <cstdint>

#include "type.h"

namespace sorv {

// Whether the stage cuts rectangles of `out`'s format out of surfaces.
inline bool isVppCutFormat(int format) { return format == RGB4 || format == BGR4 || format == RGBP || format == BGRP; }

// Rows between the planes of a planar output of height `h`.
inline int64_t vppPlaneRows(int64_t h) { return (h + 15) & ~int64_t(15); }

// The bytes a surface with rows of `pitch` bytes must hold for the stage to
// cut `out` out of it; -1 when no surface of that pitch will do (a format
// the stage does not cut, a rectangle without pixels or at a negative
// place, or rows wider than the pitch).
inline int64_t vppSurfaceBytes(const VppOutput& out, int pitch) {
    const int64_t x = out.m_iCropX, y = out.m_iCropY, w = out.m_iCropW, h = out.m_iCropH;
    if (!isVppCutFormat(out.m_iFormat) || x < 0 || y < 0 || w <= 0 || h <= 0 || pitch <= 0) return -1;
    if (out.m_iFormat == RGB4 || out.m_iFormat == BGR4) {
        if ((x + w) * 4 > pitch) return -1;
        return (y + h - 1) * pitch + (x + w) * 4;
    }
    if (x + w > pitch) return -1;
    return (2 * vppPlaneRows(h) + y + h - 1) * pitch + x + w;
}

}  // namespace sorv
