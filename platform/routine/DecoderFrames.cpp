#include "DecoderFrames.h"

#include <climits>
#include <new>

extern "C" {
#include <libavutil/imgutils.h>
}

#include "Picture.h"
#include "Scaler.h"

namespace sorv {

namespace {

// Bytes after a block's planes: FFmpeg's input padding and more (its own
// frame buffers have 16 + its alignment).
constexpr int kBlockPadding = 16 + static_cast<int>(BufferPool::kAlign);
static_assert(kBlockPadding >= Scaler::kSourcePadding, "a decoder's picture is read where it lies");

void releaseBlock(void* holder, uint8_t*) { delete static_cast<ExecuteBuffer::Ptr*>(holder); }

void releaseFrameMemory(void* ref) {
    auto* buffer = static_cast<AVBufferRef*>(ref);
    av_buffer_unref(&buffer);
}

// get_buffer2: one block per picture, laid out as FFmpeg's own allocator
// would lay out the planes (sizes and pitches from avcodec_align_dimensions2)
// but one after the other.
int getBlock(AVCodecContext* ctx, AVFrame* frame, int flags) {
    auto* pool = static_cast<BufferPool*>(ctx->opaque);
    if (frame->format != AV_PIX_FMT_YUV420P || pool == nullptr || !(ctx->codec->capabilities & AV_CODEC_CAP_DR1))
        return avcodec_default_get_buffer2(ctx, frame, flags);
    int w = frame->width;
    int h = frame->height;
    int align[AV_NUM_DATA_POINTERS] = {};
    avcodec_align_dimensions2(ctx, &w, &h, align);
    h += h & 1;
    int linesize[4] = {};
    for (;;) {
        if (w <= 0 || av_image_fill_linesizes(linesize, AV_PIX_FMT_YUV420P, w) < 0)
            return avcodec_default_get_buffer2(ctx, frame, flags);
        bool aligned = true;
        for (int i = 0; i < 3; ++i) {
            if (align[i] <= 0 || static_cast<size_t>(align[i]) > BufferPool::kAlign) {
                return avcodec_default_get_buffer2(ctx, frame, flags);
            }
            aligned = aligned && linesize[i] % align[i] == 0;
        }
        if (aligned) break;
        w += w & ~(w - 1);  // the lowest set bit: the next step of alignment
    }
    const int64_t luma = static_cast<int64_t>(linesize[0]) * h;
    const int64_t chroma = static_cast<int64_t>(linesize[1]) * (h / 2);
    // Padding after the last plane, as FFmpeg's own buffers have; cleared
    // when the block is handed out.
    const int64_t planes = luma + 2 * chroma;
    const int64_t size = planes + kBlockPadding;
    if (size > INT_MAX) return avcodec_default_get_buffer2(ctx, frame, flags);
    ExecuteBuffer::Ptr* holder = nullptr;
    try {
        holder = new ExecuteBuffer::Ptr(pool->get(static_cast<int>(planes), kBlockPadding));
    } catch (const std::bad_alloc&) {
        return AVERROR(ENOMEM);
    }
    AVBufferRef* ref = av_buffer_create(static_cast<uint8_t*>((*holder)->m_buf), static_cast<int>(size), releaseBlock,
                                        holder, 0);
    if (ref == nullptr) {
        delete holder;
        return AVERROR(ENOMEM);
    }
    frame->buf[0] = ref;
    frame->data[0] = ref->data;
    frame->data[1] = ref->data + luma;
    frame->data[2] = ref->data + luma + chroma;
    for (int i = 0; i < 3; ++i) frame->linesize[i] = linesize[i];
    frame->extended_data = frame->data;
    return 0;
}

}  // namespace

void decodeIntoBlocks(AVCodecContext* ctx, BufferPool* pool) {
    ctx->opaque = pool;
    ctx->get_buffer2 = getBlock;
#if FF_API_THREAD_SAFE_CALLBACKS
    // getBlock may run on the decoder's threads (the pool locks); FFmpeg
    // before 6 asks to be told so, later ones take it for granted.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    ctx->thread_safe_callbacks = 1;
#pragma GCC diagnostic pop
#endif
}

ExecuteBuffer::Ptr referencePicture(const AVFrame* frame) {
    if (frame->format != AV_PIX_FMT_YUV420P || frame->buf[0] == nullptr || frame->buf[1] != nullptr) return nullptr;
    const int w = frame->width;
    const int h = frame->height;
    if (w <= 0 || h <= 0 || ((w | h) & 1) || frame->linesize[0] != w || frame->linesize[1] != w / 2 ||
        frame->linesize[2] != w / 2)
        return nullptr;
    const uint8_t* base = frame->data[0];
    const int64_t chroma = frame->data[1] - base;  // where the chroma planes begin
    const int64_t luma = static_cast<int64_t>(w) * h;
    if (chroma < luma || chroma % 4 != 0 || frame->data[2] - frame->data[1] != chroma / 4)
        return nullptr;
    const int64_t len = chroma + chroma / 4 + static_cast<int64_t>(w / 2) * (h / 2);
    const AVBufferRef* block = frame->buf[0];
    if (base < block->data || base + len > block->data + block->size || len > INT_MAX) return nullptr;
    AVBufferRef* ref = av_buffer_ref(frame->buf[0]);
    if (ref == nullptr) return nullptr;
    ExecuteBuffer::Ptr picture =
        makeReleaseBuffer(const_cast<uint8_t*>(base), static_cast<int>(len), releaseFrameMemory, ref);
    describePicture(*picture, YUV420P, w, h);
    // The rest of the block, the decoder's padding among it, may be read.
    const int64_t after = block->data + block->size - (base + len);
    picture->m_padding = static_cast<int>(after < INT_MAX ? after : INT_MAX);
    if (chroma > luma) picture->m_arrStride[2] = static_cast<int>(chroma);
    return picture;
}

}  // namespace sorv
