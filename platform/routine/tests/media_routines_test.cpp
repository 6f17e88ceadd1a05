// Demux and decode routines on the generated H.264 clips (176x144, 48
// frames, without and with B-frames, and a damaged copy) and on inputs a
// user gets wrong, through execute parameters that behave like the stages.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <numeric>

#include "DecodeRoutines.h"
#include "DemuxRoutine.h"
#include "DeviceSupport.h"
#include "Picture.h"
#include "ProgramParam.h"
#include "VppRoutines.h"
#include "YuvPlanes.h"
#include "fixtures.h"
#include "log_capture.h"
#include "reference_decode.h"
#include "routine_fakes.h"

using namespace sorv;
using sorv_test::Finished;

namespace {

constexpr int kClipFrames = 48;

std::vector<Finished> demuxAll(int passes, int maxExecutions = 1000, const std::string& clip = "clip_small.mp4") {
    DeviceParam dp;
    auto demux = Routine::getRoutine(ROUTINE_TYPE_CPU_DEMUX, dp);
    if (passes > 1) demux->setConfig({{"LOOP", std::to_string(passes)}});
    auto program = std::make_shared<DemuxProgramParam>(sorv_test::fixture(clip));
    EXPECT_TRUE(demux->loadProgram(program));
    sorv_test::DemuxParam ep;
    int status = ROUTINE_STATUS_OK;
    for (int i = 0; i < maxExecutions && status == ROUTINE_STATUS_OK; ++i) status = demux->executeProgram(program, &ep);
    EXPECT_EQ(status, ROUTINE_STATUS_EOS);
    return ep.finished;
}

// Every decoded frame: frame number -> its outputs.
std::vector<Finished> decodeAll(Routine& routine, std::shared_ptr<ProgramParam> program, DecExecuteParam& ep,
                                std::vector<Finished>& finished) {
    int status = ROUTINE_STATUS_OK;
    for (int i = 0; i < 1000 && status == ROUTINE_STATUS_OK; ++i) status = routine.executeProgram(program, &ep);
    EXPECT_EQ(status, ROUTINE_STATUS_EOS);
    return finished;
}

// The demuxed packets of `clip` as the decode stage would hand them over.
void feedPackets(const std::string& clip, sorv_test::DecParam& ep) {
    for (const Finished& f : demuxAll(1, 1000, clip)) {
        if (!f.packet.empty()) ep.packets.push_back(makeOwnedCopy(f.packet.data(), static_cast<int>(f.packet.size())));
    }
}

// Frames finished before the end of the stream, checked to be numbered 0, 1,
// 2, ... without a gap, followed by one "eos" under the next number.
size_t checkNumbering(const std::vector<Finished>& finished) {
    EXPECT_FALSE(finished.empty());
    if (finished.empty()) return 0;
    for (size_t i = 0; i < finished.size(); ++i) {
        EXPECT_EQ(finished[i].frame, static_cast<int>(i));
        EXPECT_EQ(sorv_test::hasEos(finished[i].outputs), i + 1 == finished.size()) << "frame " << i;
    }
    return finished.size() - 1;
}

uint64_t checksum(const ExecuteBuffer& b) {
    const auto* p = static_cast<const uint8_t*>(b.m_buf);
    uint64_t h = 1469598103934665603ull;
    for (int i = 0; i < b.m_len; ++i) h = (h ^ p[i]) * 1099511628211ull;
    return h;
}

// Every picture FFmpeg itself decodes from `path`, laid out compactly
// (YUV420P rows of the picture, pitch = width).
std::vector<std::vector<uint8_t>> referencePictures(const std::string& path) {
    std::vector<std::vector<uint8_t>> pictures;
    EXPECT_TRUE(sorv_test::referenceDecode(path, [&](const AVFrame& frame) {
        std::vector<uint8_t> bytes;
        for (int i = 0; i < 3; ++i) {
            const int w = i == 0 ? frame.width : frame.width / 2;
            const int h = i == 0 ? frame.height : frame.height / 2;
            for (int r = 0; r < h; ++r) {
                const uint8_t* row = frame.data[i] + static_cast<long>(r) * frame.linesize[i];
                bytes.insert(bytes.end(), row, row + w);
            }
        }
        pictures.push_back(std::move(bytes));
    }));
    return pictures;
}

}  // namespace

TEST(DemuxRoutine, HandsOutEveryPacketAsAnnexBWithRisingPtsThenEos) {
    std::vector<Finished> frames = demuxAll(1);
    ASSERT_EQ(frames.size(), static_cast<size_t>(kClipFrames + 1));
    for (int i = 0; i < kClipFrames; ++i) {
        const Finished& f = frames[static_cast<size_t>(i)];
        EXPECT_EQ(f.frame, i);
        ASSERT_GT(f.packet.size(), 4u);
        if (i > 0) EXPECT_GT(f.pts, frames[static_cast<size_t>(i - 1)].pts);
    }
    // The first packet carries its parameter sets in-band (start code).
    const auto& first = frames[0].packet;
    EXPECT_TRUE((first[0] == 0 && first[1] == 0 && first[2] == 1) ||
                (first[0] == 0 && first[1] == 0 && first[2] == 0 && first[3] == 1));
    EXPECT_TRUE(sorv_test::hasEos(frames.back().outputs));
    EXPECT_EQ(frames.back().frame, kClipFrames);
}

TEST(DemuxRoutine, LoopPlaysTheStreamAgainWithTimeStampsGoingOn) {
    std::vector<Finished> frames = demuxAll(2);
    ASSERT_EQ(frames.size(), static_cast<size_t>(2 * kClipFrames + 1));
    for (size_t i = 1; i < 2 * kClipFrames; ++i) EXPECT_GT(frames[i].pts, frames[i - 1].pts) << i;
}

TEST(DemuxRoutine, RefusesWhatItCannotOpenOrUse) {
    sorv_test::LogCapture log;
    DeviceParam dp;
    auto demux = Routine::getRoutine(ROUTINE_TYPE_CPU_DEMUX, dp);
    auto missing = std::make_shared<DemuxProgramParam>("/nonexistent/clip.mp4");
    EXPECT_FALSE(demux->loadProgram(missing));
    EXPECT_TRUE(log.contains("Cannot open /nonexistent/clip.mp4"));
    sorv_test::DemuxParam ep;
    EXPECT_EQ(demux->executeProgram(missing, &ep), ROUTINE_STATUS_ERROR);
    EXPECT_TRUE(ep.finished.empty());
    // Wrong program kind and wrong execute parameter kind.
    EXPECT_FALSE(demux->loadProgram(std::make_shared<ProgramParam>()));
    auto good = std::make_shared<DemuxProgramParam>(sorv_test::fixture("clip_small.mp4"));
    ExecuteParam plain;
    EXPECT_EQ(demux->executeProgram(good, &plain), ROUTINE_STATUS_ERROR);
    EXPECT_EQ(Routine::getRoutine(static_cast<RoutineType>(0x102), dp), nullptr);
}

TEST(DecodeRoutine, DecodesTheClipIntoEveryOutputInOrder) {
    DeviceParam dp;
    auto dec = Routine::getRoutine(ROUTINE_TYPE_CPU_DECODE, dp);
    std::vector<DecOutput> outs{DecOutput(0, 0, YUV420P), DecOutput(64, 48, RGB4), DecOutput(32, 32, RGBP)};
    auto program = std::make_shared<PDecProgramParam>(outs, sorv_test::fixture("clip_small.mp4"), 0);
    sorv_test::DecParam ep;
    std::vector<Finished> frames = decodeAll(*dec, program, ep, ep.finished);
    ASSERT_EQ(frames.size(), static_cast<size_t>(kClipFrames + 1));
    struct Expect {
        const char* name;
        int len, s0, s1, s2, t0, t1, t2, format;
    };
    const Expect expect[] = {
        {"dec_output_176x144", 176 * 144 * 3 / 2, 176, 216, 1, 1, 176, 1, YUV420P},
        {"dec_output_64x48", 64 * 48 * 4, 64, 48, 4, 4, 256, 1, RGB4},
        {"dec_output_32x32", 32 * 32 * 3, 32, 32, 3, 1, 32, 1024, RGBP},
    };
    int64_t lastPts = -1;
    for (int i = 0; i < kClipFrames; ++i) {
        const Finished& f = frames[static_cast<size_t>(i)];
        EXPECT_EQ(f.frame, i);
        for (const Expect& e : expect) {
            auto it = f.outputs.find(e.name);
            ASSERT_NE(it, f.outputs.end()) << e.name;
            const ExecuteBuffer& b = *it->second;
            EXPECT_EQ(b.m_len, e.len) << e.name;
            EXPECT_EQ(std::vector<int>(b.m_arrSize, b.m_arrSize + 3), (std::vector<int>{e.s0, e.s1, e.s2})) << e.name;
            EXPECT_EQ(std::vector<int>(b.m_arrStride, b.m_arrStride + 3), (std::vector<int>{e.t0, e.t1, e.t2}))
                << e.name;
            EXPECT_EQ(b.m_format, e.format);
        }
        int64_t pts;
        std::memcpy(&pts, f.outputs.at("pts")->m_buf, 8);
        EXPECT_GT(pts, lastPts);
        lastPts = pts;
        int32_t res[2];
        std::memcpy(res, f.outputs.at("origin_resolution")->m_buf, 8);
        EXPECT_EQ(res[0], 176);
        EXPECT_EQ(res[1], 144);
    }
    EXPECT_TRUE(sorv_test::hasEos(frames.back().outputs));
    EXPECT_EQ(frames.back().frame, kClipFrames);
    // testsrc pictures differ from frame to frame.
    EXPECT_NE(checksum(*frames[0].outputs.at("dec_output_64x48")), checksum(*frames[1].outputs.at("dec_output_64x48")));
}

TEST(DecodeRoutine, PacketModeFromTheDemuxRoutineGivesTheSamePictures) {
    // Reference: the decoder opening the file itself.
    DeviceParam dp;
    std::vector<DecOutput> outs{DecOutput(64, 48, BGR4)};
    auto byUrl = Routine::getRoutine(ROUTINE_TYPE_CPU_DECODE, dp);
    sorv_test::DecParam urlEp;
    decodeAll(*byUrl, std::make_shared<PDecProgramParam>(outs, sorv_test::fixture("clip_small.mp4"), 0), urlEp,
              urlEp.finished);

    // Packets from the demux routine, handed over as owned copies.
    sorv_test::DecParam pktEp;
    feedPackets("clip_small.mp4", pktEp);
    auto byPacket = Routine::getRoutine(ROUTINE_TYPE_CPU_DECODE, dp);
    auto program = std::make_shared<PDecProgramParam>(outs, "packet", 0);
    ASSERT_TRUE(program->m_noDemux);
    decodeAll(*byPacket, program, pktEp, pktEp.finished);

    ASSERT_EQ(pktEp.finished.size(), urlEp.finished.size());
    for (size_t i = 0; i + 1 < urlEp.finished.size(); ++i) {
        EXPECT_EQ(checksum(*pktEp.finished[i].outputs.at("dec_output_64x48")),
                  checksum(*urlEp.finished[i].outputs.at("dec_output_64x48")))
            << "frame " << i;
    }
}

TEST(DecodeRoutine, DamagedPacketsAreSkippedAndTheStreamStillEnds) {
    sorv_test::DecParam ep;
    int n = 0;
    for (const Finished& f : demuxAll(1)) {
        if (f.packet.empty()) continue;
        std::vector<uint8_t> bytes = f.packet;
        if (n % 10 == 5) {
            // Garbage behind a valid start code, and a truncated packet.
            for (size_t i = 4; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 151);
        } else if (n % 10 == 7) {
            bytes.resize(bytes.size() / 3);
        }
        ++n;
        ep.packets.push_back(makeOwnedCopy(bytes.data(), static_cast<int>(bytes.size())));
    }
    ep.packets.push_back(makeOwnedCopy("\0\0\1", 3));
    DeviceParam dp;
    auto dec = Routine::getRoutine(ROUTINE_TYPE_CPU_DECODE, dp);
    std::vector<DecOutput> outs{DecOutput(32, 32, RGB4)};
    auto program = std::make_shared<PDecProgramParam>(outs, "packet", 0);
    decodeAll(*dec, program, ep, ep.finished);
    ASSERT_GE(ep.finished.size(), 2u);
    EXPECT_TRUE(sorv_test::hasEos(ep.finished.back().outputs));
    for (size_t i = 0; i + 1 < ep.finished.size(); ++i) {
        EXPECT_EQ(ep.finished[i].frame, static_cast<int>(i));
        EXPECT_EQ(ep.finished[i].outputs.at("dec_output_32x32")->m_len, 32 * 32 * 4);
    }
}

// A stream with B-frames: the decoder gives its first picture only after
// several packets and holds the last ones until it is drained. Each
// execution still gives one picture, so a task that runs as many executions
// as the clip has frames sees them all; the drained ones come before "eos".
TEST(DecodeRoutine, BFramesGiveOnePicturePerExecutionAndAreDrainedAtTheEnd) {
    DeviceParam dp;
    std::vector<DecOutput> outs{DecOutput(64, 48, RGB4)};
    auto byUrl = Routine::getRoutine(ROUTINE_TYPE_CPU_DECODE, dp);
    auto urlProgram = std::make_shared<PDecProgramParam>(outs, sorv_test::fixture("clip_bframes.mp4"), 0);
    sorv_test::DecParam urlEp;
    for (int i = 0; i < kClipFrames; ++i) {
        ASSERT_EQ(byUrl->executeProgram(urlProgram, &urlEp), ROUTINE_STATUS_OK) << "execution " << i;
        ASSERT_EQ(urlEp.finished.size(), static_cast<size_t>(i + 1));
    }
    EXPECT_EQ(byUrl->executeProgram(urlProgram, &urlEp), ROUTINE_STATUS_EOS);
    EXPECT_EQ(checkNumbering(urlEp.finished), static_cast<size_t>(kClipFrames));
    int64_t lastPts = -1;
    for (int i = 0; i < kClipFrames; ++i) {
        int64_t pts;
        std::memcpy(&pts, urlEp.finished[static_cast<size_t>(i)].outputs.at("pts")->m_buf, 8);
        EXPECT_GT(pts, lastPts) << "frame " << i;  // presentation order
        lastPts = pts;
    }

    // The same pictures from packets handed over by the demux routine.
    sorv_test::DecParam pktEp;
    feedPackets("clip_bframes.mp4", pktEp);
    auto byPacket = Routine::getRoutine(ROUTINE_TYPE_CPU_DECODE, dp);
    decodeAll(*byPacket, std::make_shared<PDecProgramParam>(outs, "packet", 0), pktEp, pktEp.finished);
    ASSERT_EQ(checkNumbering(pktEp.finished), static_cast<size_t>(kClipFrames));
    for (int i = 0; i < kClipFrames; ++i) {
        EXPECT_EQ(checksum(*pktEp.finished[static_cast<size_t>(i)].outputs.at("dec_output_64x48")),
                  checksum(*urlEp.finished[static_cast<size_t>(i)].outputs.at("dec_output_64x48")))
            << "frame " << i;
    }
}

// One packet of the clip is damaged: its picture is skipped with one
// warning that says where, and the pictures after it are numbered on
// without a gap, by the decoder opening the file and behind the demux alike.
TEST(DecodeRoutine, ADamagedPacketIsSkippedOnceWithItsPositionAndTheNumbersHaveNoGap) {
    DeviceParam dp;
    std::vector<DecOutput> outs{DecOutput(32, 32, RGB4)};
    {
        sorv_test::LogCapture log;
        auto dec = Routine::getRoutine(ROUTINE_TYPE_CPU_DECODE, dp);
        sorv_test::DecParam ep;
        decodeAll(*dec, std::make_shared<PDecProgramParam>(outs, sorv_test::fixture("clip_damaged.mp4"), 0), ep,
                  ep.finished);
        const size_t pictures = checkNumbering(ep.finished);
        EXPECT_GE(pictures, static_cast<size_t>(kClipFrames / 2));
        EXPECT_LT(pictures, static_cast<size_t>(kClipFrames));
        int warnings = 0;
        for (const auto& line : log.lines()) {
            if (line.find("cannot be decoded and is skipped") == std::string::npos) continue;
            ++warnings;
            EXPECT_NE(line.find("clip_damaged.mp4"), std::string::npos) << line;
            EXPECT_NE(line.find("(byte "), std::string::npos) << line;
            EXPECT_NE(line.find("Invalid data"), std::string::npos) << line;
        }
        EXPECT_EQ(warnings, 1);
    }
    {
        sorv_test::LogCapture log;
        sorv_test::DecParam ep;
        feedPackets("clip_damaged.mp4", ep);
        // The damaged packet goes on, marked so: its decoder knows what was lost.
        EXPECT_EQ(ep.packets.size(), static_cast<size_t>(kClipFrames));
        EXPECT_TRUE(log.contains("clip_damaged.mp4 is damaged: Invalid data")) << log.text();
        auto dec = Routine::getRoutine(ROUTINE_TYPE_CPU_DECODE, dp);
        decodeAll(*dec, std::make_shared<PDecProgramParam>(outs, "packet", 0), ep, ep.finished);
        const size_t pictures = checkNumbering(ep.finished);
        EXPECT_GE(pictures, static_cast<size_t>(kClipFrames / 2));
        EXPECT_LT(pictures, static_cast<size_t>(kClipFrames));
    }
}

// Inputs a user gets wrong: the routine refuses to load with one error that
// names the file and says what is wrong with it, in FFmpeg's words where
// FFmpeg found it; the demux and the decode routine say the same.
TEST(MediaRoutines, BadInputsAreRefusedWithAnErrorNamingTheFileAndTheCause) {
    const std::string folder = sorv_test::makeTempDir();
    struct Case {
        std::string path;
        std::vector<std::string> said;
    };
    const Case cases[] = {
        {"/nonexistent/clip.mp4", {"Cannot open /nonexistent/clip.mp4", "No such file or directory"}},
        {sorv_test::fixture("bad/empty.mp4"), {"Cannot open " + sorv_test::fixture("bad/empty.mp4"), "empty"}},
        {sorv_test::fixture("bad/truncated.mp4"), {"Cannot open " + sorv_test::fixture("bad/truncated.mp4"),
                                                   "it is cut short: its mdat box ends at byte", "Invalid data found"}},
        {folder, {"Cannot open " + folder, "folder"}},
        {sorv_test::fixture("bad/audio_only.m4a"), {sorv_test::fixture("bad/audio_only.m4a"), "no video stream",
                                                    "1 audio stream"}},
        {"", {"url is empty"}},
    };
    DeviceParam dp;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        for (RoutineType type : {ROUTINE_TYPE_CPU_DEMUX, ROUTINE_TYPE_CPU_DECODE}) {
            sorv_test::LogCapture log;
            auto routine = Routine::getRoutine(type, dp);
            std::shared_ptr<ProgramParam> program;
            if (type == ROUTINE_TYPE_CPU_DEMUX) {
                program = std::make_shared<DemuxProgramParam>(c.path);
            } else {
                std::vector<DecOutput> outs{DecOutput(32, 32, RGB4)};
                program = std::make_shared<PDecProgramParam>(outs, c.path, 0);
            }
            EXPECT_FALSE(routine->loadProgram(program));
            for (const std::string& s : c.said) EXPECT_TRUE(log.contains(s)) << s << "\n" << log.text();
            EXPECT_FALSE(log.contains("error -")) << log.text();
        }
    }
    ::rmdir(folder.c_str());

    // Outputs the decoder cannot make are refused when it loads.
    for (DecOutput out : {DecOutput(20000, 64, RGB4), DecOutput(1, 64, YUV420P), DecOutput(64, 64, 9)}) {
        sorv_test::LogCapture log;
        auto dec = Routine::getRoutine(ROUTINE_TYPE_CPU_DECODE, dp);
        std::vector<DecOutput> outs{out};
        auto program = std::make_shared<PDecProgramParam>(outs, sorv_test::fixture("clip_small.mp4"), 0);
        EXPECT_FALSE(dec->loadProgram(program));
        EXPECT_TRUE(log.contains("Unsupported decode output 0")) << log.text();
    }
}

TEST(DecodeRoutine, PicturesOutliveTheRoutine) {
    sorv::BufferMap kept;
    {
        DeviceParam dp;
        auto dec = Routine::getRoutine(ROUTINE_TYPE_CPU_DECODE, dp);
        std::vector<DecOutput> outs{DecOutput(32, 32, RGB4)};
        auto program = std::make_shared<PDecProgramParam>(outs, sorv_test::fixture("clip_small.mp4"), 0);
        sorv_test::DecParam ep;
        ASSERT_EQ(dec->executeProgram(program, &ep), ROUTINE_STATUS_OK);
        ASSERT_FALSE(ep.finished.empty());
        kept = ep.finished[0].outputs;
    }
    // The routine and its buffer pool are gone; the picture is still ours.
    const ExecuteBuffer& pic = *kept.at("dec_output_32x32");
    const auto* p = static_cast<const uint8_t*>(pic.m_buf);
    EXPECT_EQ(std::accumulate(p, p + pic.m_len, 0L) > 0, true);
}

// An output that asks for the decoder's pictures as they are (YUV420P at
// their own size) gets the decoder's own memory, without a copy, where its
// layout allows: a picture of a width the decoder can use as its pitch.
// A 1080p-like height (not a whole number of macroblocks) leaves the chroma
// planes apart from the luma plane. Every reader sees the same picture as
// FFmpeg's, also after the routine is gone and with decoder threads; the
// scaling routine reads it like a compact copy.
TEST(DecodeRoutine, TheDecodersOwnPicturesGoOnWithoutACopyAndReadAsFFmpegsOwn) {
    struct Case {
        const char* clip;
        int w, h;
        bool apart;  // handed on as the decoder's own picture
        int threads;
    } cases[] = {
        {"clip_cropped.mp4", 256, 136, true, 1},
        {"clip_cropped.mp4", 256, 136, true, 3},
        {"clip_small.mp4", 176, 144, false, 1},  // the decoder's pitch would be 256: copied
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.clip) + ", threads " + std::to_string(c.threads));
        const std::string name = "dec_output_" + std::to_string(c.w) + "x" + std::to_string(c.h);
        std::vector<Finished> frames;
        {
            DeviceParam dp;
            auto dec = Routine::getRoutine(ROUTINE_TYPE_CPU_DECODE, dp);
            dec->setConfig({{"THREADS", std::to_string(c.threads)}});
            std::vector<DecOutput> outs{DecOutput(0, 0, YUV420P), DecOutput(64, 48, RGB4)};
            sorv_test::DecParam ep;
            frames = decodeAll(*dec, std::make_shared<PDecProgramParam>(outs, sorv_test::fixture(c.clip), 0), ep,
                               ep.finished);
        }
        const std::vector<std::vector<uint8_t>> reference = referencePictures(sorv_test::fixture(c.clip));
        ASSERT_EQ(checkNumbering(frames), reference.size());
        DeviceParam dp;
        auto vpp = Routine::getRoutine(ROUTINE_TYPE_CPU_VPP, dp);
        std::vector<VppOutput> rects{VppOutput(0, 0, 32, 32, RGBP)};
        auto vppProgram = std::make_shared<VppProgramParam>(rects, 0, false, false, 0);
        sorv_test::VppParam fromDecoder, fromReference;
        fromDecoder.rects = fromReference.rects = rects;
        for (size_t i = 0; i < reference.size(); ++i) {
            SCOPED_TRACE("picture " + std::to_string(i));
            const ExecuteBuffer::Ptr& pic = frames[i].outputs.at(name);
            YuvPlanes yuv;
            ASSERT_TRUE(yuvPlanes(*pic, yuv));
            EXPECT_EQ(yuv.chromaApart, c.apart);
            EXPECT_EQ(yuv.width, c.w);
            EXPECT_EQ(yuv.height, c.h);
            std::vector<uint8_t> compact(static_cast<size_t>(yuv.compactBytes));
            copyYuvCompact(yuv, compact.data());
            EXPECT_TRUE(compact == reference[i]);
            EXPECT_EQ(frames[i].outputs.at("dec_output_64x48")->m_len, 64 * 48 * 4);
            fromDecoder.frames.push_back({{"input", pic}});
            auto copy = makeOwnedCopy(reference[i].data(), static_cast<int>(reference[i].size()));
            describePicture(*copy, YUV420P, c.w, c.h);
            fromReference.frames.push_back({{"input", copy}});
        }
        for (sorv_test::VppParam* ep : {&fromDecoder, &fromReference}) {
            while (vpp->executeProgram(vppProgram, ep) == ROUTINE_STATUS_OK) ++ep->m_iFrame;
        }
        ASSERT_EQ(fromDecoder.finished.size(), reference.size() + 1);
        for (size_t i = 0; i < reference.size(); ++i) {
            const ExecuteBuffer& a = *fromDecoder.finished[i].outputs.at("output0");
            const ExecuteBuffer& b = *fromReference.finished[i].outputs.at("output0");
            ASSERT_EQ(a.m_len, b.m_len);
            EXPECT_EQ(0, std::memcmp(a.m_buf, b.m_buf, static_cast<size_t>(a.m_len))) << "picture " << i;
        }
    }
}

// Accelerator routines: absent devices refuse to load with a clear error;
// simulated ones run the CPU code and say so once.
TEST(DeviceSupport, AcceleratorRoutinesNeedAPresentOrSimulatedDevice) {
    setSimulatedDevices(DEVICE_ALL, false);
    DeviceParam dp;
    std::vector<DecOutput> outs{DecOutput(32, 32, RGB4)};
    auto program = std::make_shared<PDecProgramParam>(outs, sorv_test::fixture("clip_small.mp4"), 0);
    {
        sorv_test::LogCapture log;
        auto gpu = Routine::getRoutine(ROUTINE_TYPE_GPU_DECODE, dp);
        EXPECT_EQ(gpu->getTypes(), DEVICE_GPU_GENX);
        EXPECT_FALSE(gpu->loadProgram(program));
        EXPECT_TRUE(log.contains("no DEVICE_GPU_GENX device is present"));
        sorv_test::DecParam ep;
        EXPECT_EQ(gpu->executeProgram(program, &ep), ROUTINE_STATUS_ERROR);
        EXPECT_TRUE(ep.finished.empty());
    }
    setSimulatedDevices(DEVICE_GPU_GENX, true);
    EXPECT_TRUE(isDevicePresent(DEVICE_GPU_GENX));
    EXPECT_FALSE(isDevicePresent(DEVICE_VPU_MOVI));
    {
        sorv_test::LogCapture log;
        for (int i = 0; i < 2; ++i) {
            auto gpu = Routine::getRoutine(ROUTINE_TYPE_GPU_DECODE, dp);
            ASSERT_TRUE(gpu->loadProgram(program));
            sorv_test::DecParam ep;
            EXPECT_EQ(gpu->executeProgram(program, &ep), ROUTINE_STATUS_OK);
            EXPECT_EQ(ep.finished.size(), 1u);
            EXPECT_NE(std::dynamic_pointer_cast<GenXDecodeRoutine>(gpu)->getSessionHandle(), nullptr);
        }
        int notices = 0;
        for (const auto& line : log.lines()) notices += line.find("DEVICE_GPU_GENX device is simulated") != std::string::npos;
        EXPECT_EQ(notices, 1);
    }
    setSimulatedDevices(DEVICE_ALL, false);
}
