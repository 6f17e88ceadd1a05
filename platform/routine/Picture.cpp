/*
 * Maps the library's VideoFormat values to FFmpeg pixel formats, names and byte counts, and finds
 * the plane pointers and pitches of a picture. A picture is either laid out compactly
 * (compactPlanes) or described by an ExecuteBuffer's sizes and strides (viewPicture). Both planar
 * RGB formats map to GBRP, whose plane order is G, B, R, so the plane pointers carry the
 * difference between RGBP and BGRP.
 */
#include "Picture.h"

#include <climits>

#include "Scaler.h"
#include "YuvPlanes.h"

namespace sorv {

AVPixelFormat pixelFormatOf(int format) {
    switch (format) {
        // RGB4 holds each pixel as B, G, R and a fourth byte (what images
        // read with OpenCV give); BGR4 is its mirror.
        case RGB4: return AV_PIX_FMT_BGRA;
        case BGR4: return AV_PIX_FMT_RGBA;
        case NV12: return AV_PIX_FMT_NV12;
        case UNKNOWN:
        case YUV420P: return AV_PIX_FMT_YUV420P;
        case RGBP: return AV_PIX_FMT_GBRP;  // planes reordered by compactPlanes
        case BGRP: return AV_PIX_FMT_GBRP;
        default: return AV_PIX_FMT_NONE;
    }
}

std::string videoFormatName(int format) {
    switch (format) {
        case RGB4: return "RGB4";
        case BGR4: return "BGR4";
        case NV12: return "NV12";
        case UNKNOWN:
        case YUV420P: return "YUV420P";
        case RGBP: return "RGBP";
        case BGRP: return "BGRP";
        default: return "format " + std::to_string(format);
    }
}

long pictureBytes(int format, int width, int height) {
    if (width <= 0 || height <= 0 || width > 65536 || height > 65536) return -1;
    long area = static_cast<long>(width) * height;
    long bytes;
    switch (format) {
        case RGB4:
        case BGR4: bytes = area * 4; break;
        case RGBP:
        case BGRP: bytes = area * 3; break;
        case UNKNOWN:
        case YUV420P:
        case NV12:
            // The 4:2:0 chroma planes are half size on each side, so odd sizes are refused;
            // 1920x1080 gives 2073600 * 3 / 2 = 3110400 bytes.
            if ((width | height) & 1) return -1;
            bytes = area * 3 / 2;
            break;
        default: return -1;
    }
    return bytes > INT_MAX ? -1 : bytes;
}

void compactPlanes(uint8_t* data, int format, int width, int height, uint8_t* planes[4], int pitches[4]) {
    for (int i = 0; i < 4; ++i) {
        planes[i] = nullptr;
        pitches[i] = 0;
    }
    const long area = static_cast<long>(width) * height;
    switch (format) {
        case RGB4:
        case BGR4:
            planes[0] = data;
            pitches[0] = width * 4;
            break;
        case RGBP:  // GBRP plane order: G, B, R
            // A compact RGBP buffer holds R, G and B planes of area bytes each, so G is at area, B
            // at 2 * area and R at the start; BGRP below holds B, G, R.
            planes[0] = data + area; planes[1] = data + 2 * area; planes[2] = data;
            pitches[0] = pitches[1] = pitches[2] = width;
            break;
        case BGRP:
            planes[0] = data + area; planes[1] = data; planes[2] = data + 2 * area;
            pitches[0] = pitches[1] = pitches[2] = width;
            break;
        case NV12:
            planes[0] = data; planes[1] = data + area;
            pitches[0] = pitches[1] = width;
            break;
        default:  // YUV420P
            // For 4x2: area 8, U at 8 and V at 10, each 2x1 with pitch 2, 12 bytes in all.
            planes[0] = data; planes[1] = data + area; planes[2] = data + area + area / 4;
            pitches[0] = width; pitches[1] = pitches[2] = width / 2;
            break;
    }
}

bool viewPicture(const ExecuteBuffer& buf, PictureView& view) {
    if (buf.m_buf == nullptr || buf.m_len <= 0) return false;
    const int format = buf.m_format;
    const long len = buf.m_len;
    uint8_t* base = static_cast<uint8_t*>(buf.m_buf);
    // For the RGB formats the row pitch is m_arrStride[1], and m_arrStride[0] must equal the bytes
    // per pixel.
    int w = buf.m_arrSize[0];
    int pitch = buf.m_arrStride[1];
    int h;
    switch (format) {
        case RGB4:
        case BGR4: {
            h = buf.m_arrSize[1];
            if (w <= 0 || h <= 0 || pitch < w * 4 || buf.m_arrStride[0] != 4) return false;
            // The last row needs only its pixels, not a full pitch: w 10, h 2, pitch 48 needs 48 +
            // 40 = 88 bytes.
            if (static_cast<long>(pitch) * (h - 1) + w * 4L > len) return false;
            view.planes[0] = base;
            view.pitches[0] = pitch;
            break;
        }
        case RGBP:
        case BGRP: {
            h = buf.m_arrSize[1];
            long plane = buf.m_arrStride[2];
            // m_arrStride[2] is the distance between planes, which must hold a whole plane of
            // pitch * h bytes; the third plane starts at 2 * plane.
            if (w <= 0 || h <= 0 || pitch < w || buf.m_arrStride[0] != 1 || plane < static_cast<long>(pitch) * h)
                return false;
            if (plane * 2 + static_cast<long>(pitch) * (h - 1) + w > len) return false;
            uint8_t* p0 = base;
            uint8_t* p1 = base + plane;
            uint8_t* p2 = base + 2 * plane;
            // GBRP order.
            view.planes[0] = p1;
            // p0, p1 and p2 are the buffer's planes in its own order (R, G, B for RGBP; B, G, R
            // for BGRP), so G is p1 in both.
            view.planes[1] = format == RGBP ? p2 : p0;
            view.planes[2] = format == RGBP ? p0 : p2;
            view.pitches[0] = view.pitches[1] = view.pitches[2] = pitch;
            break;
        }
        case YUV420P:
        case NV12: {
            YuvPlanes yuv;
            // yuvPlanes checks the YUV layouts; its planes and pitches, yuv.count of them, are
            // copied as they are.
            if (!yuvPlanes(buf, yuv)) return false;
            h = yuv.height;
            for (int i = 0; i < yuv.count; ++i) {
                view.planes[i] = yuv.data[i];
                view.pitches[i] = yuv.pitch[i];
            }
            break;
        }
        default: return false;
    }
    view.width = w;
    view.height = h;
    view.pixfmt = pixelFormatOf(format);
    view.tags = buf.m_tags;
    // Set only when the padding a conversion may read lies within the buffer.
    view.padded = buf.m_padding >= Scaler::kSourcePadding;
    return true;
}

}  // namespace sorv
