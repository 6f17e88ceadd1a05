// Inputs that end early or arrive damaged, made by ffmpeg while
// the test runs, decoded by the decoder opening them and behind the demux
// routine: no picture the decoder reports damaged, or that may be decoded
// from one, is handed on; every picture handed on is the whole file's
// picture at its place, byte for byte; a file that ends early is said to be
// cut short with the pictures read, and one of which nothing whole can be
// read fails. Also the time stamps of pictures: every one rises, and one
// the stream does not give is given one from the frame rate.
#include <gtest/gtest.h>

#include <cstring>
#include <list>
#include <sstream>

#include "DecodeRoutines.h"
#include "DemuxRoutine.h"
#include "ProgramParam.h"
#include "YuvPlanes.h"
#include "fixtures.h"
#include "log_capture.h"
#include "made_media.h"
#include "routine_fakes.h"

using namespace sorv;

namespace {

// A demux stage that hands its packets on as the real one does: the bytes
// of the routine's own packet, released when the last holder lets go (so
// that the decoder finds the packet's stream and properties), with its time
// stamp.
class PacketStage : public DemuxExecuteParam {
public:
    void onFinish() override {
        if (m_mapOutputs.count("eos") != 0) {
            ended = true;
        } else {
            int64_t pts = -1;
            for (auto& kv : m_mapOutputs) {
                if (kv.first == "pts") {
                    std::memcpy(&pts, kv.second->m_buf, 8);
                    delete[] static_cast<uint8_t*>(kv.second->m_buf);
                    continue;
                }
                int len = 0;
                void* bytes = m_fnRetrieve(kv.second->m_buf, len);
                packets.push_back({makeReleaseBuffer(bytes, len, m_fnRelease, kv.second->m_buf), pts});
            }
        }
        m_mapOutputs.clear();
    }
    struct Sent {
        ExecuteBuffer::Ptr packet;
        int64_t pts;
    };
    std::list<Sent> packets;
    bool ended = false;
};

// A decode stage reading those packets and their time stamps in order.
class PacketReader : public sorv_test::DecParam {
public:
    ExecuteBuffer::Ptr readInputBuffer(std::string& key, bool& eos) override {
        if (key.find("packet") == std::string::npos) return nullptr;
        if (from.empty()) {
            eos = true;
            return nullptr;
        }
        PacketStage::Sent sent = from.front();
        from.pop_front();
        if (sent.pts >= 0) stamps.push_back(sent.pts);
        return sent.packet;
    }
    long retrievePts() override {
        if (stamps.empty()) return -1;
        const long pts = stamps.front();
        stamps.pop_front();
        return pts;
    }
    std::list<PacketStage::Sent> from;
    std::list<long> stamps;
};

struct Picture {
    int64_t pts;
    std::string bytes;  // YUV420P, compact
};

struct Decoded {
    bool loaded = false;
    int status = ROUTINE_STATUS_OK;
    std::vector<Picture> pictures;
};

std::vector<Picture> pictures(const std::vector<sorv_test::Finished>& finished) {
    std::vector<Picture> out;
    for (const sorv_test::Finished& f : finished) {
        if (sorv_test::hasEos(f.outputs)) continue;
        for (const auto& kv : f.outputs) {
            if (kv.first.rfind("dec_output_", 0) != 0) continue;
            YuvPlanes yuv;
            if (!yuvPlanes(*kv.second, yuv)) continue;
            Picture p;
            std::memcpy(&p.pts, f.outputs.at("pts")->m_buf, 8);
            p.bytes.resize(static_cast<size_t>(yuv.compactBytes));
            copyYuvCompact(yuv, reinterpret_cast<uint8_t*>(&p.bytes[0]));
            out.push_back(std::move(p));
        }
    }
    return out;
}

int decodeToTheEnd(Routine& dec, std::shared_ptr<ProgramParam> program, DecExecuteParam& ep) {
    int status = ROUTINE_STATUS_OK;
    for (int i = 0; i < 10000 && status == ROUTINE_STATUS_OK; ++i) status = dec.executeProgram(program, &ep);
    return status;
}

// Every picture of `url`, by the decoder opening it or behind the demux
// routine.
Decoded decode(const std::string& url, bool behindDemux) {
    Decoded d;
    DeviceParam dp;
    std::vector<DecOutput> outs{DecOutput(0, 0, YUV420P)};
    auto dec = Routine::getRoutine(ROUTINE_TYPE_CPU_DECODE, dp);
    if (!behindDemux) {
        auto program = std::make_shared<PDecProgramParam>(outs, url, 0);
        if (!(d.loaded = dec->loadProgram(program))) return d;
        sorv_test::DecParam ep;
        d.status = decodeToTheEnd(*dec, program, ep);
        d.pictures = pictures(ep.finished);
        return d;
    }
    auto demux = Routine::getRoutine(ROUTINE_TYPE_CPU_DEMUX, dp);
    auto demuxProgram = std::make_shared<DemuxProgramParam>(url);
    if (!(d.loaded = demux->loadProgram(demuxProgram))) return d;
    PacketStage stage;
    int demuxed = ROUTINE_STATUS_OK;
    for (int i = 0; i < 10000 && demuxed == ROUTINE_STATUS_OK; ++i) demuxed = demux->executeProgram(demuxProgram, &stage);
    PacketReader ep;
    ep.from = std::move(stage.packets);
    d.status = decodeToTheEnd(*dec, std::make_shared<PDecProgramParam>(outs, "packet", 0), ep);
    if (demuxed == ROUTINE_STATUS_ERROR) d.status = ROUTINE_STATUS_ERROR;
    d.pictures = pictures(ep.finished);
    return d;
}

// Whether every picture of `part` is a picture of `whole`, in its order:
// the count of those that are.
size_t expectPicturesOf(const std::vector<Picture>& part, const std::vector<Picture>& whole) {
    size_t at = 0;
    for (size_t i = 0; i < part.size(); ++i) {
        while (at < whole.size() && whole[at].bytes != part[i].bytes) ++at;
        EXPECT_LT(at, whole.size()) << "picture " << i << " (time stamp " << part[i].pts
                                    << ") is no picture of the whole file, or comes out of order";
        if (at == whole.size()) return i;
        ++at;
    }
    return part.size();
}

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
            EXPECT_TRUE(log.contains(cutTs + " is cut short (it ends inside a transport packet")) << log.text();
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
