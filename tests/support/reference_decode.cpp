/*
 * Decodes compressed packets with FFmpeg's send/receive API, handing each received picture to a
 * callback, and can first read a file's best video stream into packets. Each packet is copied into
 * a fresh packet buffer, sent, and followed by a drain; a null packet at the end flushes the
 * pictures the decoder still holds.
 */
#include "reference_decode.h"

#include <cstring>

extern "C" {
#include <libavformat/avformat.h>
}

namespace sorv_test {

void referenceDecode(const std::vector<Packet>& packets, const AVCodecParameters* par, const PictureSink& sink) {
    // Without parameters H.264 is assumed and the context gets no extra data.
    const AVCodec* codec = avcodec_find_decoder(par != nullptr ? par->codec_id : AV_CODEC_ID_H264);
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    if (par != nullptr) avcodec_parameters_to_context(ctx, par);
    avcodec_open2(ctx, codec, nullptr);
    AVPacket* pkt = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    auto drain = [&] {
        // rc starts at 0, so at least one receive is tried; the loop stops when the decoder wants
        // more input or has finished flushing.
        for (int rc = 0; rc != AVERROR(EAGAIN) && rc != AVERROR_EOF;) {
            rc = avcodec_receive_frame(ctx, frame);
            if (rc == 0) sink(*frame);
            // Unreferencing after every call leaves the frame empty for the next receive.
            av_frame_unref(frame);
        }
    };
    for (const Packet& p : packets) {
        av_new_packet(pkt, static_cast<int>(p.bytes.size()));
        std::memcpy(pkt->data, p.bytes.data(), p.bytes.size());
        pkt->pts = p.pts;
        avcodec_send_packet(ctx, pkt);
        av_packet_unref(pkt);
        drain();
    }
    // A null packet starts draining, so the last drain returns held-back pictures until EOF.
    avcodec_send_packet(ctx, nullptr);
    drain();
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&ctx);
}

bool referenceDecode(const std::string& path, const PictureSink& sink) {
    AVFormatContext* fmt = nullptr;
    if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0) return false;
    avformat_find_stream_info(fmt, nullptr);
    const int stream = av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (stream < 0) {
        avformat_close_input(&fmt);
        return false;
    }
    std::vector<Packet> packets;
    AVPacket* pkt = av_packet_alloc();
    // Every packet of the stream is held in memory before decoding starts.
    while (av_read_frame(fmt, pkt) >= 0) {
        if (pkt->stream_index == stream) {
            packets.push_back({std::vector<uint8_t>(pkt->data, pkt->data + pkt->size), pkt->pts});
        }
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    referenceDecode(packets, fmt->streams[stream]->codecpar, sink);
    // The input is closed only after decoding, because codecpar belongs to the format context.
    avformat_close_input(&fmt);
    return true;
}

}  // namespace sorv_test
