// Inputs that end early or arrive damaged, made by ffmpeg while
// the test runs, decoded by the decoder opening them and behind the demux
// routine: no picture the decoder reports damaged, or that may be decoded
// from one, is handed on; every picture handed on is the whole file's
// picture at its place, byte for byte; a file that ends early is said to be
// cut short with the pictures read, and one of which nothing whole can be
// read fails. Also the time stamps of pictures: every one rises, and one
// the stream does not give is given one from the frame rate.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <csignal>
#include <cstring>
#include <future>
#include <list>
#include <map>
#include <sstream>

#include "CutShort.h"
#include "decoded_pictures.h"
#include "log_capture.h"

using namespace sorv;
using sorv_test::decode;
using sorv_test::Decoded;
using sorv_test::expectPicturesOf;
using sorv_test::overwrite;
using sorv_test::Picture;
using sorv_test::probePackets;
using sorv_test::ProbedPacket;

namespace {

// A clip of ffmpeg's test pattern: 50 frames with B-frames, a key frame
// every 10, by `codec` into `name`.
std::string clip(const sorv_test::MediaDir& dir, const std::string& name, const std::string& codec) {
    const std::string path = dir / name;
    EXPECT_TRUE(sorv_test::ffmpeg("-f lavfi -i testsrc2=size=176x144:rate=25 -frames:v 50 -g 10 -bf 2 " + codec +
                                  " " + path))
        << name;
    return path;
}

const char kX264[] = "-c:v libx264 -preset ultrafast -bf 2";
const char kX265[] = "-c:v libx265 -x265-params log-level=error:bframes=2:keyint=10";

}  // namespace

// Files cut at a quarter, a half and three quarters: the pictures read go
// on, with a warning that says the file is cut short and how many pictures
// it gave (the demux routine says it of its packets); none is damaged.
TEST(CutInputs, AFileCutShortGivesItsWholePicturesAndSaysItIsCutShort) {
    sorv_test::MediaDir dir;
    const struct {
        const char* name;
        std::string codec;
    } clips[] = {
        {"h264.ts", kX264},
        {"hevc.ts", kX265},
        {"h264.mp4", std::string(kX264) + " -movflags +faststart"},
        {"h264.mkv", kX264},
        {"mpeg4.avi", "-c:v mpeg4"},
    };
    for (const auto& c : clips) {
        const std::string path = clip(dir, c.name, c.codec);
        const Decoded whole = decode(path, false);
        ASSERT_EQ(whole.status, ROUTINE_STATUS_EOS) << c.name;
        ASSERT_EQ(whole.pictures.size(), 50u) << c.name;
        const size_t size = sorv_test::readFile(path).size();
        for (int quarter = 1; quarter <= 3; ++quarter) {
            const std::string cut = dir / (std::to_string(quarter) + "-" + c.name);
            // Inside a transport packet: a stream cut where one ends cannot
            // be told from a whole one.
            sorv_test::writePrefix(path, cut, size * quarter / 4 / 188 * 188 + 94);
            for (bool behindDemux : {false, true}) {
                SCOPED_TRACE(std::string(c.name) + " cut at " + std::to_string(quarter) + "/4" +
                             (behindDemux ? " behind the demux routine" : ""));
                sorv_test::LogCapture log;
                const Decoded got = decode(cut, behindDemux);
                ASSERT_TRUE(got.loaded) << log.text();
                EXPECT_EQ(got.status, ROUTINE_STATUS_EOS) << log.text();
                EXPECT_GT(got.pictures.size(), 0u);
                EXPECT_LT(got.pictures.size(), 50u);
                EXPECT_EQ(expectPicturesOf(got.pictures, whole.pictures), got.pictures.size());
                const std::string said =
                    behindDemux ? "Demux routine: " + cut + " is cut short ("
                                : cut + " is cut short (" /* the reason */;
                EXPECT_TRUE(log.contains(said)) << log.text();
                if (!behindDemux) {
                    EXPECT_TRUE(log.contains("): " + std::to_string(got.pictures.size()) + " pictures were read from it"))
                        << log.text();
                }
            }
        }
    }
}

// An MP4 whose index was at its end, cut: nothing can be read, and the
// error says why. A transport stream cut inside its first picture gives no
// picture and fails, saying it is cut short.
TEST(CutInputs, AFileCutShortBeforeAnythingWholeFailsSayingSo) {
    sorv_test::MediaDir dir;
    const std::string mp4 = clip(dir, "end.mp4", kX264);
    const std::string cutMp4 = dir / "cut-end.mp4";
    sorv_test::writePrefix(mp4, cutMp4, sorv_test::readFile(mp4).size() / 2);
    const std::string ts = clip(dir, "first.ts", kX264);
    const std::string cutTs = dir / "cut-first.ts";
    sorv_test::writePrefix(ts, cutTs, 188 * 5 + 100);
    for (bool behindDemux : {false, true}) {
        SCOPED_TRACE(behindDemux ? "behind the demux routine" : "opened by the decoder");
        {
            sorv_test::LogCapture log;
            EXPECT_FALSE(decode(cutMp4, behindDemux).loaded);
            EXPECT_TRUE(log.contains("Cannot open " + cutMp4 + ": it is cut short: its mdat box ends at byte ")) << log.text();
            EXPECT_TRUE(log.contains("; its index (the moov box) is not in it")) << log.text();
        }
        {
            sorv_test::LogCapture log;
            const Decoded got = decode(cutTs, behindDemux);
            EXPECT_EQ(got.status, ROUTINE_STATUS_ERROR);
            EXPECT_TRUE(got.pictures.empty());
            // Said by the decoder, or by the demux routine, which has no
            // whole packet to give.
            EXPECT_TRUE(log.contains(cutTs + " is cut short (it ends inside a transport packet") ||
                        log.contains("Cannot demux " + cutTs + ": it is cut short (it ends inside a transport packet"))
                << log.text();
        }
    }
}

// The byte position of the first key frame's packet of `path` past
// `fraction` of its bytes; 0 when there is none.
size_t keyFrameAfter(const std::string& path, double fraction) {
    const size_t size = sorv_test::readFile(path).size();
    std::istringstream lines(sorv_test::commandOutput("ffprobe -v error -select_streams v:0 -show_entries "
                                                      "packet=pos,flags -of csv=p=0 " + path));
    std::string line;
    while (std::getline(lines, line)) {
        const size_t comma = line.find(',');
        if (comma == std::string::npos || line.find('K', comma) == std::string::npos) continue;
        const size_t pos = std::stoul(line.substr(0, comma));
        if (pos > size * fraction) return pos;
    }
    return 0;
}

// Transport packets lost in the middle of a stream (as over UDP), inside a
// key frame: the pictures the loss damages, and those decoded after them up
// to the next key frame, are dropped and counted; every picture handed on
// is whole.
TEST(CutInputs, PicturesDamagedByALossInTheMiddleAreDroppedUpToTheNextKeyFrame) {
    sorv_test::MediaDir dir;
    for (const auto& c : {std::make_pair("h264.ts", kX264), std::make_pair("hevc.ts", kX265)}) {
        const std::string path = clip(dir, c.first, c.second);
        const Decoded whole = decode(path, false);
        ASSERT_EQ(whole.pictures.size(), 50u);
        std::string bytes = sorv_test::readFile(path);
        const size_t key = keyFrameAfter(path, 0.35);
        ASSERT_GT(key, 0u);
        bytes.erase(key / 188 * 188 + 2 * 188, 3 * 188);
        const std::string lossy = dir / (std::string("lossy-") + c.first);
        FILE* f = std::fopen(lossy.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
        for (bool behindDemux : {false, true}) {
            SCOPED_TRACE(std::string(c.first) + (behindDemux ? " behind the demux routine" : ""));
            sorv_test::LogCapture log;
            const Decoded got = decode(lossy, behindDemux);
            EXPECT_EQ(got.status, ROUTINE_STATUS_EOS) << log.text();
            EXPECT_GE(got.pictures.size(), 30u);
            EXPECT_LT(got.pictures.size(), 49u);
            EXPECT_EQ(expectPicturesOf(got.pictures, whole.pictures), got.pictures.size());
            EXPECT_TRUE(log.contains("is damaged and dropped")) << log.text();
            EXPECT_TRUE(log.contains("damaged pictures of ")) << log.text();
            EXPECT_FALSE(log.contains("is cut short")) << log.text();
        }
    }
}

// MPEG-2 in a program stream and MPEG-4 in AVI with B-frames, whose last
// pictures come without a time stamp of their own, and a raw H.264 stream,
// which has none: every picture's time stamp rises, and one without is the
// one before plus a frame (the raw stream's are 0, 48000, ... in its 1/1200000
// time base at 25 frames a second).
TEST(CutInputs, EveryPictureTimeStampRisesAndOneWithoutGetsOneFromTheFrameRate) {
    sorv_test::MediaDir dir;
    const std::string clips[] = {clip(dir, "mpeg2.mpg", "-c:v mpeg2video"), clip(dir, "mpeg4.avi", "-c:v mpeg4"),
                                 clip(dir, "raw.h264", kX264)};
    for (const std::string& path : clips) {
        for (bool behindDemux : {false, true}) {
            SCOPED_TRACE(path + (behindDemux ? " behind the demux routine" : ""));
            const Decoded got = decode(path, behindDemux);
            EXPECT_EQ(got.status, ROUTINE_STATUS_EOS);
            ASSERT_EQ(got.pictures.size(), 50u);
            for (size_t i = 1; i < got.pictures.size(); ++i) {
                EXPECT_GT(got.pictures[i].pts, got.pictures[i - 1].pts) << "picture " << i;
            }
            if (path == clips[2]) {
                for (size_t i = 0; i < got.pictures.size(); ++i) {
                    EXPECT_EQ(got.pictures[i].pts, static_cast<int64_t>(i) * 48000) << "picture " << i;
                }
            }
        }
    }
}

// 100 bytes of a reference picture (a P-frame after which B-frames are
// decoded) overwritten, in four containers: the B-frames decoded after it,
// and from it, leave the decoder before it does and its damage is known;
// they are dropped with it, by one decoder thread or several, opened by the
// decoder and behind the demux routine. Every picture handed on is the
// whole file's picture of the same time stamp, byte for byte.
TEST(CutInputs, NoPictureDecodedFromADamagedReferenceIsHandedOnWhateverItsDisplayOrder) {
    sorv_test::MediaDir dir;
    for (const char* name : {"refs.mkv", "refs.flv", "refs.nut", "refs.ts"}) {
        const std::string path = dir / name;
        ASSERT_TRUE(sorv_test::ffmpeg("-f lavfi -i testsrc2=size=176x144:rate=25 -frames:v 50 -g 25 -c:v libx264 "
                                      "-preset ultrafast -bf 3 -b_strategy 0 " + path));
        std::map<int64_t, std::string> whole;
        for (const Picture& p : decode(path, false).pictures) whole[p.pts] = p.bytes;
        ASSERT_EQ(whole.size(), 50u) << name;
        // A P-frame past the middle of the first group, with B-frames after
        // it in decoding order that are shown before it.
        const std::vector<ProbedPacket> packets = probePackets(path);
        size_t p = 8;
        while (p + 1 < packets.size() && (packets[p].key || packets[p + 1].pts >= packets[p].pts)) ++p;
        ASSERT_LT(p + 3, packets.size()) << name;
        ASSERT_GT(packets[p].size, 300u) << name;
        std::vector<int64_t> shownBefore;  // decoded after the P-frame, shown before it
        for (size_t i = p + 1; i < packets.size() && packets[i].pts < packets[p].pts; ++i) {
            shownBefore.push_back(packets[i].pts);
        }
        ASSERT_FALSE(shownBefore.empty()) << name;
        const std::string damaged = dir / (std::string("damaged-") + name);
        sorv_test::writePrefix(path, damaged, sorv_test::readFile(path).size());
        overwrite(damaged, packets[p].pos + packets[p].size / 2 - 50, 100);
        for (bool behindDemux : {false, true}) {
            for (int threads : {1, 3}) {
                SCOPED_TRACE(std::string(name) + (behindDemux ? " behind the demux routine" : "") + ", " +
                             std::to_string(threads) + " decoder threads");
                sorv_test::LogCapture log;
                const Decoded got = decode(damaged, behindDemux, threads);
                EXPECT_EQ(got.status, ROUTINE_STATUS_EOS) << log.text();
                EXPECT_LT(got.pictures.size(), 50u);
                EXPECT_GE(got.pictures.size(), 25u);
                for (const Picture& picture : got.pictures) {
                    auto it = whole.find(picture.pts);
                    ASSERT_NE(it, whole.end()) << "time stamp " << picture.pts;
                    EXPECT_TRUE(it->second == picture.bytes)
                        << "the picture of time stamp " << picture.pts << " is not the whole file's";
                    EXPECT_NE(picture.pts, packets[p].pts);
                    for (int64_t before : shownBefore) EXPECT_NE(picture.pts, before) << "shown before the damage";
                }
                EXPECT_TRUE(log.contains("damaged pictures of ")) << log.text();
            }
        }
    }
}

// Two transport streams joined byte for byte (`cat a.ts b.ts`): the
// continuity counters jump at the join, and FFmpeg marks a packet it reads
// there (the last but one of the first file) as perhaps not whole. It is
// whole and handed on, but what is decoded after it may be decoded from what
// a gap lost, up to the next key frame, here the second file's first
// picture: the first file's last packet goes, and every other picture of
// both is handed on, each the picture of its own file.
TEST(CutInputs, TwoTransportStreamsJoinedGiveThePicturesOfBothButTheOneDecodedAfterTheMarkedPacket) {
    sorv_test::MediaDir dir;
    const std::string a = dir / "a.ts", b = dir / "b.ts";
    // (Files whose continuity counters do jump at the join: one in sixteen
    // pairs would go on by chance.)
    ASSERT_TRUE(sorv_test::ffmpeg("-f lavfi -i testsrc2=size=320x240:rate=25 -frames:v 25 -g 25 -c:v libx264 -bf 3 " +
                                  a));
    ASSERT_TRUE(sorv_test::ffmpeg("-f lavfi -i testsrc=size=320x240:rate=25 -frames:v 25 -g 25 -c:v libx264 -bf 3 " +
                                  b));
    const std::string joined = dir / "joined.ts";
    {
        const std::string bytes = sorv_test::readFile(a) + sorv_test::readFile(b);
        FILE* f = std::fopen(joined.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
    }
    std::vector<Picture> both = decode(a, false).pictures;
    for (Picture& p : decode(b, false).pictures) both.push_back(std::move(p));
    ASSERT_EQ(both.size(), 50u);
    for (bool behindDemux : {false, true}) {
        SCOPED_TRACE(behindDemux ? "behind the demux routine" : "opened by the decoder");
        sorv_test::LogCapture log;
        const Decoded got = decode(joined, behindDemux);
        EXPECT_EQ(got.status, ROUTINE_STATUS_EOS) << log.text();
        ASSERT_EQ(got.pictures.size(), 49u) << log.text();
        EXPECT_EQ(expectPicturesOf(got.pictures, both), 49u);
        for (size_t i = 0; i < 25; ++i) EXPECT_TRUE(got.pictures[24 + i].bytes == both[25 + i].bytes) << i;
    }
}

namespace {

// The byte at which the `type` box that starts nearest to `fraction` of the
// MP4 file `path` begins; 0 when it has none.
size_t boxNear(const std::string& path, const std::string& type, double fraction) {
    const std::string bytes = sorv_test::readFile(path);
    size_t best = 0;
    for (size_t at = bytes.find(type); at != std::string::npos; at = bytes.find(type, at + 1)) {
        const double target = bytes.size() * fraction;
        if (at >= 4 && (best == 0 || std::abs(double(at - 4) - target) < std::abs(double(best) - target))) best = at - 4;
    }
    return best;
}

}  // namespace

// Files still being written: a Matroska file or an AVI file whose size
// fields are not written yet, and a fragmented MP4 that does not end with
// its closing mfra box yet, are read to their present end; a cut inside one
// of their elements is said to be cut short, and one that ends where an
// element ends may not be whole and says so. A NUT file that does not end
// with its index is cut short, also where the cut falls inside its index
// (its reader fails there). Every picture handed on is the whole file's. An
// MP4 whose data box has no size and no index yet fails saying so.
TEST(CutInputs, AFileStillBeingWrittenIsReadToItsPresentEndAndSaysSo) {
    sorv_test::MediaDir dir;
    const std::string mkv = dir / "live.mkv", avi = dir / "live.avi", mp4 = dir / "whole.mp4",
                      fragmented = dir / "fragments.mp4", nut = dir / "whole.nut";
    // Written to a pipe, the muxers cannot go back to write the sizes.
    ASSERT_FALSE(sorv_test::commandOutput("ffmpeg -nostdin -v error -f lavfi -i testsrc2=size=176x144:rate=25 "
                                          "-frames:v 50 -g 10 " + std::string(kX264) + " -f matroska - > " + mkv +
                                          " && echo done").empty());
    ASSERT_FALSE(sorv_test::commandOutput("ffmpeg -nostdin -v error -f lavfi -i testsrc2=size=176x144:rate=25 "
                                          "-frames:v 50 -g 10 -c:v mpeg4 -f avi - > " + avi + " && echo done")
                     .empty());
    ASSERT_TRUE(sorv_test::ffmpeg("-f lavfi -i testsrc2=size=176x144:rate=25 -frames:v 50 " + std::string(kX264) +
                                  " " + mp4));
    ASSERT_TRUE(sorv_test::ffmpeg("-f lavfi -i testsrc2=size=176x144:rate=25 -frames:v 50 -g 10 " +
                                  std::string(kX264) + " -movflags frag_keyframe+empty_moov " + fragmented));
    ASSERT_TRUE(sorv_test::ffmpeg("-f lavfi -i testsrc2=size=176x144:rate=25 -frames:v 50 -g 10 " +
                                  std::string(kX264) + " " + nut));
    const size_t fragmentEnd = boxNear(fragmented, "moof", 0.6);
    ASSERT_GT(fragmentEnd, 0u);
    const size_t nutBytes = sorv_test::readFile(nut).size();
    const struct {
        std::string path;
        size_t bytes;  // 0: whole
        bool all;      // every picture is read
        std::string said;
    } cases[] = {
        {mkv, 0, true, mkv + " may not be whole (its Matroska segment has no size"},
        {mkv, sorv_test::readFile(mkv).size() * 3 / 5, false, " is cut short (its Cluster element ends at byte "},
        {avi, 0, true, avi + " may not be whole (its RIFF chunk has no size"},
        {avi, sorv_test::readFile(avi).size() * 3 / 5, false, " is cut short (its 00dc chunk ends at byte "},
        {fragmented, fragmentEnd, false, " may not be whole (its last fragment is not followed by the mfra box"},
        {fragmented, fragmentEnd + 300, false, " is cut short (its mdat box ends at byte "},
        {nut, nutBytes * 3 / 5, false, " is cut short (it does not end with its index, as a NUT file written whole"},
        {nut, nutBytes - 30, true, " is cut short (it does not end with its index, as a NUT file written whole"},
    };
    std::map<std::string, std::vector<Picture>> whole;
    for (const auto& c : cases) {
        if (whole.count(c.path) == 0) whole[c.path] = decode(c.path, false).pictures;
        ASSERT_EQ(whole[c.path].size(), 50u) << c.path;
        std::string path = c.path;
        if (c.bytes > 0) {
            path = c.path + ".part" + std::to_string(c.bytes);
            sorv_test::writePrefix(c.path, path, c.bytes);
        }
        for (bool behindDemux : {false, true}) {
            SCOPED_TRACE(path + (behindDemux ? " behind the demux routine" : ""));
            sorv_test::LogCapture log;
            const Decoded got = decode(path, behindDemux);
            EXPECT_EQ(got.status, ROUTINE_STATUS_EOS) << log.text();
            if (c.all) EXPECT_EQ(got.pictures.size(), 50u);
            else EXPECT_LT(got.pictures.size(), 50u);
            EXPECT_GT(got.pictures.size(), 10u);
            EXPECT_EQ(expectPicturesOf(got.pictures, whole[c.path]), got.pictures.size());
            EXPECT_TRUE(log.contains(c.said)) << log.text();
        }
    }
    // An MP4 being written: its data box's size is written last, its index
    // after it.
    std::string bytes = sorv_test::readFile(mp4);
    const size_t mdat = bytes.find("mdat");
    ASSERT_NE(mdat, std::string::npos);
    bytes.replace(mdat - 4, 4, std::string(4, '\0'));
    const std::string growing = dir / "growing.mp4";
    {
        FILE* f = std::fopen(growing.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fwrite(bytes.data(), 1, bytes.size() / 2, f);
        std::fclose(f);
    }
    sorv_test::LogCapture log;
    EXPECT_FALSE(decode(growing, false).loaded);
    EXPECT_TRUE(log.contains("Cannot open " + growing + ": it is cut short: its mdat box has no size yet (a file "
                             "still being written); its index (the moov box) is not in it"))
        << log.text();
}

// The bytes of a file cut short, through a named pipe: the pictures handed
// on are those of the same bytes read as a file, byte for byte, by url and
// behind the demux routine, on one decoder thread and four, and the cut is
// said in the same words (before, a pipe cut short inside a Matroska, AVI or
// MP4 element ended as if whole). A fragmented MP4 whose writer stopped
// where a fragment ends, and a NUT file cut short, likewise.
TEST(CutInputs, AFileCutShortThroughAPipeIsSaidToBeCutShortAsTheFileIs) {
    ::signal(SIGPIPE, SIG_IGN);
    sorv_test::MediaDir dir;
    const struct {
        const char* name;
        std::string codec;
        bool atAFragmentsEnd;  // cut where a fragment ends, not inside an element
    } clips[] = {
        {"h264.mkv", kX264, false},
        {"mpeg4.avi", "-c:v mpeg4", false},
        {"faststart.mp4", std::string(kX264) + " -movflags +faststart", false},
        {"fragments.mp4", std::string(kX264) + " -movflags frag_keyframe+empty_moov", true},
        {"h264.nut", kX264, false},
        {"h264.ts", kX264, false},
    };
    for (const auto& c : clips) {
        const std::string path = clip(dir, c.name, c.codec);
        const std::string bytes = sorv_test::readFile(path);
        const size_t at = c.atAFragmentsEnd ? boxNear(path, "moof", 0.5) : bytes.size() / 2 + 77;
        ASSERT_GT(at, 0u) << c.name;
        const std::string cut = dir / (std::string("cut-") + c.name);
        sorv_test::writePrefix(path, cut, at);
        std::string unsized;
        const std::string reason = cutShortReason(cut, &unsized);
        ASSERT_FALSE(reason.empty() && unsized.empty()) << c.name << ": the cut file is said to be whole";
        const Decoded fromFile = decode(cut, false);
        ASSERT_EQ(fromFile.status, ROUTINE_STATUS_EOS) << c.name;
        ASSERT_GT(fromFile.pictures.size(), 10u) << c.name;
        const std::string pipe = dir / (std::string(c.name) + ".fifo");
        ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
        for (bool behindDemux : {false, true}) {
            for (int threads : {1, 4}) {
                SCOPED_TRACE(std::string(c.name) + (behindDemux ? " behind the demux routine" : "") + ", " +
                             std::to_string(threads) + " decoder threads");
                sorv_test::LogCapture log;
                std::future<bool> writer = std::async(std::launch::async, [&] {
                    return sorv_test::writeIntoPipe(pipe, bytes.substr(0, at));
                });
                std::future<Decoded> reader =
                    std::async(std::launch::async, [&] { return decode(pipe, behindDemux, threads); });
                ASSERT_TRUE(sorv_test::finishesWithin(120, pipe, reader)) << "the read did not end within 120 s";
                ASSERT_TRUE(sorv_test::finishesWithin(10, pipe, writer)) << "the writer did not end";
                EXPECT_TRUE(writer.get()) << "the writer's bytes were not all taken";
                const Decoded got = reader.get();
                EXPECT_EQ(got.status, ROUTINE_STATUS_EOS) << log.text();
                ASSERT_EQ(got.pictures.size(), fromFile.pictures.size()) << log.text();
                for (size_t i = 0; i < got.pictures.size(); ++i) {
                    EXPECT_TRUE(got.pictures[i].bytes == fromFile.pictures[i].bytes) << "picture " << i;
                }
                EXPECT_TRUE(log.contains(reason.empty() ? pipe + " may not be whole (" + unsized + ")"
                                                        : pipe + " is cut short (" + reason + ")"))
                    << log.text();
            }
        }
    }
}

// An AVI and an HEVC Matroska file cut before their first picture, which
// cannot be opened: through a named pipe the failure says the pipe is cut
// short in the same words as the file of those bytes (before, a pipe gave
// only FFmpeg's "Invalid data found when processing input" or
// "Input/output error").
TEST(CutInputs, AFileCutBeforeItsFirstPictureIsSaidToBeCutShortThroughAPipeAsTheFileIs) {
    ::signal(SIGPIPE, SIG_IGN);
    sorv_test::MediaDir dir;
    const struct {
        const char* name;
        std::string codec;
    } clips[] = {{"mpeg4.avi", "-c:v mpeg4"}, {"hevc.mkv", kX265}};
    for (const auto& c : clips) {
        const std::string path = clip(dir, c.name, c.codec);
        const std::vector<ProbedPacket> packets = probePackets(path);
        ASSERT_FALSE(packets.empty()) << c.name;
        ASSERT_NE(packets[0].pos, SIZE_MAX) << c.name;
        // Half way to the first packet: inside the headers.
        const std::string bytes = sorv_test::readFile(path).substr(0, packets[0].pos / 2);
        const std::string cut = dir / (std::string("cut-") + c.name);
        sorv_test::writePrefix(path, cut, bytes.size());
        const std::string reason = cutShortReason(cut, nullptr);
        ASSERT_FALSE(reason.empty()) << c.name << ": the cut file is said to be whole";
        {
            sorv_test::LogCapture log;
            EXPECT_FALSE(decode(cut, false).loaded) << c.name;
            ASSERT_TRUE(log.contains("Cannot open " + cut + ": it is cut short: " + reason)) << log.text();
        }
        const std::string pipe = dir / (std::string(c.name) + ".fifo");
        ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
        for (bool behindDemux : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (behindDemux ? " behind the demux routine" : " by url"));
            sorv_test::LogCapture log;
            std::future<bool> writer =
                std::async(std::launch::async, [&] { return sorv_test::writeIntoPipe(pipe, bytes); });
            std::future<Decoded> reader =
                std::async(std::launch::async, [&] { return decode(pipe, behindDemux); });
            ASSERT_TRUE(sorv_test::finishesWithin(120, pipe, reader)) << "the read did not end within 120 s";
            ASSERT_TRUE(sorv_test::finishesWithin(10, pipe, writer)) << "the writer did not end";
            EXPECT_FALSE(reader.get().loaded);
            EXPECT_TRUE(log.contains("Cannot open " + pipe + ": it is cut short: " + reason)) << log.text();
        }
    }
}

// MJPEG has no reference pictures, and its decoder conceals damage without
// a word unless asked to check its data: six of twenty pictures with 100
// bytes overwritten each are dropped for what it then says of them (named
// in warnings), and the others handed on are the whole file's.
TEST(CutInputs, DamagedMjpegPicturesAreFoundAndDropped) {
    sorv_test::MediaDir dir;
    const std::string path = dir / "mjpeg.avi";
    ASSERT_TRUE(sorv_test::ffmpeg("-f lavfi -i testsrc2=size=176x144:rate=25 -frames:v 20 -c:v mjpeg " + path));
    std::map<int64_t, std::string> whole;
    for (const Picture& p : decode(path, false).pictures) whole[p.pts] = p.bytes;
    ASSERT_EQ(whole.size(), 20u);
    const std::string damaged = dir / "damaged.avi";
    sorv_test::writePrefix(path, damaged, sorv_test::readFile(path).size());
    const std::vector<ProbedPacket> packets = probePackets(path);
    ASSERT_EQ(packets.size(), 20u);
    for (size_t k = 2; k < packets.size(); k += 3) overwrite(damaged, packets[k].pos + packets[k].size / 2, 100);
    for (bool behindDemux : {false, true}) {
        SCOPED_TRACE(behindDemux ? "behind the demux routine" : "opened by the decoder");
        sorv_test::LogCapture log;
        const Decoded got = decode(damaged, behindDemux);
        EXPECT_EQ(got.status, ROUTINE_STATUS_EOS) << log.text();
        EXPECT_EQ(got.pictures.size(), 14u) << log.text();
        for (const Picture& picture : got.pictures) {
            auto it = whole.find(picture.pts);
            ASSERT_NE(it, whole.end()) << "time stamp " << picture.pts;
            EXPECT_TRUE(it->second == picture.bytes) << "the picture of time stamp " << picture.pts
                                                     << " is not the whole file's";
        }
        EXPECT_TRUE(log.contains("is damaged and dropped")) << log.text();
    }
}
