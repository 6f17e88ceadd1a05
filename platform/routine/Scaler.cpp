#include "Scaler.h"

#include <atomic>
#include <cstring>
#include <utility>

extern "C" {
#include <libavutil/common.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
}

#include "PictureColour.h"

namespace sorv {

namespace {

// "grows from 1 to 16384", "shrinks from 4096 to 1" or "stays 8": what a
// conversion does to one side.
std::string sideChange(int from, int to) {
    if (to == from) return "stays " + std::to_string(to);
    return std::string(to > from ? "grows" : "shrinks") + " from " + std::to_string(from) + " to " +
           std::to_string(to);
}

}  // namespace

Scaler::Scaler(Scaler&& other) noexcept { *this = std::move(other); }

Scaler& Scaler::operator=(Scaler&& other) noexcept {
    if (this != &other) {
        release();
        m_ctx = std::exchange(other.m_ctx, nullptr);
        m_out = std::exchange(other.m_out, nullptr);
        m_in = std::exchange(other.m_in, nullptr);
        m_made = other.m_made;
        m_prepared = std::exchange(other.m_prepared, false);
        m_copy = other.m_copy;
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
        m_refusal = std::move(other.m_refusal);
    }
    return *this;
}

Scaler::~Scaler() { release(); }

void Scaler::release() {
    sws_freeContext(m_ctx);
    m_ctx = nullptr;
    av_frame_free(&m_out);
    av_frame_free(&m_in);
    m_prepared = false;
}

// Planes laid out as FFmpeg's allocator lays them: rows of a pitch aligned
// to 64 bytes and padding after the last plane, which libswscale's vector
// code writes into (it writes past a row sized exactly to the picture). They
// start cleared, so that nothing of them is memory nobody wrote. Made here
// rather than by av_frame_get_buffer, which refuses pictures of more than
// about 16256 x 16256 pixels (av_image_check_size), below the 16384 a side
// the stages allow.
bool Scaler::allocate(AVFrame*& frame, int w, int h, AVPixelFormat fmt) {
    frame = av_frame_alloc();
    if (frame == nullptr) return false;
    frame->format = fmt;
    frame->width = w;
    frame->height = h;
    constexpr int kAlign = 64;
    int linesizes[4] = {0, 0, 0, 0};
    if (av_image_fill_linesizes(linesizes, fmt, FFALIGN(w, kAlign)) < 0) return false;
    ptrdiff_t pitches[4];
    for (int i = 0; i < 4; ++i) pitches[i] = linesizes[i] = FFALIGN(linesizes[i], kAlign);
    size_t sizes[4] = {0, 0, 0, 0};
    // Chroma rows rounded up, as av_frame_get_buffer does.
    if (av_image_fill_plane_sizes(sizes, fmt, FFALIGN(h, 32), pitches) < 0) return false;
    // Each plane followed by padding, as FFmpeg pads them.
    size_t total = AV_INPUT_BUFFER_PADDING_SIZE;
    for (size_t size : sizes) total += size + kAlign;
    frame->buf[0] = av_buffer_allocz(total);
    if (frame->buf[0] == nullptr) return false;
    uint8_t* at = frame->buf[0]->data;
    for (int i = 0; i < 4 && sizes[i] > 0; ++i) {
        frame->data[i] = at;
        frame->linesize[i] = linesizes[i];
        at += sizes[i] + kAlign;
    }
    frame->extended_data = frame->data;
    return true;
}

std::string Scaler::noContext(int srcW, int srcH, AVPixelFormat srcFmt, int dstW, int dstH,
                              AVPixelFormat dstFmt) const {
    const char* from = av_get_pix_fmt_name(srcFmt);
    const char* to = av_get_pix_fmt_name(dstFmt);
    return "FFmpeg's scaler (libswscale) has no conversion of " + std::to_string(srcW) + "x" + std::to_string(srcH) +
           " " + (from ? from : "?") + " pictures into " + std::to_string(dstW) + "x" + std::to_string(dstH) + " " +
           (to ? to : "?") + " ones (the width " + sideChange(srcW, dstW) + ", the height " +
           sideChange(srcH, dstH) + "; it refuses changes of shape this large): give the output a size nearer "
           "the picture's";
}

bool Scaler::prepare(int srcW, int srcH, AVPixelFormat srcFmt, const PictureTags& srcTags, int dstW, int dstH,
                     AVPixelFormat dstFmt, const PictureTags& dstTags) {
    if (m_prepared && srcW == m_srcW && srcH == m_srcH && srcFmt == m_srcFmt && dstW == m_dstW &&
        dstH == m_dstH && dstFmt == m_dstFmt && srcTags.matrix == m_srcMatrix && srcTags.range == m_srcRange &&
        dstTags.matrix == m_dstMatrix && dstTags.range == m_dstRange)
        return true;
    release();
    m_refusal.clear();
    // The same picture in the same layout, read the same way: a copy. (The
    // matrix of YUV into YUV changes nothing; RGB samples have no range.)
    m_copy = srcW == dstW && srcH == dstH && srcFmt == dstFmt &&
             (isRgbFormat(srcFmt) || srcTags.range == dstTags.range);
    m_swapRedBlue = !m_copy && dstFmt == AV_PIX_FMT_RGBA;
    const AVPixelFormat made = m_swapRedBlue ? AV_PIX_FMT_BGRA : dstFmt;
    if (!m_copy) {
        // Accurate rounding: solid colours within 2 levels of ffmpeg's
        // accurate reading (-sws_flags accurate_rnd+full_chroma_int), 5
        // without it, and no colour shift on large downscales.
        // SWS_FULL_CHR_H_INT is left out: libswscale runs its vertical filter
        // without vector code, which cost a fifth of a 1080p decoder's frame
        // rate; without it a packed RGB result shares each chroma sample
        // between two pixels of a row, as ffmpeg's default conversion does
        // (planar RGB is always interpolated).
        const int flags = SWS_BILINEAR | SWS_ACCURATE_RND;
        m_ctx = sws_getContext(srcW, srcH, srcFmt, dstW, dstH, made, flags, nullptr, nullptr, nullptr);
        // libswscale refuses accurate rounding for some extreme shapes
        // (1x3000 or 3000x1 to 32x32, while 1x2500 and 2x3000 pass): such a
        // picture is scaled with the ordinary rounding rather than not at all.
        if (m_ctx == nullptr)
            m_ctx = sws_getContext(srcW, srcH, srcFmt, dstW, dstH, made, flags & ~SWS_ACCURATE_RND, nullptr,
                                   nullptr, nullptr);
        if (m_ctx == nullptr) {
            m_refusal = noContext(srcW, srcH, srcFmt, dstW, dstH, dstFmt);
            return false;
        }
        setConversionColours(m_ctx, srcFmt, srcTags, made, dstTags);
    }
    m_made = made;
    m_prepared = true;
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

bool Scaler::readable(const uint8_t* const srcPlanes[], const int srcPitches[], bool srcPadded,
                      const uint8_t* planes[4], int pitches[4]) {
    for (int i = 0; i < 4; ++i) {
        planes[i] = srcPlanes[i];
        pitches[i] = srcPitches[i];
    }
    if (srcPadded) return true;
    // What libswscale reads past a row of the copy is the same every time
    // (the copy starts cleared).
    if (m_in == nullptr && !allocate(m_in, m_srcW, m_srcH, m_srcFmt)) {
        av_frame_free(&m_in);
        return false;
    }
    av_image_copy(m_in->data, m_in->linesize, planes, pitches, m_srcFmt, m_srcW, m_srcH);
    for (int i = 0; i < 4; ++i) {
        planes[i] = m_in->data[i];
        pitches[i] = m_in->linesize[i];
    }
    return true;
}

void Scaler::bringIntoCache(const uint8_t* const planes[], const int pitches[]) const {
    int rowBytes[4] = {0, 0, 0, 0};
    if (av_image_fill_linesizes(rowBytes, m_srcFmt, m_srcW) < 0) return;
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(m_srcFmt);
    const bool chromaPlanes = (desc->flags & AV_PIX_FMT_FLAG_RGB) == 0 && desc->nb_components >= 3;
    unsigned sum = 0;
    for (int i = 0; i < 4 && planes[i] != nullptr; ++i) {
        const int rows = chromaPlanes && (i == 1 || i == 2) ? AV_CEIL_RSHIFT(m_srcH, desc->log2_chroma_h) : m_srcH;
        for (int y = 0; y < rows; ++y) {
            const uint8_t* row = planes[i] + static_cast<std::ptrdiff_t>(y) * pitches[i];
            for (int x = 0; x < rowBytes[i]; x += 64) sum += row[x];
        }
    }
    // Stored, so that the reads are made (relaxed: scalers of several
    // threads store side by side, and nobody reads it).
    static std::atomic<unsigned> sink{0};
    sink.store(sum, std::memory_order_relaxed);
}

bool Scaler::run(const uint8_t* const srcPlanes[], const int srcPitches[], bool srcPadded, uint8_t* const dst[4],
                 const int dstPitches[4]) {
    const uint8_t* from[4];
    int fromPitches[4];
    if (m_copy) {
        for (int i = 0; i < 4; ++i) {
            from[i] = srcPlanes[i];
            fromPitches[i] = srcPitches[i];
        }
        uint8_t* to[4] = {dst[0], dst[1], dst[2], dst[3]};
        int toPitches[4] = {dstPitches[0], dstPitches[1], dstPitches[2], dstPitches[3]};
        av_image_copy(to, toPitches, from, fromPitches, m_srcFmt, m_srcW, m_srcH);
        return true;
    }
    if (srcPadded) bringIntoCache(srcPlanes, srcPitches);
    if (!readable(srcPlanes, srcPitches, srcPadded, from, fromPitches)) return false;
    sws_scale(m_ctx, from, fromPitches, 0, m_srcH, dst, dstPitches);
    // The copy is of this picture: it goes with it, so that a scaler kept
    // between pictures (an image pipeline's, between requests) holds none
    // of a picture it has done with, however large.
    av_frame_free(&m_in);
    if (m_swapRedBlue) {
        for (int y = 0; y < m_dstH; ++y) {
            uint8_t* p = dst[0] + static_cast<std::ptrdiff_t>(y) * dstPitches[0];
            for (int x = 0; x < m_dstW; ++x, p += 4) std::swap(p[0], p[2]);
        }
    }
    return true;
}

const AVFrame* Scaler::convert(const uint8_t* const srcPlanes[], const int srcPitches[], bool srcPadded) {
    if (m_out == nullptr && !allocate(m_out, m_dstW, m_dstH, m_made)) {
        av_frame_free(&m_out);
        return nullptr;
    }
    return run(srcPlanes, srcPitches, srcPadded, m_out->data, m_out->linesize) ? m_out : nullptr;
}

bool Scaler::scale(const uint8_t* const srcPlanes[], const int srcPitches[], uint8_t* const dstPlanes[],
                   const int dstPitches[], bool srcPadded, bool dstPadded) {
    uint8_t* dst[4] = {dstPlanes[0], dstPlanes[1], dstPlanes[2], dstPlanes[3]};
    const int pitches[4] = {dstPitches[0], dstPitches[1], dstPitches[2], dstPitches[3]};
    // A copy writes only the picture; so does libswscale into padded planes.
    if (m_copy || dstPadded) return run(srcPlanes, srcPitches, srcPadded, dst, pitches);
    const AVFrame* out = convert(srcPlanes, srcPitches, srcPadded);
    if (out == nullptr) return false;
    // FFmpeg 5 takes the arrays without const.
    int dstLinesizes[4] = {pitches[0], pitches[1], pitches[2], pitches[3]};
    const uint8_t* src[4] = {out->data[0], out->data[1], out->data[2], out->data[3]};
    int srcLinesizes[4] = {out->linesize[0], out->linesize[1], out->linesize[2], out->linesize[3]};
    av_image_copy(dst, dstLinesizes, src, srcLinesizes, static_cast<AVPixelFormat>(out->format), m_dstW, m_dstH);
    return true;
}

}  // namespace sorv
