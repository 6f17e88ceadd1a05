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
//
// A conversion into the source's own size and format (with the same colour
// reading) is a copy: libswscale is not asked, as FFmpeg 5.1's leaves part
// of such a result unwritten (the colour plane of NV12 into NV12).
#pragma once

#include <cstdint>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

#include "ExecuteBuffer.h"

namespace sorv {

class Scaler {
public:
    // Bytes after the end of a source picture that libswscale's vector code
    // may read (it reads past the end of a row): FFmpeg's input padding.
    // A source with this many readable bytes after its last plane is read
    // where it lies; any other is first copied into padded planes.
    static constexpr int kSourcePadding = AV_INPUT_BUFFER_PADDING_SIZE;
    static_assert(kSourcePadding <= kPicturePadding, "a picture padded as ExecuteBuffer.h says is read where it lies");

    Scaler() = default;
    Scaler(const Scaler&) = delete;
    Scaler& operator=(const Scaler&) = delete;
    Scaler(Scaler&& other) noexcept;
    Scaler& operator=(Scaler&& other) noexcept;
    ~Scaler();

    // Makes the context for this conversion (bilinear) unless it has it:
    // a source tagged `srcTags` into a result tagged `dstTags`. False when
    // libswscale has none for these sizes and formats, or no memory for the
    // result; refusal() then says why.
    bool prepare(int srcW, int srcH, AVPixelFormat srcFmt, const PictureTags& srcTags, int dstW, int dstH,
                 AVPixelFormat dstFmt, const PictureTags& dstTags);
    // Why the last prepare failed, in words that follow "cannot be made: ".
    const std::string& refusal() const { return m_refusal; }
    // Converts a whole picture of the prepared source size into the
    // scaler's own picture (the prepared size and format, in planes FFmpeg
    // allocated) and returns it; valid until the next prepare or convert.
    // `srcPadded`: kSourcePadding bytes after the source's last plane may be
    // read (FFmpeg's own frames, the decoder's pictures), so it is read where
    // it lies; otherwise it is read from a padded copy. Null when there is
    // no memory for that copy.
    const AVFrame* convert(const uint8_t* const srcPlanes[], const int srcPitches[], bool srcPadded = false);
    // Converts a whole picture into `dstPlanes`. Unless `dstPadded` says
    // that they are laid out as FFmpeg lays out the planes it allocates for
    // the prepared size and format (rows of whole multiples of 64 bytes,
    // padding after the last plane; libswscale's vector code writes past the
    // end of a row), which it then writes straight into, they may be laid
    // out in any way
    // (compact, or a rectangle of a larger surface): libswscale then writes
    // only into the scaler's own picture, which is copied into them. False
    // when there is no memory for the scaler's own picture or the copy of an
    // unpadded source.
    bool scale(const uint8_t* const srcPlanes[], const int srcPitches[], uint8_t* const dstPlanes[],
               const int dstPitches[], bool srcPadded = false, bool dstPadded = false);

private:
    void release();
    static bool allocate(AVFrame*& frame, int w, int h, AVPixelFormat fmt);
    // The source as libswscale may read it: where it lies when padded, else
    // a padded copy (m_in). False when there is no memory for the copy.
    bool readable(const uint8_t* const srcPlanes[], const int srcPitches[], bool srcPadded, const uint8_t* planes[4],
                  int pitches[4]);
    // Reads one byte of every cache line of a source picture read where it
    // lies, so that libswscale finds it in the cache: its own reads, spread
    // over its work, take a picture made a while ago from memory more slowly
    // than this pass and a copy do (1080p into 640x360: a tenth of the
    // conversion).
    void bringIntoCache(const uint8_t* const planes[], const int pitches[]) const;
    // Runs the prepared conversion into `dst` (planes of the prepared size
    // and format, padded as FFmpeg pads them).
    bool run(const uint8_t* const srcPlanes[], const int srcPitches[], bool srcPadded, uint8_t* const dst[4],
             const int dstPitches[4]);
    // Why libswscale has no context for the prepared conversion.
    std::string noContext(int srcW, int srcH, AVPixelFormat srcFmt, int dstW, int dstH, AVPixelFormat dstFmt) const;

    SwsContext* m_ctx = nullptr;
    AVFrame* m_out = nullptr;  // the scaler's own result, made at the first conversion that needs it
    AVFrame* m_in = nullptr;   // a padded copy of the source being converted, freed with it
    AVPixelFormat m_made = AV_PIX_FMT_NONE;  // what libswscale makes (BGRA for RGBA)
    bool m_prepared = false;
    bool m_copy = false;       // the conversion is a copy: no context
    int m_srcW = 0, m_srcH = 0, m_dstW = 0, m_dstH = 0;
    AVPixelFormat m_srcFmt = AV_PIX_FMT_NONE, m_dstFmt = AV_PIX_FMT_NONE;
    int m_srcMatrix = 0, m_srcRange = 0, m_dstMatrix = 0, m_dstRange = 0;
    bool m_swapRedBlue = false;  // RGBA made as BGRA
    std::string m_refusal;
};

}  // namespace sorv
