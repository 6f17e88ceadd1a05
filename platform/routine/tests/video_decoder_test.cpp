// What the decoder tells its damage judge of the pictures of an intact H.264
// clip with B-frames, watched through the judge: each picture is known by
// the packet it was decoded from and by the packet as the decoder took
// which it gave it out, the same on frame threads as on one thread.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

#include "VideoDecoder.h"
#include "log_capture.h"
#include "made_media.h"

using namespace sorv;

namespace {

// What the judge was told of one picture, and the newest packet sent then.
struct Told {
    int64_t given;
    int64_t newest;
    bool ended;  // told after the end of the input was sent
};

// Decodes the video of `path` on `threads` decoder threads, sending its
// packets one at a time and taking every picture between them; what the
// judge was told of each packet's picture (by packet number, from 1).
std::map<int64_t, Told> told(const std::string& path, int threads, size_t& pictures) {
    std::map<int64_t, Told> out;
    pictures = 0;
    AVFormatContext* fmt = nullptr;
    if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0) {
        ADD_FAILURE() << "cannot open " << path;
        return out;
    }
    avformat_find_stream_info(fmt, nullptr);
    const int video = av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    EXPECT_GE(video, 0);
    VideoDecoder decoder;
    EXPECT_TRUE(decoder.open(fmt->streams[video]->codecpar, "", threads, {DecOutput(0, 0, YUV420P)}));
    decoder.setTiming(fmt->streams[video]->time_base, fmt->streams[video]->avg_frame_rate);
    int64_t sent = 0;
    bool ended = false;
    decoder.spyOnPictures([&](int64_t seq, int64_t given) {
        EXPECT_EQ(out.count(seq), 0u) << "packet " << seq << "'s picture was told twice";
        out[seq] = {given, sent, ended};
    });
    std::vector<DecodedOutput> outputs;
    int64_t pts = 0;
    std::string damage, why;
    auto takeAll = [&] {
        for (;;) {
            const VideoDecoder::Received r = decoder.receive(outputs, pts, damage);
            if (r == VideoDecoder::Received::Picture) ++pictures;
            else if (r != VideoDecoder::Received::Failed) return r;
        }
    };
    AVPacket* pkt = av_packet_alloc();
    while (av_read_frame(fmt, pkt) >= 0) {
        if (pkt->stream_index == video) {
            ++sent;
            EXPECT_TRUE(decoder.send(pkt, why)) << why;
            EXPECT_EQ(takeAll(), VideoDecoder::Received::NeedInput);
        }
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    ended = true;
    decoder.sendEnd();
    EXPECT_EQ(takeAll(), VideoDecoder::Received::Drained);
    avformat_close_input(&fmt);
    return out;
}

}  // namespace

// Every picture of an intact clip with B-frames (three, in a pyramid) is
// told to the judge with the number of its own packet and of the packet as
// the decoder took which it gave it out: on one thread the newest packet
// sent (or, once the input has ended, none: as it was drained), never one
// before its own; on two and four frame threads the same as on one, in
// every try (the pictures are shown as later packets are decoded, by each
// thread as one decoder would, whichever thread finishes first).
TEST(VideoDecoder, EachPictureIsToldWithThePacketAsWhichItWasGivenOnAnyThreadCount) {
    sorv_test::MediaDir dir;
    const std::string clip = dir / "b.mkv";
    ASSERT_TRUE(sorv_test::ffmpeg("-f lavfi -i testsrc2=size=176x144:rate=25 -frames:v 40 -threads 1 "
                                  "-c:v libx264 -bf 3 -g 20 " + clip));
    sorv_test::LogCapture log;
    size_t pictures = 0;
    const std::map<int64_t, Told> one = told(clip, 1, pictures);
    ASSERT_EQ(pictures, 40u) << log.text();
    ASSERT_EQ(one.size(), 40u);
    for (const auto& [seq, t] : one) {
        if (t.ended) {
            EXPECT_EQ(t.given, DamageJudge::kDrained) << "packet " << seq << "'s picture, given as it was drained";
        } else {
            EXPECT_EQ(t.given, t.newest) << "packet " << seq << "'s picture, given as packet " << t.newest
                                         << " was taken on one thread";
            EXPECT_GE(t.given, seq) << "packet " << seq << "'s picture, given before its packet was taken";
        }
    }
    for (int threads : {2, 4}) {
        for (int attempt = 0; attempt < 8; ++attempt) {
            SCOPED_TRACE(std::to_string(threads) + " decoder threads, try " + std::to_string(attempt + 1));
            const std::map<int64_t, Told> many = told(clip, threads, pictures);
            EXPECT_EQ(pictures, 40u) << log.text();
            ASSERT_EQ(many.size(), one.size());
            for (const auto& [seq, t] : many) {
                EXPECT_EQ(t.given, one.at(seq).given)
                    << "packet " << seq << "'s picture is told given as another packet than on one thread";
                if (t.given != DamageJudge::kDrained) EXPECT_LE(t.given, t.newest) << "packet " << seq;
            }
        }
    }
}
