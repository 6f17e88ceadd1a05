// Damaged clips of every codec the routines decode that ffmpeg can make,
// decoded on one thread and on four, by the decoder opening the file and
// behind the demux routine, each codec in a process of its own (FFmpeg ends
// the process with an assertion where a decoder on frame threads is asked
// to fail a damaged packet and does so after it has set its picture): no
// damage ends the process, every decode ends its stream, and what is handed
// on is judged against the routine's decode of the intact clip: every
// picture shown before the first damaged packet's is handed on; and where
// the decoder sees the damage of these copies, no picture that is not one
// of the intact clip's, and the same pictures on one thread as on four, by
// url as behind the demux routine. One test per codec.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "decoded_pictures.h"
#include "log_capture.h"

using namespace sorv;

namespace {

struct Codec {
    const char* file;  // its container, by the extension
    const char* args;  // ffmpeg's options that make it
    // Its decoder sees the damage of these copies (it says so, or flags the
    // picture): no picture decoded from a damaged one is handed on.
    bool seesDamage;
};

// A clip of 30 pictures with a key frame every 10 (where the codec has
// any), B-frames where it has them.
const Codec kCodecs[] = {
    {"h264.mkv", "-c:v libx264 -bf 2 -g 10", true},
    {"h264.ts", "-c:v libx264 -preset ultrafast -g 10", true},
    {"hevc.mkv", "-c:v libx265 -x265-params log-level=error:bframes=2:keyint=10", false},
    {"mpeg4.avi", "-c:v mpeg4 -bf 2 -g 10", true},
    {"mpeg4.mkv", "-c:v mpeg4 -g 10", true},
    {"xvid.avi", "-c:v libxvid -bf 2 -g 10", false},
    {"mpeg2.ts", "-c:v mpeg2video -bf 2 -g 10", true},
    {"mpeg1.mpg", "-c:v mpeg1video -bf 2 -g 10", true},
    {"h263.3gp", "-c:v h263 -g 10", true},
    {"h263p.mkv", "-c:v h263p -g 10", true},
    {"flv1.flv", "-c:v flv -g 10", true},
    {"msmpeg4v2.avi", "-c:v msmpeg4v2 -g 10", true},
    {"msmpeg4v3.avi", "-c:v msmpeg4 -g 10", true},
    {"wmv1.asf", "-c:v wmv1 -g 10", false},
    {"wmv2.asf", "-c:v wmv2 -g 10", true},
    {"rv20.rm", "-c:v rv20 -g 10", true},
    {"h261.avi", "-c:v h261 -g 10", false},
    {"mjpeg.avi", "-c:v mjpeg", false},
    {"ffv1.mkv", "-c:v ffv1 -level 3 -slices 4 -slicecrc 1 -g 10", true},
    {"vp8.webm", "-c:v libvpx -g 10 -b:v 300k", false},
    {"vp9.webm", "-c:v libvpx-vp9 -g 10 -b:v 300k -deadline realtime -cpu-used 8", false},
    {"av1.mkv", "-c:v libaom-av1 -g 10 -b:v 300k -cpu-used 8", false},
    {"theora.ogg", "-c:v libtheora -g 10", false},
    {"huffyuv.avi", "-c:v huffyuv", false},
    {"ffvhuff.avi", "-c:v ffvhuff", false},
    {"utvideo.avi", "-c:v utvideo", false},
    {"magicyuv.avi", "-c:v magicyuv", false},
    {"prores.mov", "-c:v prores", false},
    {"png.mov", "-c:v png", false},
    {"tiff.mov", "-c:v tiff", false},
    {"jpeg2000.mkv", "-c:v jpeg2000", false},
    {"jpegls.mkv", "-c:v jpegls", false},
    {"vc2.mkv", "-c:v vc2", false},
    {"snow.nut", "-c:v snow -g 10", false},
    {"cinepak.avi", "-c:v cinepak", false},
    {"svq1.mov", "-c:v svq1 -g 10", false},
    {"qtrle.mov", "-c:v qtrle -g 10", false},
    {"zlib.avi", "-c:v zlib", false},
    {"asv2.avi", "-c:v asv2", false},
    {"dv.dv", "-c:v dvvideo -s 720x576 -pix_fmt yuv420p", false},
    {"gif.gif", "-c:v gif", false},
    {"apng.apng", "-c:v apng -plays 0", false},
};

// Named by its file in test failures.
void PrintTo(const Codec& codec, std::ostream* os) { *os << codec.file; }

// A copy of a clip and the first of its packets (decoding order) that is
// damaged, or SIZE_MAX when that is not known (bytes cleared in its middle,
// where container data may lie).
struct Copy {
    std::string path;
    size_t firstDamaged;
};

// Copies of `path` with three of its pictures damaged (60 bytes
// overwritten in each) and with a run of 400 bytes cleared in its middle.
std::vector<Copy> damagedCopies(const std::string& path) {
    std::vector<sorv_test::ProbedPacket> packets;
    for (const sorv_test::ProbedPacket& p : sorv_test::probePackets(path)) {
        if (p.pos != SIZE_MAX) packets.push_back(p);
    }
    std::vector<Copy> copies;
    const std::string bytes = sorv_test::readFile(path);
    if (packets.size() < 3 || bytes.empty()) return copies;
    const std::string overwritten = path + ".overwritten", cleared = path + ".cleared";
    sorv_test::writePrefix(path, overwritten, bytes.size());
    const size_t damaged[] = {packets.size() / 3, packets.size() / 2, packets.size() * 2 / 3};
    for (size_t n : damaged) {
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
    copies.push_back({overwritten, damaged[0]});
    copies.push_back({cleared, SIZE_MAX});
    return copies;
}

// The ways every copy is decoded.
struct Way {
    bool behindDemux;
    int threads;
};
const Way kWays[] = {{false, 1}, {false, 4}, {true, 1}, {true, 4}};

std::string wayName(const Way& w) {
    return std::string(w.behindDemux ? "behind the demux routine" : "by url") + ", " + std::to_string(w.threads) +
           " threads";
}

// Decodes `intact` on one thread, then every copy every way, and writes to
// `report` a line for each: whether it ended its stream, then the MD5 of
// every picture handed on. Exits 0.
[[noreturn]] void decodeAll(const std::string& intact, const std::vector<Copy>& copies, const std::string& report) {
    sorv_test::LogCapture quiet;  // FFmpeg's complaints about the damage
    std::ofstream out(report);
    auto line = [&out](const sorv_test::Decoded& got) {
        out << (got.loaded && got.status == ROUTINE_STATUS_OK ? "unended" : "ended");
        for (const sorv_test::Picture& p : got.pictures) out << ' ' << sorv_test::md5Of(p.bytes);
        out << '\n' << std::flush;
    };
    line(sorv_test::decode(intact, false, 1));
    for (const Copy& copy : copies) {
        for (const Way& w : kWays) line(sorv_test::decode(copy.path, w.behindDemux, w.threads));
    }
    out.close();
    std::_Exit(0);
}

std::vector<std::string> words(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> w;
    for (std::string s; in >> s;) w.push_back(s);
    return w;
}

class DamagedCodecs : public testing::TestWithParam<Codec> {};

TEST_P(DamagedCodecs, AreJudgedAliveOnEveryThreadCount) {
    const Codec& codec = GetParam();
    sorv_test::MediaDir dir;
    const std::string path = dir / codec.file;
    // One encoder thread: the clip (and so where its damage falls) is then
    // the same on every machine, whatever its processors.
    ASSERT_TRUE(sorv_test::ffmpeg("-f lavfi -i testsrc2=size=176x144:rate=25 -frames:v 30 -threads 1 " +
                                  std::string(codec.args) + " " + path));
    const std::vector<Copy> copies = damagedCopies(path);
    ASSERT_EQ(copies.size(), 2u);
    const std::string report = dir / "report.txt";
    EXPECT_EXIT(decodeAll(path, copies, report), testing::ExitedWithCode(0), "")
        << "a damaged copy ended the process";
    std::ifstream in(report);
    std::vector<std::vector<std::string>> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(words(line));
    ASSERT_EQ(lines.size(), 1 + copies.size() * std::size(kWays)) << "the decodes did not all report";
    const std::vector<std::string> whole(lines[0].begin() + 1, lines[0].end());
    ASSERT_GE(whole.size(), 28u) << "the intact clip decodes to " << whole.size() << " pictures";
    const std::set<std::string> intact(whole.begin(), whole.end());
    const std::vector<sorv_test::ProbedPacket> packets = sorv_test::probePackets(path);
    for (size_t c = 0; c < copies.size(); ++c) {
        const Copy& copy = copies[c];
        std::vector<std::string> first;
        for (size_t k = 0; k < std::size(kWays); ++k) {
            const std::vector<std::string>& line = lines[1 + c * std::size(kWays) + k];
            SCOPED_TRACE(copy.path + ", " + wayName(kWays[k]));
            ASSERT_FALSE(line.empty());
            EXPECT_EQ(line[0], "ended") << "the decode did not end its stream";
            const std::vector<std::string> pictures(line.begin() + 1, line.end());
            size_t wrong = 0;
            for (const std::string& md5 : pictures) wrong += intact.count(md5) == 0;
            if (codec.seesDamage) {
                EXPECT_EQ(wrong, 0u) << "pictures handed on that are none of the intact clip's (decoded from a "
                                        "damaged one) of "
                                     << pictures.size();
            }
            // The pictures shown before the first damaged packet's, which
            // every packet decoded before it gives (the intact decode's
            // first pictures, up to that packet's place), are all there.
            if (copy.firstDamaged != SIZE_MAX) {
                size_t before = 0;
                for (size_t i = 0; i < copy.firstDamaged && i < packets.size(); ++i) {
                    bool shownBefore = packets[i].pts != INT64_MIN;
                    for (size_t j = copy.firstDamaged; j < packets.size() && shownBefore; ++j)
                        shownBefore = packets[i].pts < packets[j].pts;
                    before += shownBefore;
                }
                for (size_t i = 0; i < before && i < whole.size(); ++i) {
                    EXPECT_NE(std::find(pictures.begin(), pictures.end(), whole[i]), pictures.end())
                        << "picture " << i << " of the intact clip, decoded before the damage, is not handed on";
                }
            }
            // What a decoder does not see it decodes as it can, which on
            // frame threads may differ from one (VP8's), and libdav1d's
            // reports name no picture: the same pictures on every thread
            // count where the decoder sees the damage.
            if (k == 0) first = pictures;
            if (codec.seesDamage) {
                EXPECT_EQ(pictures, first) << "other pictures than by url on one thread (" << first.size()
                                           << " there, " << pictures.size() << " here)";
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(EveryCodec, DamagedCodecs, testing::ValuesIn(kCodecs),
                         [](const testing::TestParamInfo<Codec>& info) {
                             std::string name = info.param.file;
                             for (char& ch : name) {
                                 if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             }
                             return name;
                         });

}  // namespace
