// Scaling and encode routines: real swscale and libx264 work through
// execute parameters that behave like the stages.
#include <gtest/gtest.h>

#include <cstdio>

#include "EncodeRoutines.h"
#include "Picture.h"
#include "ProgramParam.h"
#include "VppRoutines.h"
#include "fixtures.h"
#include "log_capture.h"
#include "routine_fakes.h"

using namespace sorv;
using sorv_test::Finished;

namespace {

// A solid picture of colour (r, g, b) in `format`, w x h.
ExecuteBuffer::Ptr solidPicture(int format, int w, int h, uint8_t r, uint8_t g, uint8_t b) {
    long bytes = pictureBytes(format, w, h);
    auto buf = makeOwnedCopy(nullptr, static_cast<int>(bytes));
    auto* p = static_cast<uint8_t*>(buf->m_buf);
    const long area = static_cast<long>(w) * h;
    switch (format) {
        case RGB4:
        case BGR4:
            for (long i = 0; i < area; ++i) {
                p[4 * i + 0] = format == RGB4 ? r : b;
                p[4 * i + 1] = g;
                p[4 * i + 2] = format == RGB4 ? b : r;
                p[4 * i + 3] = 255;
            }
            break;
        case RGBP:
            std::memset(p, r, area);
            std::memset(p + area, g, area);
            std::memset(p + 2 * area, b, area);
            break;
        default:  // YUV420P grey: r is the luma, chroma neutral
            std::memset(p, r, area);
            std::memset(p + area, 128, area / 2);
            break;
    }
    describePicture(*buf, format, w, h);
    return buf;
}

std::shared_ptr<VppProgramParam> vppProgram(std::vector<VppOutput> outs) {
    return std::make_shared<VppProgramParam>(outs, 0, false, false, 0);
}

bool near(int a, int b) { return a - b <= 3 && b - a <= 3; }

}  // namespace

TEST(VppRoutine, ConvertsEveryInputFormatIntoPlanarAndPackedOutputs) {
    struct Case {
        int format;
        uint8_t r, g, b;  // input colour (YUV: r is the grey level)
        int er, eg, eb;   // expected output colour
    } cases[] = {
        {RGB4, 200, 100, 50, 200, 100, 50},
        {BGR4, 200, 100, 50, 200, 100, 50},
        {RGBP, 10, 220, 130, 10, 220, 130},
        {YUV420P, 126, 0, 0, 128, 128, 128},  // video-range grey 126 is about RGB 128
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.format);
        DeviceParam dp;
        auto vpp = Routine::getRoutine(ROUTINE_TYPE_CPU_VPP, dp);
        std::vector<VppOutput> rects{VppOutput(0, 0, 8, 8, RGBP), VppOutput(4, 2, 10, 6, BGR4)};
        auto program = vppProgram(rects);
        sorv_test::VppParam ep;
        ep.rects = rects;
        ep.frames.push_back({{"input", solidPicture(c.format, 40, 30, c.r, c.g, c.b)}});
        ASSERT_EQ(vpp->executeProgram(program, &ep), ROUTINE_STATUS_OK);
        ASSERT_EQ(ep.finished.size(), 1u);
        const BufferMap& out = ep.finished[0].outputs;
        const ExecuteBuffer& planar = *out.at("output0");
        ASSERT_EQ(planar.m_len, 3 * 64);
        const auto* pl = static_cast<const uint8_t*>(planar.m_buf);
        for (int i = 0; i < 64; ++i) {
            ASSERT_TRUE(near(pl[i], c.er) && near(pl[64 + i], c.eg) && near(pl[128 + i], c.eb))
                << "pixel " << i << ": " << int(pl[i]) << "," << int(pl[64 + i]) << "," << int(pl[128 + i]);
        }
        const ExecuteBuffer& packed = *out.at("output1");
        ASSERT_EQ(packed.m_len, 10 * 6 * 4);
        const auto* pk = static_cast<const uint8_t*>(packed.m_buf);
        for (int i = 0; i < 60; ++i) {
            ASSERT_TRUE(near(pk[4 * i], c.eb) && near(pk[4 * i + 1], c.eg) && near(pk[4 * i + 2], c.er))
                << "pixel " << i;
        }
        // The packed surface spans the crop's far corner: (4 + 10) x (2 + 6) pixels.
        EXPECT_EQ(ep.surfaceBytes, 14 * 4 * 8);
    }
}

TEST(VppRoutine, FinishesFramesWithoutInputAndEndsWithEos) {
    DeviceParam dp;
    auto vpp = Routine::getRoutine(ROUTINE_TYPE_CPU_VPP, dp);
    vpp->setConfig({{"INPUT_NAME", "3-dec_output_40x30"}});
    std::vector<VppOutput> rects{VppOutput(0, 0, 4, 4, RGB4)};
    auto program = vppProgram(rects);
    sorv_test::VppParam ep;
    ep.rects = rects;
    ep.frames.push_back({{"3-dec_output_40x30", solidPicture(RGB4, 40, 30, 1, 2, 3)}});
    ep.frames.push_back({{"3-other", solidPicture(RGB4, 40, 30, 1, 2, 3)}});
    int status = ROUTINE_STATUS_OK;
    for (int i = 0; i < 5 && status == ROUTINE_STATUS_OK; ++i, ++ep.m_iFrame) status = vpp->executeProgram(program, &ep);
    EXPECT_EQ(status, ROUTINE_STATUS_EOS);
    ASSERT_EQ(ep.finished.size(), 3u);
    EXPECT_EQ(ep.finished[0].outputs.count("output0"), 1u);
    EXPECT_EQ(ep.finished[1].frame, 1);
    EXPECT_TRUE(ep.finished[1].outputs.empty());
    EXPECT_EQ(ep.finished[2].frame, 2);
    EXPECT_TRUE(sorv_test::hasEos(ep.finished[2].outputs));
}

TEST(VppRoutine, RefusesBadOutputsAndInputsThatOverrunTheirBuffer) {
    sorv_test::LogCapture log;
    DeviceParam dp;
    auto vpp = Routine::getRoutine(ROUTINE_TYPE_CPU_VPP, dp);
    EXPECT_FALSE(vpp->loadProgram(vppProgram({VppOutput(0, 0, 8, 8, NV12)})));
    EXPECT_FALSE(vpp->loadProgram(vppProgram({VppOutput(0, 0, 0, 8, RGB4)})));
    EXPECT_TRUE(log.contains("unsupported output 0"));

    std::vector<VppOutput> rects{VppOutput(0, 0, 8, 8, RGB4)};
    auto program = vppProgram(rects);
    sorv_test::VppParam ep;
    ep.rects = rects;
    // Claims 64 rows of 40 pixels but holds 4 bytes.
    auto bogus = makeOwnedCopy("abcd", 4);
    describePicture(*bogus, RGB4, 40, 64);
    ep.frames.push_back({{"input", bogus}});
    EXPECT_EQ(vpp->executeProgram(program, &ep), ROUTINE_STATUS_OK);
    ASSERT_EQ(ep.finished.size(), 1u);
    EXPECT_TRUE(ep.finished[0].outputs.empty());
    EXPECT_TRUE(log.contains("is not a picture it can read"));
}

namespace {

int ffprobeFrames(const std::string& path) {
    std::string cmd = "ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames "
                      "-of csv=p=0 '" + path + "'";
    FILE* f = popen(cmd.c_str(), "r");
    if (f == nullptr) return -1;
    int n = -1;
    if (fscanf(f, "%d", &n) != 1) n = -1;
    pclose(f);
    return n;
}

}  // namespace

TEST(EncodeRoutine, EncodesPicturesIntoAFileAndHandsOnEveryPacket) {
    sorv_test::LogCapture log;
    const std::string path = sorv_test::makeTempDir() + "/out.mp4";
    DeviceParam dp;
    auto enc = std::make_shared<CPUEncRoutine>(dp);
    auto program = std::make_shared<PEncProgramParam>(path, "");
    program->setDimensions(64, 48);
    program->setFramerate(25, 1);
    program->setGopsize(10);
    sorv_test::EncParam ep;
    for (int i = 0; i < 20; ++i) {
        ep.pictures.emplace_back(64 * 48 * 3 / 2, static_cast<uint8_t>(i * 10));
        if (i == 7) ep.pictures.emplace_back(100, 0);  // wrong size: skipped
    }
    int status = ROUTINE_STATUS_OK;
    for (int i = 0; i < 100 && status == ROUTINE_STATUS_OK; ++i) status = enc->executeProgram(program, &ep);
    EXPECT_EQ(status, ROUTINE_STATUS_EOS);
    EXPECT_TRUE(log.contains("input picture of 100 bytes, expected 4608"));
    ASSERT_EQ(ep.finished.size(), 21u);
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(ep.finished[static_cast<size_t>(i)].frame, i);
        EXPECT_FALSE(ep.finished[static_cast<size_t>(i)].packet.empty());
    }
    EXPECT_TRUE(sorv_test::hasEos(ep.finished.back().outputs));
    EXPECT_EQ(ep.finished.back().frame, 20);
    EXPECT_EQ(ffprobeFrames(path), 20);
    EXPECT_TRUE(enc->init_encoder());
}

TEST(EncodeRoutine, RefusesAPictureSizeItCannotEncode) {
    sorv_test::LogCapture log;
    DeviceParam dp;
    auto enc = std::make_shared<CPUEncRoutine>(dp);
    auto program = std::make_shared<PEncProgramParam>("", "");
    program->setDimensions(63, 48);
    EXPECT_FALSE(enc->loadProgram(program));
    EXPECT_TRUE(log.contains("Encoder needs an even picture size, got 63x48"));
    EXPECT_FALSE(enc->init_encoder());
}
