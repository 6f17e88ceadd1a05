#include "Scaler.h"

#include <utility>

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
    }
    return *this;
}

Scaler::~Scaler() { sws_freeContext(m_ctx); }

bool Scaler::prepare(int srcW, int srcH, AVPixelFormat srcFmt, int dstW, int dstH, AVPixelFormat dstFmt) {
    if (m_ctx != nullptr && srcW == m_srcW && srcH == m_srcH && srcFmt == m_srcFmt && dstW == m_dstW &&
        dstH == m_dstH && dstFmt == m_dstFmt)
        return true;
    sws_freeContext(m_ctx);
    m_ctx = sws_getContext(srcW, srcH, srcFmt, dstW, dstH, dstFmt, SWS_BILINEAR, nullptr, nullptr, nullptr);
    m_srcW = srcW;
    m_srcH = srcH;
    m_srcFmt = srcFmt;
    m_dstW = dstW;
    m_dstH = dstH;
    m_dstFmt = dstFmt;
    return m_ctx != nullptr;
}

void Scaler::scale(const uint8_t* const srcPlanes[], const int srcPitches[], uint8_t* const dstPlanes[],
                   const int dstPitches[]) {
    sws_scale(m_ctx, srcPlanes, srcPitches, 0, m_srcH, dstPlanes, dstPitches);
}

}  // namespace sorv
