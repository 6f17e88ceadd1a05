#include "PictureColour.h"

#include <cstring>

extern "C" {
#include <libavutil/pixdesc.h>
}

namespace sorv {

namespace {

// The matrix a conversion reads YUV samples with: the tagged one when
// libswscale has coefficients for it, else BT.601 (AVCOL_SPC_BT470BG).
int yuvMatrix(int matrix) {
    switch (matrix) {
        case AVCOL_SPC_BT709:
        case AVCOL_SPC_FCC:
        case AVCOL_SPC_BT470BG:
        case AVCOL_SPC_SMPTE170M:
        case AVCOL_SPC_SMPTE240M:
        case AVCOL_SPC_BT2020_NCL:
        case AVCOL_SPC_BT2020_CL: return matrix;
        default: return AVCOL_SPC_BT470BG;
    }
}

bool isJpegFormat(int fmt) {
    switch (fmt) {
        case AV_PIX_FMT_YUVJ420P:
        case AV_PIX_FMT_YUVJ422P:
        case AV_PIX_FMT_YUVJ444P:
        case AV_PIX_FMT_YUVJ440P:
        case AV_PIX_FMT_YUVJ411P: return true;
        default: return false;
    }
}

// Grey samples (with or without alpha): libswscale and ffmpeg read them
// as full range unless tagged otherwise, and grey decoders tag none.
bool isGreyFormat(int fmt) {
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(fmt));
    return desc != nullptr && desc->nb_components <= 2 &&
           (desc->flags & (AV_PIX_FMT_FLAG_RGB | AV_PIX_FMT_FLAG_PAL | AV_PIX_FMT_FLAG_BITSTREAM |
                           AV_PIX_FMT_FLAG_HWACCEL)) == 0;
}

}  // namespace

bool isRgbFormat(AVPixelFormat fmt) {
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(fmt);
    return desc != nullptr && (desc->flags & AV_PIX_FMT_FLAG_RGB) != 0;
}

PictureTags tagsOfFrame(const AVFrame* frame, const int32_t* streamDisplay) {
    PictureTags t;
    t.matrix = frame->colorspace;
    t.primaries = frame->color_primaries;
    t.transfer = frame->color_trc;
    if (isRgbFormat(static_cast<AVPixelFormat>(frame->format))) t.range = AVCOL_RANGE_UNSPECIFIED;
    else if (isJpegFormat(frame->format) || frame->color_range == AVCOL_RANGE_JPEG) t.range = AVCOL_RANGE_JPEG;
    else if (isGreyFormat(frame->format) && frame->color_range == AVCOL_RANGE_UNSPECIFIED) t.range = AVCOL_RANGE_JPEG;
    else t.range = AVCOL_RANGE_MPEG;
    const AVFrameSideData* sd = av_frame_get_side_data(frame, AV_FRAME_DATA_DISPLAYMATRIX);
    if (sd != nullptr && sd->size >= static_cast<int>(sizeof(t.display))) std::memcpy(t.display, sd->data, sizeof(t.display));
    else if (streamDisplay != nullptr) std::memcpy(t.display, streamDisplay, sizeof(t.display));
    return t;
}

PictureTags convertedTags(const PictureTags& src, AVPixelFormat srcFmt, AVPixelFormat dstFmt) {
    PictureTags t = src;
    if (isRgbFormat(srcFmt) && !isRgbFormat(dstFmt)) {
        t.matrix = yuvMatrix(src.matrix);
        t.range = src.range == AVCOL_RANGE_JPEG ? AVCOL_RANGE_JPEG : AVCOL_RANGE_MPEG;
    }
    return t;
}

void setConversionColours(SwsContext* ctx, AVPixelFormat srcFmt, const PictureTags& src, AVPixelFormat dstFmt,
                          const PictureTags& dst) {
    const bool srcYuv = !isRgbFormat(srcFmt);
    const bool dstYuv = !isRgbFormat(dstFmt);
    // RGB into YUV takes the matrix its result is tagged with; the source's
    // table is then unused, and YUV into YUV keeps the matrix.
    const int* srcTable = sws_getCoefficients(yuvMatrix(srcYuv ? src.matrix : dst.matrix));
    const int* dstTable = sws_getCoefficients(yuvMatrix(dstYuv ? dst.matrix : src.matrix));
    const int srcFull = srcYuv && (src.range == AVCOL_RANGE_JPEG || isJpegFormat(srcFmt)) ? 1 : 0;
    const int dstFull = dstYuv && dst.range == AVCOL_RANGE_JPEG ? 1 : 0;
    // libswscale answers -1 for YUV into YUV, whose ranges it still takes.
    sws_setColorspaceDetails(ctx, srcTable, srcFull, dstTable, dstFull, 0, 1 << 16, 1 << 16);
}

void setEncoderColours(AVCodecContext* ctx, const PictureTags& tags) {
    ctx->colorspace = static_cast<AVColorSpace>(tags.matrix);
    ctx->color_range = static_cast<AVColorRange>(tags.range);
    ctx->color_primaries = static_cast<AVColorPrimaries>(tags.primaries);
    ctx->color_trc = static_cast<AVColorTransferCharacteristic>(tags.transfer);
}

}  // namespace sorv
