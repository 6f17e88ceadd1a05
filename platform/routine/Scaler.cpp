#include "Scaler.h"

#include <cstring>
#include <utility>

extern "C" {
#include <libavutil/imgutils.h>
}

#include "PictureColour.h"

namespace sorv {

Scaler::Scaler(Scaler&& other) noexcept { *this = std::move(other); }

Scaler& Scaler::operator=(Scaler&& other) noexcept {
    if (this != &other) {
        release();
        m_ctx = std::exchange(other.m_ctx, nullptr);
        m_out = std::exchange(other.m_out, nullptr);
        m_in = std::exchange(other.m_in, nullptr);
        m_srcW = other.m_srcW;
        m_srcH = other.m_srcH;
        m_dstW = other.m_dstW;
        m_dstH = other.m_dstH;
        m_srcFmt = other.m_srcFmt;
        m_dstFmt = other.m_dstFmt;
        m_srcMatrix = other.m_srcMatrix;
        m_srcRange = other.m_srcRange;
        m_dstMatrix = other.m_dstMatrix;
        m_dstRange = other.m_dstRange;
        m_swapRedBlue = other.m_swapRedBlue;
    }
    return *this;
}

Scaler::~Scaler() { release(); }

void Scaler::release() {
    sws_freeContext(m_ctx);
    m_ctx = nullptr;
    av_frame_free(&m_out);
    av_frame_free(&m_in);
}

// The planes come from FFmpeg's allocator: rows of an aligned pitch and
// padding after the last plane, which libswscale's vector code writes into
// (it writes past a row sized exactly to the picture).
bool Scaler::allocate(AVFrame*& frame, int w, int h, AVPixelFormat fmt) {
    frame = av_frame_alloc();
    if (frame == nullptr) return false;
    frame->format = fmt;
    frame->width = w;
    frame->height = h;
    return av_frame_get_buffer(frame, 0) >= 0;
}

bool Scaler::prepare(int srcW, int srcH, AVPixelFormat srcFmt, const PictureTags& srcTags, int dstW, int dstH,
                     AVPixelFormat dstFmt, const PictureTags& dstTags) {
    if (m_ctx != nullptr && srcW == m_srcW && srcH == m_srcH && srcFmt == m_srcFmt && dstW == m_dstW &&
        dstH == m_dstH && dstFmt == m_dstFmt && srcTags.matrix == m_srcMatrix && srcTags.range == m_srcRange &&
        dstTags.matrix == m_dstMatrix && dstTags.range == m_dstRange)
        return true;
    release();
    m_swapRedBlue = dstFmt == AV_PIX_FMT_RGBA;
    const AVPixelFormat made = m_swapRedBlue ? AV_PIX_FMT_BGRA : dstFmt;
    // Accurate rounding: solid colours within 2 levels of ffmpeg's accurate
    // reading (-sws_flags accurate_rnd+full_chroma_int), 5 without it, and
    // no colour shift on large downscales. SWS_FULL_CHR_H_INT is left out:
    // libswscale runs its vertical filter without vector code, which cost a
    // fifth of a 1080p decoder's frame rate; without it a packed RGB result
    // shares each chroma sample between two pixels of a row, as ffmpeg's
    // default conversion does (planar RGB is always interpolated).
    const int flags = SWS_BILINEAR | SWS_ACCURATE_RND;
    m_ctx = sws_getContext(srcW, srcH, srcFmt, dstW, dstH, made, flags, nullptr, nullptr, nullptr);
    // libswscale refuses accurate rounding for some extreme shapes (1x3000
    // or 3000x1 to 32x32, while 1x2500 and 2x3000 pass): such a picture is
    // scaled with the ordinary rounding rather than not at all.
    if (m_ctx == nullptr)
        m_ctx = sws_getContext(srcW, srcH, srcFmt, dstW, dstH, made, flags & ~SWS_ACCURATE_RND, nullptr, nullptr,
                               nullptr);
    if (m_ctx != nullptr) setConversionColours(m_ctx, srcFmt, srcTags, made, dstTags);
    if (m_ctx == nullptr || !allocate(m_out, dstW, dstH, made) ||
        !allocate(m_in, srcW, srcH, srcFmt)) {
        release();
        return false;
    }
    // What libswscale reads past a row of the copy is the same every time.
    for (AVBufferRef* buf : m_in->buf) {
        if (buf != nullptr) std::memset(buf->data, 0, buf->size);
    }
    m_srcW = srcW;
    m_srcH = srcH;
    m_srcFmt = srcFmt;
    m_dstW = dstW;
    m_dstH = dstH;
    m_dstFmt = dstFmt;
    m_srcMatrix = srcTags.matrix;
    m_srcRange = srcTags.range;
    m_dstMatrix = dstTags.matrix;
    m_dstRange = dstTags.range;
    return true;
}

const AVFrame* Scaler::convert(const uint8_t* const srcPlanes[], const int srcPitches[], bool srcPadded) {
    if (srcPadded) {
        sws_scale(m_ctx, srcPlanes, srcPitches, 0, m_srcH, m_out->data, m_out->linesize);
    } else {
        const uint8_t* from[4] = {srcPlanes[0], srcPlanes[1], srcPlanes[2], srcPlanes[3]};
        int fromPitches[4] = {srcPitches[0], srcPitches[1], srcPitches[2], srcPitches[3]};
        av_image_copy(m_in->data, m_in->linesize, from, fromPitches, m_srcFmt, m_srcW, m_srcH);
        sws_scale(m_ctx, m_in->data, m_in->linesize, 0, m_srcH, m_out->data, m_out->linesize);
    }
    if (m_swapRedBlue) {
        for (int y = 0; y < m_dstH; ++y) {
            uint8_t* p = m_out->data[0] + static_cast<std::ptrdiff_t>(y) * m_out->linesize[0];
            for (int x = 0; x < m_dstW; ++x, p += 4) std::swap(p[0], p[2]);
        }
    }
    return m_out;
}

void Scaler::scale(const uint8_t* const srcPlanes[], const int srcPitches[], uint8_t* const dstPlanes[],
                   const int dstPitches[], bool srcPadded) {
    const AVFrame* out = convert(srcPlanes, srcPitches, srcPadded);
    // FFmpeg 5 takes the arrays without const.
    uint8_t* dst[4] = {dstPlanes[0], dstPlanes[1], dstPlanes[2], dstPlanes[3]};
    int dstLinesizes[4] = {dstPitches[0], dstPitches[1], dstPitches[2], dstPitches[3]};
    const uint8_t* src[4] = {out->data[0], out->data[1], out->data[2], out->data[3]};
    int srcLinesizes[4] = {out->linesize[0], out->linesize[1], out->linesize[2], out->linesize[3]};
    av_image_copy(dst, dstLinesizes, src, srcLinesizes, static_cast<AVPixelFormat>(out->format), m_dstW, m_dstH);
}

}  // namespace sorv
