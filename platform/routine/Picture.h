// The FFmpeg pixel formats behind each VideoFormat and views of the pictures
// the routines exchange (laid out as describePicture in ExecuteBuffer.h
// says). Internal to the routine library.
#pragma once

#include <string>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

#include "ExecuteBuffer.h"

namespace sorv {

// FFmpeg's pixel format of a VideoFormat (UNKNOWN counts as YUV420P);
// AV_PIX_FMT_NONE for a value outside the enumeration.
AVPixelFormat pixelFormatOf(int format);

// The VideoFormat's name as the configuration reference gives it ("RGB4",
// "NV12", ...); "format <n>" for a value outside the enumeration.
std::string videoFormatName(int format);

// Bytes of a compact w x h picture in `format`; -1 for bad arguments (odd
// sizes of the YUV formats, non-positive sizes, overflow).
long pictureBytes(int format, int width, int height);

// A view of a picture's planes inside a buffer.
struct PictureView {
    int width = 0;
    int height = 0;
    AVPixelFormat pixfmt = AV_PIX_FMT_NONE;
    const uint8_t* planes[4] = {nullptr, nullptr, nullptr, nullptr};
    int pitches[4] = {0, 0, 0, 0};
    PictureTags tags;  // the buffer's colour and display tags
    // FFmpeg's input padding follows the picture in its buffer (the buffer's
    // m_padding is at least Scaler::kSourcePadding): a conversion may read
    // it where it lies.
    bool padded = false;
};

// Reads the picture that `buf` describes (by its format, sizes and strides).
// False when the format is not a picture format or the described planes do
// not lie within m_len bytes.
bool viewPicture(const ExecuteBuffer& buf, PictureView& view);

// Plane pointers and pitches of a compact w x h picture at `data`.
void compactPlanes(uint8_t* data, int format, int width, int height, uint8_t* planes[4], int pitches[4]);

}  // namespace sorv
