// The colour rule of the routine library, in one place: how a decoded
// picture's colour and display tags are read from FFmpeg, what a
// conversion reads its source as and tags its result with, and what an
// encoder is told. Internal to the routine library; pure functions.
//
//   source tag                       read as
//   matrix BT.709, BT.2020, BT.601   that matrix (as tagged)
//   matrix unspecified or other      BT.601, as FFmpeg's own conversions do
//                                    (whatever the picture's size)
//   range full, or a yuvj format     full range (0-255)
//   grey samples, range unspecified  full range, as libswscale and ffmpeg
//                                    read them
//   range unspecified or limited     limited range (16-235, 16-240)
//   RGB samples                      full-range RGB; no matrix applies
//
// A conversion from RGB into YUV uses the matrix and range of the YUV form
// the picture came from when it names one, else BT.601 limited range, and
// tags its result so. A conversion from YUV keeps the source's matrix and
// range in its result's tags (YUV into YUV changes neither).
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

#include "ExecuteBuffer.h"

namespace sorv {

// True for pixel formats whose samples are RGB (packed or planar).
bool isRgbFormat(AVPixelFormat fmt);

// The tags of a decoded picture: its matrix, range, primaries and transfer
// as the decoder reports them (a yuvj format counts as full range, an
// unspecified range of a grey picture as full, of a YUV picture as
// limited), and its display matrix:
// the frame's own, else `streamDisplay` (null or 9 values).
PictureTags tagsOfFrame(const AVFrame* frame, const int32_t* streamDisplay);

// The tags of the result of converting a `srcFmt` picture tagged `src`
// into `dstFmt` (see the table above).
PictureTags convertedTags(const PictureTags& src, AVPixelFormat srcFmt, AVPixelFormat dstFmt);

// Makes `ctx` (converting srcFmt into dstFmt) read its source as `src` says
// and write its result as `dst` says. False when libswscale refuses.
void setConversionColours(SwsContext* ctx, AVPixelFormat srcFmt, const PictureTags& src, AVPixelFormat dstFmt,
                          const PictureTags& dst);

// Tells an encoder (before avcodec_open2) the colour tags of the pictures
// it will encode, so that its output carries them.
void setEncoderColours(AVCodecContext* ctx, const PictureTags& tags);

}  // namespace sorv
