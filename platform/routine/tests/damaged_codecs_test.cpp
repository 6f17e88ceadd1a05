// Damaged clips of every codec the routines decode that ffmpeg can make,
// decoded on one thread and on four, by the decoder opening the file and
// behind the demux routine, each codec in a process of its own: no damage
// ends the process (FFmpeg ends it with an assertion where a decoder on
// frame threads is asked to fail a damaged packet and does so after it has
// set its picture), and every decode ends its stream.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "decoded_pictures.h"
#include "log_capture.h"

using namespace sorv;

namespace {

struct Codec {
    const char* file;  // its container, by the extension
    const char* args;  // ffmpeg's options that make it
};

// A clip of 30 pictures with a key frame every 10 (where the codec has
// any), B-frames where it has them.
const Codec kCodecs[] = {
    {"h264.mkv", "-c:v libx264 -bf 2 -g 10"},
    {"h264.ts", "-c:v libx264 -preset ultrafast -g 10"},
    {"hevc.mkv", "-c:v libx265 -x265-params log-level=error:bframes=2:keyint=10"},
    {"mpeg4.avi", "-c:v mpeg4 -bf 2 -g 10"},
    {"mpeg4.mkv", "-c:v mpeg4 -g 10"},
    {"xvid.avi", "-c:v libxvid -bf 2 -g 10"},
    {"mpeg2.ts", "-c:v mpeg2video -bf 2 -g 10"},
    {"mpeg1.mpg", "-c:v mpeg1video -bf 2 -g 10"},
    {"h263.3gp", "-c:v h263 -g 10"},
    {"h263p.mkv", "-c:v h263p -g 10"},
    {"flv1.flv", "-c:v flv -g 10"},
    {"msmpeg4v2.avi", "-c:v msmpeg4v2 -g 10"},
    {"msmpeg4v3.avi", "-c:v msmpeg4 -g 10"},
    {"wmv1.asf", "-c:v wmv1 -g 10"},
    {"wmv2.asf", "-c:v wmv2 -g 10"},
    {"rv20.rm", "-c:v rv20 -g 10"},
    {"h261.avi", "-c:v h261 -g 10"},
    {"mjpeg.avi", "-c:v mjpeg"},
    {"ffv1.mkv", "-c:v ffv1 -level 3 -slices 4 -slicecrc 1 -g 10"},
    {"vp8.webm", "-c:v libvpx -g 10 -b:v 300k"},
    {"vp9.webm", "-c:v libvpx-vp9 -g 10 -b:v 300k -deadline realtime -cpu-used 8"},
    {"av1.mkv", "-c:v libaom-av1 -g 10 -b:v 300k -cpu-used 8"},
    {"theora.ogg", "-c:v libtheora -g 10"},
    {"huffyuv.avi", "-c:v huffyuv"},
    {"ffvhuff.avi", "-c:v ffvhuff"},
    {"utvideo.avi", "-c:v utvideo"},
    {"magicyuv.avi", "-c:v magicyuv"},
    {"prores.mov", "-c:v prores"},
    {"png.mov", "-c:v png"},
    {"tiff.mov", "-c:v tiff"},
    {"jpeg2000.mkv", "-c:v jpeg2000"},
    {"jpegls.mkv", "-c:v jpegls"},
    {"vc2.mkv", "-c:v vc2"},
    {"snow.nut", "-c:v snow -g 10"},
    {"cinepak.avi", "-c:v cinepak"},
    {"svq1.mov", "-c:v svq1 -g 10"},
    {"qtrle.mov", "-c:v qtrle -g 10"},
    {"zlib.avi", "-c:v zlib"},
    {"asv2.avi", "-c:v asv2"},
    {"dv.dv", "-c:v dvvideo -s 720x576 -pix_fmt yuv420p"},
    {"gif.gif", "-c:v gif"},
    {"apng.apng", "-c:v apng -plays 0"},
};

// Copies of `path` with three of its pictures damaged (60 bytes
// overwritten in each) and with a run of 400 bytes cleared in its middle.
std::vector<std::string> damagedCopies(const std::string& path) {
    std::vector<sorv_test::ProbedPacket> packets;
    for (const sorv_test::ProbedPacket& p : sorv_test::probePackets(path)) {
        if (p.pos != SIZE_MAX) packets.push_back(p);
    }
    std::vector<std::string> copies;
    const std::string bytes = sorv_test::readFile(path);
    if (packets.size() < 3 || bytes.empty()) return copies;
    const std::string overwritten = path + ".overwritten", cleared = path + ".cleared";
    sorv_test::writePrefix(path, overwritten, bytes.size());
    for (size_t n : {packets.size() / 3, packets.size() / 2, packets.size() * 2 / 3}) {
        const sorv_test::ProbedPacket& p = packets[n];
        sorv_test::overwrite(overwritten, p.pos + p.size / 2 - std::min<size_t>(p.size / 2, 30), 60);
    }
    std::string middle = bytes;
    for (size_t i = 0; i < 400 && bytes.size() / 2 + i < middle.size(); ++i) middle[bytes.size() / 2 + i] = 0;
    FILE* f = std::fopen(cleared.c_str(), "wb");
    if (f != nullptr) {
        std::fwrite(middle.data(), 1, middle.size(), f);
        std::fclose(f);
    }
    copies.push_back(overwritten);
    copies.push_back(cleared);
    return copies;
}

// Decodes every copy every way; exits 0 when each decode ended its stream
// (whole, in an error, or failing to open), 1 when one did not.
[[noreturn]] void decodeAll(const std::vector<std::string>& copies) {
    sorv_test::LogCapture quiet;  // FFmpeg's complaints about the damage
    int unended = 0;
    for (const std::string& copy : copies) {
        for (bool behindDemux : {false, true}) {
            for (int threads : {1, 4}) {
                const sorv_test::Decoded got = sorv_test::decode(copy, behindDemux, threads);
                if (got.loaded && got.status == ROUTINE_STATUS_OK) {
                    std::fprintf(stderr, "%s (%s, %d threads) did not end its stream\n", copy.c_str(),
                                 behindDemux ? "behind the demux routine" : "by url", threads);
                    ++unended;
                }
            }
        }
    }
    std::fflush(stderr);
    std::_Exit(unended == 0 ? 0 : 1);
}

}  // namespace

TEST(DamagedCodecs, NoDamageOfAnyCodecEndsTheProcess) {
    sorv_test::MediaDir dir;
    for (const Codec& codec : kCodecs) {
        const std::string path = dir / codec.file;
        ASSERT_TRUE(sorv_test::ffmpeg("-f lavfi -i testsrc2=size=176x144:rate=25 -frames:v 30 " +
                                      std::string(codec.args) + " " + path))
            << codec.file;
        const std::vector<std::string> copies = damagedCopies(path);
        ASSERT_EQ(copies.size(), 2u) << codec.file;
        EXPECT_EXIT(decodeAll(copies), testing::ExitedWithCode(0), "") << codec.file;
    }
}
