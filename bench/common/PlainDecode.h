// Shared pieces of the benchmarks that compare our routines and executor
// with plain FFmpeg loops: the on-demand 1080p clip, one decode loop over a
// file and a decode-and-scale loop on it. Header-only; the including target
// defines SORV_FIXTURE_DIR and SORV_CLIP_SCRIPT.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswscale/swscale.h>
}

namespace sorv_bench {

// A 1080p H.264 clip of the fixture folder ("clip_1080p.mp4": 240 frames,
// "clip_1080p_480.mp4": 480 frames), made on first use.
inline std::string clip1080pPath(const std::string& name = "clip_1080p.mp4") {
    std::string p = std::string(SORV_FIXTURE_DIR) + "/" + name;
    struct stat st;
    if (stat(p.c_str(), &st) != 0) {
        std::string cmd = std::string("SORV_FIXTURES_1080P=1 bash '") + SORV_CLIP_SCRIPT + "' '" + SORV_FIXTURE_DIR +
                          "'";
        if (std::system(cmd.c_str()) != 0 || stat(p.c_str(), &st) != 0) std::abort();
    }
    return p;
}

// Decodes the pictures of the video stream of `path` in order with `threads`
// frame threads and calls `onPicture` with each; the picture is the
// decoder's, valid during the call only. Once `onPicture` returns false no
// further packet is read, but the decoder is still drained into it. Returns
// the number of pictures; aborts when the file cannot be opened (a benchmark
// set-up fault).
inline long decodeEachPicture(const std::string& path, int threads, const std::function<bool(AVFrame*)>& onPicture) {
    AVFormatContext* fmt = nullptr;
    if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0) std::abort();
    avformat_find_stream_info(fmt, nullptr);
    const int stream = av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    const AVCodec* codec = avcodec_find_decoder(fmt->streams[stream]->codecpar->codec_id);
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    avcodec_parameters_to_context(ctx, fmt->streams[stream]->codecpar);
    ctx->thread_count = threads;
    ctx->thread_type = FF_THREAD_FRAME;
    avcodec_open2(ctx, codec, nullptr);
    AVPacket* pkt = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    long frames = 0;
    bool more = true;
    auto drain = [&] {
        while (avcodec_receive_frame(ctx, frame) == 0) {
            more = onPicture(frame) && more;
            ++frames;
            av_frame_unref(frame);
        }
    };
    while (more && av_read_frame(fmt, pkt) >= 0) {
        if (pkt->stream_index == stream) {
            avcodec_send_packet(ctx, pkt);
            drain();
        }
        av_packet_unref(pkt);
    }
    avcodec_send_packet(ctx, nullptr);
    drain();
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&ctx);
    avformat_close_input(&fmt);
    return frames;
}

// Decodes every picture of the video stream of `path` with `threads` decoder
// threads, scales it into `dst`/`pitch` as `outW` x `outH` in `outFormat`
// and calls `perFrame` after each picture. Returns the number of pictures;
// aborts when the file cannot be opened (a benchmark set-up fault).
inline long decodeAndScale(const std::string& path, int threads, int outW, int outH, AVPixelFormat outFormat,
                           uint8_t* const dst[4], const int pitch[4], const std::function<void()>& perFrame) {
    SwsContext* sws = nullptr;
    const long frames = decodeEachPicture(path, threads, [&](AVFrame* frame) {
        // One context for the clip: sws_getCachedContext would make a new
        // one per picture for planar RGB output, whose flags libswscale
        // changes when it makes the context.
        if (sws == nullptr) {
            sws = sws_getContext(frame->width, frame->height, static_cast<AVPixelFormat>(frame->format), outW, outH,
                                 outFormat, SWS_BILINEAR, nullptr, nullptr, nullptr);
        }
        sws_scale(sws, frame->data, frame->linesize, 0, frame->height, dst, pitch);
        perFrame();
        return true;
    });
    sws_freeContext(sws);
    return frames;
}

}  // namespace sorv_bench
