#include "Scaler.h"

#include <utility>

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
}

#include "PictureColour.h"

namespace sorv {

Scaler::Scaler(Scaler&& other) noexcept { *this = std::move(other); }

Scaler& Scaler::operator=(Scaler&& other) noexcept {
    if (this != &other) {
        release();
        m_ctx = std::exchange(other.m_ctx, nullptr);
        m_second = std::exchange(other.m_second, nullptr);
        m_mid = std::exchange(other.m_mid, nullptr);
        m_out = std::exchange(other.m_out, nullptr);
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
    sws_freeContext(m_second);
    m_ctx = m_second = nullptr;
    av_frame_free(&m_mid);
    av_frame_free(&m_out);
}

AVPixelFormat Scaler::intermediateFormat(AVPixelFormat srcFmt, AVPixelFormat dstFmt) {
    const AVPixFmtDescriptor* src = av_pix_fmt_desc_get(srcFmt);
    if (src == nullptr || !isRgbFormat(dstFmt) || isRgbFormat(srcFmt) || src->nb_components < 3 ||
        (src->flags & (AV_PIX_FMT_FLAG_PAL | AV_PIX_FMT_FLAG_HWACCEL)) != 0 ||
        (src->log2_chroma_w == 0 && src->log2_chroma_h == 0))
        return AV_PIX_FMT_NONE;
    return src->comp[0].depth > 8 ? AV_PIX_FMT_YUV444P16 : AV_PIX_FMT_YUV444P;
}

bool Scaler::makeStep(SwsContext*& ctx, int srcW, int srcH, AVPixelFormat srcFmt, const PictureTags& srcTags,
                      int dstW, int dstH, AVPixelFormat dstFmt, const PictureTags& dstTags, int flags) {
    ctx = sws_getContext(srcW, srcH, srcFmt, dstW, dstH, dstFmt, flags, nullptr, nullptr, nullptr);
    if (ctx != nullptr) setConversionColours(ctx, srcFmt, srcTags, dstFmt, dstTags);
    return ctx != nullptr;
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
    // Accurate rounding everywhere: without it, large downscales shift
    // colours (a grey 320x240 picture made 3x3 turned 9 levels blue).
    // RGB from subsampled chroma is made in two steps: scaled to 4:4:4 YUV
    // at the result's size, then converted (libswscale interpolates the
    // chroma of 4:4:4 sources fully). Within 2 levels of ffmpeg's accurate
    // reading (-sws_flags accurate_rnd+full_chroma_int), at a smaller cost
    // than one step with SWS_FULL_CHR_H_INT, whose vertical filter
    // libswscale runs without vector code; one step without it uses each
    // chroma sample twice (over 100 levels off at edges).
    const AVPixelFormat mid = intermediateFormat(srcFmt, made);
    bool ok;
    if (mid == AV_PIX_FMT_NONE) {
        ok = makeStep(m_ctx, srcW, srcH, srcFmt, srcTags, dstW, dstH, made, dstTags,
                      SWS_BILINEAR | SWS_ACCURATE_RND) &&
             allocate(m_out, dstW, dstH, made);
    } else {
        const PictureTags midTags = convertedTags(srcTags, srcFmt, mid);
        ok = makeStep(m_ctx, srcW, srcH, srcFmt, srcTags, dstW, dstH, mid, midTags, SWS_BILINEAR | SWS_ACCURATE_RND) &&
             makeStep(m_second, dstW, dstH, mid, midTags, dstW, dstH, made, dstTags, SWS_BILINEAR) &&
             allocate(m_mid, dstW, dstH, mid) && allocate(m_out, dstW, dstH, made);
    }
    if (!ok) {
        release();
        return false;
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

const AVFrame* Scaler::convert(const uint8_t* const srcPlanes[], const int srcPitches[]) {
    if (m_second == nullptr) {
        sws_scale(m_ctx, srcPlanes, srcPitches, 0, m_srcH, m_out->data, m_out->linesize);
    } else {
        sws_scale(m_ctx, srcPlanes, srcPitches, 0, m_srcH, m_mid->data, m_mid->linesize);
        sws_scale(m_second, m_mid->data, m_mid->linesize, 0, m_dstH, m_out->data, m_out->linesize);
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
                   const int dstPitches[]) {
    const AVFrame* out = convert(srcPlanes, srcPitches);
    // FFmpeg 5 takes the arrays without const.
    uint8_t* dst[4] = {dstPlanes[0], dstPlanes[1], dstPlanes[2], dstPlanes[3]};
    int dstLinesizes[4] = {dstPitches[0], dstPitches[1], dstPitches[2], dstPitches[3]};
    const uint8_t* src[4] = {out->data[0], out->data[1], out->data[2], out->data[3]};
    int srcLinesizes[4] = {out->linesize[0], out->linesize[1], out->linesize[2], out->linesize[3]};
    av_image_copy(dst, dstLinesizes, src, srcLinesizes, static_cast<AVPixelFormat>(out->format), m_dstW, m_dstH);
}

}  // namespace sorv
