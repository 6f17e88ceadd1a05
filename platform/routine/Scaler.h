// One libswscale conversion kept between pictures. Internal to the routine
// library; one thread at a time.
//
// sws_getCachedContext is not enough to keep a context: it compares the
// flags a context was made with, and libswscale changes those itself for
// some conversions (planar RGB output switches on full chroma
// interpolation), so every picture would make a new context. Here the
// context is made again only when a size or a format changes.
#pragma once

#include <cstdint>

extern "C" {
#include <libswscale/swscale.h>
}

namespace sorv {

class Scaler {
public:
    Scaler() = default;
    Scaler(const Scaler&) = delete;
    Scaler& operator=(const Scaler&) = delete;
    Scaler(Scaler&& other) noexcept;
    Scaler& operator=(Scaler&& other) noexcept;
    ~Scaler();

    // Makes the context for this conversion (bilinear) unless it has it.
    // False when libswscale has none for these sizes and formats.
    bool prepare(int srcW, int srcH, AVPixelFormat srcFmt, int dstW, int dstH, AVPixelFormat dstFmt);
    // Converts a whole picture of the prepared source size.
    void scale(const uint8_t* const srcPlanes[], const int srcPitches[], uint8_t* const dstPlanes[],
               const int dstPitches[]);

private:
    SwsContext* m_ctx = nullptr;
    int m_srcW = 0, m_srcH = 0, m_dstW = 0, m_dstH = 0;
    AVPixelFormat m_srcFmt = AV_PIX_FMT_NONE, m_dstFmt = AV_PIX_FMT_NONE;
};

}  // namespace sorv
