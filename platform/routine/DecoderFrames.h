// Decoded pictures that leave the decoder without a copy. Internal to the
// routine library.
//
// FFmpeg's decoders put a picture's planes into separate buffers; a picture
// record has one. A decoder context set up here decodes YUV420P pictures
// into single blocks instead, each plane where YuvPlanes.h expects it (the
// rows the decoder needs below the picture lie between its luma and chroma
// planes), so that the picture itself can be handed on.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "BufferPool.h"
#include "ExecuteBuffer.h"

namespace sorv {

// Makes `ctx` decode YUV420P pictures into single blocks from `pool` (other
// formats, and decoders that manage their own memory, keep FFmpeg's
// buffers). Call before avcodec_open2; `pool` must live while the context
// decodes. Blocks go back to the pool when the last holder of the picture
// lets go, on any thread, also after the context is gone.
void decodeIntoBlocks(AVCodecContext* ctx, BufferPool* pool);

// A record of the decoder's own picture in `frame`: YUV420P at the frame's
// size, whose memory it holds a reference to (no copy; the decoder never
// writes a picture it has given out). Null when the frame does not lie in
// one block as a picture record can describe it (pitch = width, planes in
// order), for example when FFmpeg allocated it. Its m_padding tells the
// bytes of the block after the picture, which include FFmpeg's input
// padding.
ExecuteBuffer::Ptr referencePicture(const AVFrame* frame);

}  // namespace sorv
