#include "Scaler.h"

#include <utility>

#include "PictureColour.h"

namespace sorv {

Scaler::Scaler(Scaler&& other) noexcept { *this = std::move(other); }

Scaler& Scaler::operator=(Scaler&& other) noexcept {
    if (this != &other) {
        sws_freeContext(m_ctx);
        m_ctx = std::exchange(other.m_ctx, nullptr);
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

Scaler::~Scaler() { sws_freeContext(m_ctx); }

bool Scaler::prepare(int srcW, int srcH, AVPixelFormat srcFmt, const PictureTags& srcTags, int dstW, int dstH,
                     AVPixelFormat dstFmt, const PictureTags& dstTags) {
    if (m_ctx != nullptr && srcW == m_srcW && srcH == m_srcH && srcFmt == m_srcFmt && dstW == m_dstW &&
        dstH == m_dstH && dstFmt == m_dstFmt && srcTags.matrix == m_srcMatrix && srcTags.range == m_srcRange &&
        dstTags.matrix == m_dstMatrix && dstTags.range == m_dstRange)
        return true;
    sws_freeContext(m_ctx);
    m_swapRedBlue = dstFmt == AV_PIX_FMT_RGBA;
    const AVPixelFormat made = m_swapRedBlue ? AV_PIX_FMT_BGRA : dstFmt;
    const int flags = SWS_BILINEAR | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT;
    m_ctx = sws_getContext(srcW, srcH, srcFmt, dstW, dstH, made, flags, nullptr, nullptr, nullptr);
    // libswscale refuses accurate rounding for some extreme shapes (1x3000
    // or 3000x1 to 32x32, while 1x2500 and 2x3000 pass): such a picture is
    // scaled with the ordinary rounding rather than not at all.
    if (m_ctx == nullptr)
        m_ctx = sws_getContext(srcW, srcH, srcFmt, dstW, dstH, made, flags & ~SWS_ACCURATE_RND, nullptr, nullptr,
                               nullptr);
    if (m_ctx != nullptr) setConversionColours(m_ctx, srcFmt, srcTags, made, dstTags);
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
    return m_ctx != nullptr;
}

void Scaler::scale(const uint8_t* const srcPlanes[], const int srcPitches[], uint8_t* const dstPlanes[],
                   const int dstPitches[]) {
    sws_scale(m_ctx, srcPlanes, srcPitches, 0, m_srcH, dstPlanes, dstPitches);
    if (!m_swapRedBlue) return;
    for (int y = 0; y < m_dstH; ++y) {
        uint8_t* p = dstPlanes[0] + static_cast<std::ptrdiff_t>(y) * dstPitches[0];
        for (int x = 0; x < m_dstW; ++x, p += 4) std::swap(p[0], p[2]);
    }
}

}  // namespace sorv
