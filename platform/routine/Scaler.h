// One libswscale conversion kept between pictures. Internal to the routine
// library; one thread at a time.
//
// sws_getCachedContext is not enough to keep a context: it compares the
// flags a context was made with, and libswscale changes those itself for
// some conversions (planar RGB output switches on full chroma
// interpolation), so every picture would make a new context. Here the
// context is made again only when a size, a format or a colour tag changes.
//
// Colours follow PictureColour.h: the source is read with its matrix and
// range, the result written with the ones its tags name. The two orders of
// one packed 4-byte layout give the same values: RGBA is made as BGRA with
// red and blue swapped (libswscale's RGBA path from high-bit-depth YUV
// rounds differently from its BGRA path).
#pragma once

#include <cstdint>

extern "C" {
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

#include "ExecuteBuffer.h"

namespace sorv {

class Scaler {
public:
    Scaler() = default;
    Scaler(const Scaler&) = delete;
    Scaler& operator=(const Scaler&) = delete;
    Scaler(Scaler&& other) noexcept;
    Scaler& operator=(Scaler&& other) noexcept;
    ~Scaler();

    // Makes the context for this conversion (bilinear) unless it has it:
    // a source tagged `srcTags` into a result tagged `dstTags`. False when
    // libswscale has none for these sizes and formats, or no memory for the
    // result.
    bool prepare(int srcW, int srcH, AVPixelFormat srcFmt, const PictureTags& srcTags, int dstW, int dstH,
                 AVPixelFormat dstFmt, const PictureTags& dstTags);
    // Converts a whole picture of the prepared source size into the
    // scaler's own picture (the prepared size and format, in planes FFmpeg
    // allocated) and returns it; valid until the next prepare or convert.
    // libswscale's vector code also reads past the end of a source row: a
    // source whose planes FFmpeg allocated (`srcPadded`, a decoder's frame)
    // is read as it is; any other may end exactly where its picture ends,
    // so it is read from a padded copy.
    const AVFrame* convert(const uint8_t* const srcPlanes[], const int srcPitches[], bool srcPadded = false);
    // Converts a whole picture and copies the result into `dstPlanes`, which
    // may be laid out in any way (compact, or a rectangle of a larger
    // surface): libswscale writes only into the scaler's own picture.
    void scale(const uint8_t* const srcPlanes[], const int srcPitches[], uint8_t* const dstPlanes[],
               const int dstPitches[], bool srcPadded = false);

private:
    void release();
    static bool allocate(AVFrame*& frame, int w, int h, AVPixelFormat fmt);

    SwsContext* m_ctx = nullptr;
    AVFrame* m_out = nullptr;  // the result, the only memory libswscale writes
    AVFrame* m_in = nullptr;   // a padded copy of a source FFmpeg did not allocate
    int m_srcW = 0, m_srcH = 0, m_dstW = 0, m_dstH = 0;
    AVPixelFormat m_srcFmt = AV_PIX_FMT_NONE, m_dstFmt = AV_PIX_FMT_NONE;
    int m_srcMatrix = 0, m_srcRange = 0, m_dstMatrix = 0, m_dstRange = 0;
    bool m_swapRedBlue = false;  // RGBA made as BGRA
};

}  // namespace sorv
