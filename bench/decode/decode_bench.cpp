// Decode plus scale of a 1080p H.264 clip to 640x360 RGBA: through the
// routine library's demux-and-decode routine, and through the same FFmpeg
// calls in a plain loop, with the same decoder thread counts. Frames per
// second are reported as items per second.
//
// The clip is made on first use (tools/fixtures/gen_clip_1080p.sh with
// SORV_FIXTURES_1080P=1) into the build's fixture folder.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <sys/stat.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswscale/swscale.h>
}

#include "DecodeRoutines.h"
#include "ExecuteParam.h"
#include "ProgramParam.h"

namespace {

constexpr int kOutW = 640;
constexpr int kOutH = 360;

const std::string& clipPath() {
    static const std::string path = [] {
        std::string p = std::string(SORV_FIXTURE_DIR) + "/clip_1080p.mp4";
        struct stat st;
        if (stat(p.c_str(), &st) != 0) {
            std::string cmd = std::string("SORV_FIXTURES_1080P=1 bash '") + SORV_CLIP_SCRIPT + "' '" +
                              SORV_FIXTURE_DIR + "'";
            if (std::system(cmd.c_str()) != 0) std::abort();
        }
        return p;
    }();
    return path;
}

// Counts finished pictures and drops them.
class CountingParam : public sorv::DecExecuteParam {
public:
    void onFinish() override {
        if (m_mapOutputs.count("eos") == 0) ++frames;
    }
    long frames = 0;
};

void BM_Routine(benchmark::State& state) {
    const int threads = static_cast<int>(state.range(0));
    long frames = 0;
    for (auto _ : state) {
        sorv::DeviceParam dp;
        sorv::CpuDecodeRoutine routine(dp);
        routine.setConfig({{"THREADS", std::to_string(threads)}});
        std::vector<sorv::DecOutput> outs{sorv::DecOutput(kOutW, kOutH, sorv::RGB4)};
        auto program = std::make_shared<sorv::PDecProgramParam>(outs, clipPath(), 0);
        CountingParam ep;
        while (routine.executeProgram(program, &ep) == sorv::ROUTINE_STATUS_OK) {
        }
        frames += ep.frames;
    }
    state.SetItemsProcessed(frames);
}

void BM_PlainLoop(benchmark::State& state) {
    const int threads = static_cast<int>(state.range(0));
    long frames = 0;
    std::vector<uint8_t> out(static_cast<size_t>(kOutW) * kOutH * 4);
    for (auto _ : state) {
        AVFormatContext* fmt = nullptr;
        if (avformat_open_input(&fmt, clipPath().c_str(), nullptr, nullptr) < 0) std::abort();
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
        SwsContext* sws = nullptr;
        uint8_t* dst[4] = {out.data(), nullptr, nullptr, nullptr};
        int pitch[4] = {kOutW * 4, 0, 0, 0};
        auto drain = [&] {
            while (avcodec_receive_frame(ctx, frame) == 0) {
                sws = sws_getCachedContext(sws, frame->width, frame->height, static_cast<AVPixelFormat>(frame->format),
                                           kOutW, kOutH, AV_PIX_FMT_RGBA, SWS_BILINEAR, nullptr, nullptr, nullptr);
                sws_scale(sws, frame->data, frame->linesize, 0, frame->height, dst, pitch);
                benchmark::DoNotOptimize(out.data());
                ++frames;
                av_frame_unref(frame);
            }
        };
        while (av_read_frame(fmt, pkt) >= 0) {
            if (pkt->stream_index == stream) {
                avcodec_send_packet(ctx, pkt);
                drain();
            }
            av_packet_unref(pkt);
        }
        avcodec_send_packet(ctx, nullptr);
        drain();
        sws_freeContext(sws);
        av_frame_free(&frame);
        av_packet_free(&pkt);
        avcodec_free_context(&ctx);
        avformat_close_input(&fmt);
    }
    state.SetItemsProcessed(frames);
}

}  // namespace

BENCHMARK(BM_PlainLoop)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Routine)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
