// Scaling and encode routines: real swscale and libx264 work through
// execute parameters that behave like the stages.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <new>
#include <utility>

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/mem.h>
}

#include "DecodeRoutines.h"
#include "EncodeRoutines.h"
#include "Picture.h"
#include "PictureColour.h"
#include "ProgramParam.h"
#include "Scaler.h"
#include "VideoEncoder.h"
#include "VppCut.h"
#include "VppRoutines.h"
#include "fixtures.h"
#include "log_capture.h"
#include "made_media.h"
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
                p[4 * i + 0] = format == RGB4 ? b : r;
                p[4 * i + 1] = g;
                p[4 * i + 2] = format == RGB4 ? r : b;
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

// The CPU scaling routine with a program of `rects` and execute parameters
// that take those outputs; frames go into `ep.frames`.
struct VppRun {
    explicit VppRun(std::vector<VppOutput> outs) : rects(std::move(outs)), program(vppProgram(rects)) {
        ep.rects = rects;
    }
    int execute() { return vpp->executeProgram(program, &ep); }

    DeviceParam dp;
    Routine::Ptr vpp = Routine::getRoutine(ROUTINE_TYPE_CPU_VPP, dp);
    std::vector<VppOutput> rects;
    std::shared_ptr<VppProgramParam> program;
    sorv_test::VppParam ep;
};

bool near(int a, int b) { return a - b <= 3 && b - a <= 3; }

// `size` writable bytes that end where an unwritable page begins: a write
// past them faults at once, whatever the allocator (ASan does not see the
// writes of an uninstrumented library such as libswscale).
class GuardedBytes {
public:
    explicit GuardedBytes(size_t size) : m_size(size) {
        const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        m_mapped = (size + page - 1) / page * page + page;
        m_base = static_cast<uint8_t*>(mmap(nullptr, m_mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        if (m_base == MAP_FAILED) std::abort();
        mprotect(m_base + m_mapped - page, page, PROT_NONE);
    }
    ~GuardedBytes() { munmap(m_base, m_mapped); }
    uint8_t* data() const { return m_base + m_mapped - static_cast<size_t>(sysconf(_SC_PAGESIZE)) - m_size; }

private:
    size_t m_size, m_mapped;
    uint8_t* m_base;
};

}  // namespace

// Small pictures made from pictures of other sizes, into compact
// destinations that end where the process may not write: libswscale's
// vector code writes past the end of rows sized exactly to the picture, so
// the scaler writes into FFmpeg's padded planes and copies the picture out.
// Every sample of the copy is the source's grey, within 3 levels (a 320x
// downscale rounds a little).
// A source that ends exactly where the process may not read (as an image
// request's pixels or a stage's compact buffer may): libswscale's vector
// code reads past the end of a row, so the scaler reads the last rows from
// a padded copy. Grey at 180 stays grey.
TEST(Scaler, ReadsASourceThatEndsWhereItsPictureEnds) {
    // Not planar RGB: libswscale's reader of it takes samples past an odd
    // width into the edge of the picture (off by a few levels), whatever
    // the source.
    for (int format : {RGB4, BGR4, YUV420P, NV12}) {
        for (const auto& size : {std::make_pair(7, 5), std::make_pair(1, 300), std::make_pair(33, 7),
                                 std::make_pair(640, 2), std::make_pair(2, 2)}) {
            const long bytes = pictureBytes(format, size.first, size.second);
            if (bytes <= 0) continue;
            SCOPED_TRACE(std::to_string(size.first) + "x" + std::to_string(size.second) + " format " +
                         std::to_string(format));
            const ExecuteBuffer::Ptr solid = solidPicture(format, size.first, size.second, 180, 180, 180);
            GuardedBytes src(static_cast<size_t>(bytes));
            std::memcpy(src.data(), solid->m_buf, static_cast<size_t>(bytes));
            uint8_t* srcPlanes[4];
            int srcPitches[4];
            compactPlanes(src.data(), format, size.first, size.second, srcPlanes, srcPitches);
            const AVPixelFormat inFmt = pixelFormatOf(format);
            const PictureTags inTags = convertedTags(PictureTags{}, AV_PIX_FMT_YUV420P, inFmt);
            for (const auto& out : {std::make_pair(2, 2), std::make_pair(32, 32)}) {
                std::vector<uint8_t> dst(static_cast<size_t>(pictureBytes(RGB4, out.first, out.second)));
                uint8_t* planes[4];
                int pitches[4];
                compactPlanes(dst.data(), RGB4, out.first, out.second, planes, pitches);
                Scaler scaler;
                ASSERT_TRUE(scaler.prepare(size.first, size.second, inFmt, inTags, out.first, out.second,
                                           AV_PIX_FMT_BGRA, convertedTags(inTags, inFmt, AV_PIX_FMT_BGRA)));
                scaler.scale(srcPlanes, srcPitches, planes, pitches);
                for (size_t i = 0; i < dst.size(); ++i) {
                    if (i % 4 != 3) ASSERT_NEAR(dst[i], dst[0], 3) << "byte " << i;
                }
            }
        }
    }
}

TEST(Scaler, WritesASmallPictureIntoExactlyItsDestination) {
    const ExecuteBuffer::Ptr sources[] = {solidPicture(YUV420P, 16, 16, 180, 0, 0), solidPicture(YUV420P, 320, 240, 180, 0, 0),
                                          solidPicture(RGB4, 7, 5, 180, 180, 180)};
    for (const ExecuteBuffer::Ptr& source : sources) {
        PictureView in;
        ASSERT_TRUE(viewPicture(*source, in));
        for (int format : {RGB4, BGR4, RGBP, YUV420P, NV12}) {
            for (int w = 1; w <= 8; ++w) {
                for (int h = 1; h <= 8; ++h) {
                    const long bytes = pictureBytes(format, w, h);
                    if (bytes <= 0) continue;  // odd sides of the YUV formats
                    SCOPED_TRACE(std::to_string(in.width) + "x" + std::to_string(in.height) + " into " +
                                 std::to_string(w) + "x" + std::to_string(h) + " format " + std::to_string(format));
                    GuardedBytes dst(static_cast<size_t>(bytes));
                    uint8_t* planes[4];
                    int pitches[4];
                    compactPlanes(dst.data(), format, w, h, planes, pitches);
                    Scaler scaler;
                    const AVPixelFormat fmt = pixelFormatOf(format);
                    ASSERT_TRUE(scaler.prepare(in.width, in.height, in.pixfmt, in.tags, w, h, fmt,
                                               convertedTags(in.tags, in.pixfmt, fmt)));
                    scaler.scale(in.planes, in.pitches, planes, pitches);
                    // Grey at 180 everywhere: equal channels, luma of one value.
                    const uint8_t first = dst.data()[0];
                    const long samples = format == RGB4 || format == BGR4 ? 0 : static_cast<long>(w) * h;
                    for (long i = 0; i < bytes; ++i) {
                        if ((format == RGB4 || format == BGR4) && i % 4 == 3) continue;
                        if (samples > 0 && (format == YUV420P || format == NV12) && i >= samples) continue;
                        ASSERT_NEAR(dst.data()[i], first, 3) << "byte " << i;
                    }
                }
            }
        }
    }
}

namespace {

// Scales `in` straight into a surface laid out for `out` that ends where the
// process may not write, and checks that every row of every plane holds one
// grey, within 3.
void expectWrittenStraight(const PictureView& in, const VppOutput& out) {
    GuardedBytes surface(static_cast<size_t>(vppSurfaceBytes(out)));
    const int pitch = static_cast<int>(vppSurfacePitch(out));
    const size_t plane = static_cast<size_t>(pitch) * static_cast<size_t>(vppPlaneRows(out.m_iCropH));
    const bool planar = out.m_iFormat == RGBP;
    // RGBP's planes R, G, B; GBRP's order for libswscale.
    uint8_t* planes[4] = {surface.data(), nullptr, nullptr, nullptr};
    if (planar) {
        planes[0] = surface.data() + plane;
        planes[1] = surface.data() + 2 * plane;
        planes[2] = surface.data();
    }
    const int pitches[4] = {pitch, planar ? pitch : 0, planar ? pitch : 0, 0};
    Scaler scaler;
    const AVPixelFormat fmt = pixelFormatOf(out.m_iFormat);
    ASSERT_TRUE(scaler.prepare(in.width, in.height, in.pixfmt, in.tags, out.m_iCropW, out.m_iCropH, fmt,
                               convertedTags(in.tags, in.pixfmt, fmt)));
    ASSERT_TRUE(scaler.scale(in.planes, in.pitches, planes, pitches, in.padded, true));
    const uint8_t grey = surface.data()[0];
    const int rowBytes = planar ? out.m_iCropW : 4 * out.m_iCropW;
    for (int k = 0; k < (planar ? 3 : 1); ++k) {
        for (int r = 0; r < out.m_iCropH; ++r) {
            const uint8_t* row = surface.data() + k * plane + static_cast<size_t>(r) * pitch;
            for (int x = 0; x < rowBytes; ++x) {
                if (!planar && x % 4 == 3) continue;
                ASSERT_NEAR(row[x], grey, 3) << "plane " << k << " row " << r << " byte " << x;
            }
        }
    }
}

}  // namespace

// The scaling routine's surfaces (VppCut.h: rows of whole multiples of 64
// bytes, padding after the last) are written by libswscale straight, and
// end where the process may not write: nothing is written past them, and
// no plane's rows run into another's (planes of a height that is a whole
// multiple of 16 lie back to back). One grey everywhere, within 3.
TEST(Scaler, WritesStraightIntoAScalingSurfaceAndNothingPastItsRows) {
    for (int format : {RGB4, BGR4, RGBP}) {
        for (int w : {1, 7, 15, 16, 17, 33, 63, 64, 65, 100}) {
            for (int h : {1, 15, 16, 17, 32}) {
                // A larger picture, and pictures of the output's own size
                // (libswscale's unscaled conversions, and copies).
                const ExecuteBuffer::Ptr sources[] = {
                    solidPicture(YUV420P, 320, 240, 180, 0, 0), solidPicture(RGB4, w, h, 180, 180, 180),
                    solidPicture(RGBP, w, h, 180, 180, 180), solidPicture(YUV420P, w + w % 2, h + h % 2, 180, 0, 0)};
                for (const ExecuteBuffer::Ptr& source : sources) {
                    PictureView in;
                    ASSERT_TRUE(viewPicture(*source, in));
                    SCOPED_TRACE(std::to_string(in.width) + "x" + std::to_string(in.height) + " into " +
                                 std::to_string(w) + "x" + std::to_string(h) + " format " + std::to_string(format));
                    expectWrittenStraight(in, VppOutput(0, 0, w, h, format));
                }
            }
        }
    }
}

// The largest pictures the stages allow, 16384 pixels a side, are made:
// FFmpeg's own allocator refuses pictures past about 16256 x 16256 pixels,
// so the scaler lays out its planes itself. (Grey, so that the picture
// takes a quarter of a gigabyte.)
TEST(Scaler, MakesPicturesOf16384PixelsASide) {
    const ExecuteBuffer::Ptr source = solidPicture(YUV420P, 16, 16, 180, 180, 180);
    PictureView in;
    ASSERT_TRUE(viewPicture(*source, in));
    Scaler scaler;
    ASSERT_TRUE(scaler.prepare(in.width, in.height, in.pixfmt, in.tags, 16384, 16384, AV_PIX_FMT_GRAY8,
                               convertedTags(in.tags, in.pixfmt, AV_PIX_FMT_GRAY8)));
    const AVFrame* out = scaler.convert(in.planes, in.pitches, in.padded);
    ASSERT_NE(out, nullptr) << scaler.refusal();
    EXPECT_EQ(out->width, 16384);
    EXPECT_EQ(out->height, 16384);
    const uint8_t* last = out->data[0] + static_cast<ptrdiff_t>(16383) * out->linesize[0] + 16383;
    EXPECT_EQ(*last, out->data[0][0]);
    EXPECT_NEAR(out->data[0][0], 180, 3);
}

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
        VppRun run({VppOutput(0, 0, 8, 8, RGBP), VppOutput(4, 2, 10, 6, BGR4)});
        run.ep.frames.push_back({{"input", solidPicture(c.format, 40, 30, c.r, c.g, c.b)}});
        ASSERT_EQ(run.execute(), ROUTINE_STATUS_OK);
        ASSERT_EQ(run.ep.finished.size(), 1u);
        const BufferMap& out = run.ep.finished[0].outputs;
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
            // BGR4: R, G, B, X.
            ASSERT_TRUE(near(pk[4 * i], c.er) && near(pk[4 * i + 1], c.eg) && near(pk[4 * i + 2], c.eb))
                << "pixel " << i;
        }
    }
}

// Pictures one pixel thin shrink by a large factor along their long side;
// libswscale refuses some such shapes with accurate rounding.
TEST(VppRoutine, ScalesPicturesOnePixelThin) {
    const int sizes[][2] = {{1, 3000}, {3000, 1}, {1, 2500}, {2, 3000}};
    for (const auto& size : sizes) {
        SCOPED_TRACE(std::to_string(size[0]) + "x" + std::to_string(size[1]));
        VppRun run({VppOutput(0, 0, 32, 32, RGBP)});
        run.ep.frames.push_back({{"input", solidPicture(RGB4, size[0], size[1], 200, 100, 50)}});
        ASSERT_EQ(run.execute(), ROUTINE_STATUS_OK);
        ASSERT_EQ(run.ep.finished.size(), 1u);
        const ExecuteBuffer& planar = *run.ep.finished[0].outputs.at("output0");
        ASSERT_EQ(planar.m_len, 3 * 32 * 32);
        const auto* pl = static_cast<const uint8_t*>(planar.m_buf);
        for (int i = 0; i < 32 * 32; i += 31) {
            ASSERT_TRUE(near(pl[i], 200) && near(pl[1024 + i], 100) && near(pl[2048 + i], 50)) << "pixel " << i;
        }
    }
}

// Which picture of the frame the routine scales: its colour tells (red R,
// green G, blue B, 40x30 or 64x48 pictures).
TEST(VppRoutine, TakesThePictureTheStageBeforeDeliveredAndFailsFramesWithoutOne) {
    auto red = [] { return solidPicture(RGB4, 40, 30, 200, 0, 0); };
    auto green = [] { return solidPicture(RGB4, 40, 30, 0, 200, 0); };
    auto blue = [] { return solidPicture(RGB4, 64, 48, 0, 0, 200); };
    auto bytes = [] { return makeOwnedCopy("12345678", 8); };
    const struct {
        const char* name;
        std::map<std::string, std::string> config;
        BufferMap frame;
        char colour;        // 'R', 'G', 'B' or 0 for a failed frame
        std::string error;  // in the log of a failed frame
    } cases[] = {
        {"a decoder picture whatever its tag prefixes", {}, {{"7-2-dec_output_40x30", red()}, {"2-pts", bytes()}}, 'R', ""},
        {"a pre-processing hook's \"input\"", {}, {{"input", green()}, {"2-dec_output_40x30", red()}}, 'G', ""},
        {"several decoder pictures: the executor's first output",
         {{"DEFAULT_INPUT_NAME", "2-dec_output_64x48"}},
         {{"2-dec_output_40x30", red()}, {"2-dec_output_64x48", blue()}}, 'B', ""},
        {"several decoder pictures without a hint: name order", {},
         {{"2-dec_output_64x48", blue()}, {"2-dec_output_40x30", red()}}, 'R', ""},
        {"decoder pictures before other pictures", {}, {{"1-a", green()}, {"1-dec_output_64x48", blue()}}, 'B', ""},
        {"any other picture", {}, {{"1-frame", green()}, {"1-pts", bytes()}}, 'G', ""},
        {"INPUT_NAME", {{"INPUT_NAME", "2-dec_output_64x48"}},
         {{"2-dec_output_40x30", red()}, {"2-dec_output_64x48", blue()}}, 'B', ""},
        {"no picture", {}, {{"1-packet", bytes()}, {"1-pts", bytes()}}, 0,
         "frame 0 holds no picture to scale; the frame holds: 1-packet, 1-pts."},
        {"a hook's \"input\" that is no picture", {}, {{"input", bytes()}}, 0,
         "frame 0 holds no picture to scale; input is no picture it can read; the frame holds: input."},
        {"nothing at all", {}, {}, 0, "the frame holds: no buffer at all."},
        {"INPUT_NAME missing", {{"INPUT_NAME", "x"}}, {{"2-dec_output_40x30", red()}}, 0,
         "frame 0 has no picture under \"x\" (config INPUT_NAME) to scale; the frame holds: 2-dec_output_40x30"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sorv_test::LogCapture log;
        VppRun run({VppOutput(0, 0, 4, 4, RGB4)});
        run.vpp->setConfig(c.config);
        run.ep.frames.push_back(c.frame);
        if (c.colour == 0) {
            EXPECT_EQ(run.execute(), ROUTINE_STATUS_ERROR);
            EXPECT_TRUE(run.ep.finished.empty());
            EXPECT_TRUE(log.contains(c.error)) << log.text();
            continue;
        }
        ASSERT_EQ(run.execute(), ROUTINE_STATUS_OK);
        ++run.ep.m_iFrame;
        EXPECT_EQ(run.execute(), ROUTINE_STATUS_EOS);
        ASSERT_EQ(run.ep.finished.size(), 2u);
        const auto* px = static_cast<const uint8_t*>(run.ep.finished[0].outputs.at("output0")->m_buf);
        // RGB4: B, G, R, X.
        const char got = px[2] > 100 ? 'R' : px[1] > 100 ? 'G' : px[0] > 100 ? 'B' : '?';
        EXPECT_EQ(got, c.colour);
        EXPECT_TRUE(sorv_test::hasEos(run.ep.finished[1].outputs));
    }
}

// The name found for one frame is tried first for the next; a stage that
// gives no frame (outside a graph) has its frames finished without outputs.
TEST(VppRoutine, KeepsToThePictureItFoundAndFinishesFramesOfNoFrameEmpty) {
    VppRun run({VppOutput(0, 0, 4, 4, RGB4)});
    sorv_test::VppParam& ep = run.ep;
    for (int f = 0; f < 3; ++f) ep.frames.push_back({{"2-dec_output_40x30", solidPicture(RGB4, 40, 30, 1, 2, 3)}});
    for (int f = 0; f < 3; ++f, ++ep.m_iFrame) ASSERT_EQ(run.execute(), ROUTINE_STATUS_OK);
    // Only the first frame needed the names.
    EXPECT_EQ(ep.m_mapInputs.count(kInputNamesKey), 0u);
    ASSERT_EQ(ep.finished.size(), 3u);
    for (const Finished& f : ep.finished) EXPECT_EQ(f.outputs.count("output0"), 1u);

    sorv_test::VppParam outside;
    outside.rects = run.rects;
    outside.noFrames = true;
    ASSERT_EQ(run.vpp->executeProgram(run.program, &outside), ROUTINE_STATUS_OK);
    ASSERT_EQ(outside.finished.size(), 1u);
    EXPECT_TRUE(outside.finished[0].outputs.empty());
}

TEST(VppRoutine, RefusesBadOutputsAndInputsThatOverrunTheirBuffer) {
    sorv_test::LogCapture log;
    VppRun run({VppOutput(0, 0, 8, 8, RGB4)});
    EXPECT_FALSE(run.vpp->loadProgram(vppProgram({VppOutput(0, 0, 8, 8, NV12)})));
    EXPECT_FALSE(run.vpp->loadProgram(vppProgram({VppOutput(0, 0, 0, 8, RGB4)})));
    EXPECT_TRUE(log.contains("output 0 (0,0,8,8) format 2 is not one it makes"));

    // Claims 64 rows of 40 pixels but holds 4 bytes.
    auto bogus = makeOwnedCopy("abcd", 4);
    describePicture(*bogus, RGB4, 40, 64);
    run.ep.frames.push_back({{"input", bogus}});
    EXPECT_EQ(run.execute(), ROUTINE_STATUS_ERROR);
    EXPECT_TRUE(run.ep.finished.empty());
    EXPECT_TRUE(log.contains("input is no picture it can read")) << log.text();
}

// An output libswscale has no conversion for (a picture one pixel wide
// into one pixel high, within the documented sides) fails the frame before
// any output is written, so that no stage behind takes the other output in
// its place; the error names the output, its size and format, the picture
// and why. Pictures of other sizes are still made.
TEST(VppRoutine, AnOutputTheScalerCannotMakeFailsTheFrameNamingItAndWhy) {
    struct Case {
        ExecuteBuffer::Ptr picture;
        VppOutput bad;
        std::string said;
    };
    const Case cases[] = {
        {solidPicture(RGB4, 1, 4096, 9, 9, 9), VppOutput(0, 0, 16384, 1, RGBP),
         "output 0 (0,0,16384,1) in RGBP cannot be made from the 1x4096 picture of frame 0: FFmpeg's scaler "
         "(libswscale) has no conversion of 1x4096 bgra pictures into 16384x1 gbrp ones (the width grows from 1 to "
         "16384, the height shrinks from 4096 to 1; "},
        {solidPicture(RGB4, 4096, 1, 9, 9, 9), VppOutput(0, 0, 1, 16384, RGB4),
         "output 0 (0,0,1,16384) in RGB4 cannot be made from the 4096x1 picture of frame 0: FFmpeg's scaler"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.said);
        sorv_test::LogCapture log;
        VppRun run({c.bad, VppOutput(0, 0, 8, 8, RGB4)});
        run.ep.frames.push_back({{"input", c.picture}});
        EXPECT_EQ(run.execute(), ROUTINE_STATUS_ERROR);
        EXPECT_TRUE(run.ep.finished.empty());
        EXPECT_TRUE(run.ep.m_mapPendingOutputs.empty());
        EXPECT_TRUE(log.contains(c.said)) << log.text();
    }
    // The decoder with the same shape says the same of its output, and its
    // stream fails.
    sorv_test::MediaDir dir;
    const std::string thin = dir / "thin.nut";
    ASSERT_TRUE(sorv_test::ffmpeg("-f rawvideo -pix_fmt gray -s 1x4096 -r 25 -i /dev/zero -frames:v 2 -c:v rawvideo " +
                                  thin));
    sorv_test::LogCapture log;
    DeviceParam dp;
    auto dec = Routine::getRoutine(ROUTINE_TYPE_CPU_DECODE, dp);
    std::vector<DecOutput> outs{DecOutput(16384, 1, RGBP)};
    auto program = std::make_shared<PDecProgramParam>(outs, thin, 0);
    sorv_test::DecParam ep;
    EXPECT_EQ(dec->executeProgram(program, &ep), ROUTINE_STATUS_ERROR);
    EXPECT_TRUE(log.contains("Decode output 0 (16384x1 RGBP) cannot be made from the stream's 1x4096 pictures: FFmpeg's "
                             "scaler (libswscale) has no conversion of 1x4096 gray pictures into 16384x1 gbrp ones"))
        << log.text();
}

namespace {

// The most memory the process has held (its resident set's peak) since it
// was made, above what it held then: the peak is reset, as Linux lets a
// process reset its own.
class PeakGrowth {
public:
    PeakGrowth() : m_ok(reset()), m_base(statusKiB("VmRSS:")) {}
    bool ok() const { return m_ok; }
    int64_t bytes() const { return (statusKiB("VmHWM:") - m_base) * 1024; }

private:
    static bool reset() {
        std::FILE* f = std::fopen("/proc/self/clear_refs", "w");
        if (f == nullptr) return false;
        const bool written = std::fputs("5", f) >= 0;
        return std::fclose(f) == 0 && written;
    }
    static int64_t statusKiB(const char* field) {
        std::ifstream status("/proc/self/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind(field, 0) == 0) return std::stoll(line.substr(std::strlen(field)));
        }
        return 0;
    }
    bool m_ok;
    int64_t m_base;
};

// The outputs the routine makes of one 40x30 picture, and the most memory
// the process held meanwhile above what it held before.
struct Made {
    int status = ROUTINE_STATUS_ERROR;
    std::vector<std::string> outputs;
    int64_t peak = 0;
};

Made makeOutputs(const std::vector<VppOutput>& outs) {
    Made made;
    const ExecuteBuffer::Ptr picture = solidPicture(RGB4, 40, 30, 200, 100, 50);
    PeakGrowth growth;
    {
        VppRun run(outs);
        run.ep.frames.push_back({{"input", picture}});
        made.status = run.execute();
        if (made.status == ROUTINE_STATUS_OK && run.ep.finished.size() == 1) {
            for (size_t i = 0; i < outs.size(); ++i) {
                const ExecuteBuffer& out = *run.ep.finished[0].outputs.at("output" + std::to_string(i));
                made.outputs.emplace_back(static_cast<const char*>(out.m_buf), static_cast<size_t>(out.m_len));
            }
        }
    }
    made.peak = growth.bytes();
    return made;
}

}  // namespace

// An output costs memory in proportion to its own size wherever it is
// placed: outputs at the far corner of the 16384 x 16384 the outputs may
// use take no more memory than the same outputs at the top (before, a
// surface of every row and column up to the output: a pixel at the corner
// took a gigabyte), and are the same pictures byte for byte.
TEST(VppRoutine, AnOutputCostsItsOwnSizeWhereverItIsPlaced) {
    PeakGrowth probe;
    if (!probe.ok()) GTEST_SKIP() << "the process cannot reset its memory peak (/proc/self/clear_refs)";
    std::vector<VppOutput> corner32;
    for (int i = 0; i < 8; ++i) corner32.emplace_back(16352 - 32 * i, 16352 - 32 * (i % 2), 32, 32, i % 2 ? RGBP : RGB4);
    const struct {
        const char* what;
        std::vector<VppOutput> far;
    } cases[] = {
        {"a pixel of RGB4 at the far corner", {VppOutput(16383, 16383, 1, 1, RGB4)}},
        {"a pixel of BGR4 at the far right of the top row", {VppOutput(16383, 0, 1, 1, BGR4)}},
        {"RGBP at the far corner", {VppOutput(16380, 16379, 4, 5, RGBP)}},
        {"eight outputs of 32x32 near the far corner", corner32},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<VppOutput> top = c.far;
        for (VppOutput& o : top) o.m_iCropX = o.m_iCropY = 0;
        const Made atTop = makeOutputs(top);
        const Made placed = makeOutputs(c.far);
        ASSERT_EQ(atTop.status, ROUTINE_STATUS_OK);
        ASSERT_EQ(placed.status, ROUTINE_STATUS_OK);
        EXPECT_LT(placed.peak, atTop.peak + (4 << 20)) << "at the top " << atTop.peak << " bytes, placed "
                                                          << placed.peak;
        EXPECT_TRUE(placed.outputs == atTop.outputs) << "the outputs placed are not the pictures made at the top";
    }
}

// Every failure for want of memory names the output: its surface when the
// routine loads its program, the scaler's picture, and the picture its stage
// cuts out of it (the frame then goes no further, and none of its outputs
// stays with the stage). FFmpeg's allocator is held to a small size for the
// first two; the stage's copy runs out by the C++ allocator.
TEST(VppRoutine, EveryFailureForWantOfMemoryNamesTheOutput) {
    struct SmallAllocations {
        SmallAllocations() { av_max_alloc(1 << 20); }
        ~SmallAllocations() { av_max_alloc(INT_MAX); }
    };
    {
        sorv_test::LogCapture log;
        VppRun run({VppOutput(0, 0, 8, 8, RGB4), VppOutput(100, 50, 1024, 1024, RGBP)});
        SmallAllocations small;
        EXPECT_FALSE(run.vpp->loadProgram(run.program));
        EXPECT_TRUE(log.contains("CPU scaling routine: output 1 (100,50,1024,1024) in RGBP: no memory for its "
                                 "1024x1024 surface ("))
            << log.text();
    }
    {
        // A source of another size is read from a padded copy: no memory for it.
        sorv_test::LogCapture log;
        VppRun run({VppOutput(3, 4, 8, 8, BGR4)});
        ASSERT_TRUE(run.vpp->loadProgram(run.program));
        run.ep.frames.push_back({{"input", solidPicture(RGB4, 1024, 600, 1, 2, 3)}});
        SmallAllocations small;
        EXPECT_EQ(run.execute(), ROUTINE_STATUS_ERROR);
        EXPECT_TRUE(run.ep.finished.empty());
        EXPECT_TRUE(log.contains("CPU scaling routine: output 0 (3,4,8,8): no memory for the 8x8 picture it makes "
                                 "from the 1024x600 picture"))
            << log.text();
    }
    {
        struct NoMemoryForTheSecond : sorv_test::VppParam {
            void writeOutputBuffer(std::string& key, void* surface, int len) override {
                if (key == "output1") throw std::bad_alloc();
                VppParam::writeOutputBuffer(key, surface, len);
            }
        };
        sorv_test::LogCapture log;
        const std::vector<VppOutput> outs{VppOutput(0, 0, 8, 8, RGB4), VppOutput(16000, 16000, 300, 200, RGBP)};
        DeviceParam dp;
        auto vpp = Routine::getRoutine(ROUTINE_TYPE_CPU_VPP, dp);
        auto program = vppProgram(outs);
        NoMemoryForTheSecond ep;
        ep.rects = outs;
        ep.frames.push_back({{"input", solidPicture(RGB4, 40, 30, 1, 2, 3)}});
        EXPECT_EQ(vpp->executeProgram(program, &ep), ROUTINE_STATUS_ERROR);
        EXPECT_TRUE(ep.finished.empty());
        EXPECT_TRUE(ep.m_mapPendingOutputs.empty());
        EXPECT_TRUE(log.contains("CPU scaling routine: output 1 (16000,16000,300,200) in RGBP: no memory for the "
                                 "300x200 picture its stage cuts out of it (180000 bytes) for frame 0"))
            << log.text();
    }
}

namespace {

// What ffprobe says of `entries` ("codec_name", "nb_read_frames,width,height")
// of the file's first video stream, frames counted: its line without the
// line end; empty when it says nothing.
std::string ffprobeStream(const std::string& path, const std::string& entries) {
    std::string cmd = "ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=" + entries +
                      " -of csv=p=0 '" + path + "'";
    FILE* f = popen(cmd.c_str(), "r");
    if (f == nullptr) return "";
    char line[128] = {0};
    if (fgets(line, sizeof(line), f) == nullptr) line[0] = '\0';
    pclose(f);
    std::string text = line;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

// "<frames>,<width>,<height>" of the file's first video stream.
std::string ffprobeShape(const std::string& path) { return ffprobeStream(path, "nb_read_frames,width,height"); }

std::shared_ptr<PEncProgramParam> encProgram(const std::string& path, int w, int h) {
    auto program = std::make_shared<PEncProgramParam>(path, "");
    program->setDimensions(w, h);
    program->setFramerate(25, 1);
    program->setGopsize(10);
    return program;
}

// Runs the routine until it ends the stream; its final status.
int encodeAll(Routine& enc, std::shared_ptr<ProgramParam> program, sorv_test::EncParam& ep) {
    int status = ROUTINE_STATUS_OK;
    for (int i = 0; i < 100 && status == ROUTINE_STATUS_OK; ++i) status = enc.executeProgram(program, &ep);
    return status;
}

bool fileExists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

int ffprobeFrames(const std::string& path) {
    int n = -1;
    if (std::sscanf(ffprobeStream(path, "nb_read_frames").c_str(), "%d", &n) != 1) n = -1;
    return n;
}

}  // namespace

TEST(EncodeRoutine, EncodesPicturesIntoAFileAndHandsOnEveryPacket) {
    const std::string path = sorv_test::makeTempDir() + "/out.mp4";
    DeviceParam dp;
    auto enc = std::make_shared<CPUEncRoutine>(dp);
    auto program = encProgram(path, 64, 48);
    sorv_test::EncParam ep;
    for (int i = 0; i < 20; ++i) {
        ep.pictures.push_back(solidPicture(YUV420P, 64, 48, static_cast<uint8_t>(i * 10), 0, 0));
        if (i == 7) ep.pictures.push_back(nullptr);  // a frame without a picture: nothing to encode
    }
    EXPECT_EQ(encodeAll(*enc, program, ep), ROUTINE_STATUS_EOS);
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

// The configuration's codec types: "h265" encodes HEVC, "h264" (or none)
// H.264.
TEST(EncodeRoutine, CodecTypesOfTheConfiguration) {
    for (const char* type : {"h264", "h265"}) {
        SCOPED_TRACE(type);
        const std::string path = sorv_test::makeTempDir() + "/out.mp4";
        DeviceParam dp;
        CPUEncRoutine enc(dp);
        auto program = std::make_shared<PEncProgramParam>(path, type);
        program->setDimensions(64, 48);
        sorv_test::EncParam ep;
        for (int i = 0; i < 5; ++i) ep.pictures.push_back(solidPicture(YUV420P, 64, 48, 50, 0, 0));
        ASSERT_EQ(encodeAll(enc, program, ep), ROUTINE_STATUS_EOS);
        EXPECT_EQ(ffprobeStream(path, "codec_name"), std::string(type) == "h265" ? "hevc" : "h264");
        EXPECT_EQ(ffprobeFrames(path), 5);
    }
}

// Pictures of another size or format than the configured one are scaled and
// converted to it: the file holds every frame at the configured size. A
// buffer without a description is taken when it holds exactly one
// configured picture.
TEST(EncodeRoutine, PicturesOfAnotherSizeOrFormatAreScaledToTheConfiguredSize) {
    struct Case {
        const char* what;
        std::function<ExecuteBuffer::Ptr()> picture;
    };
    const Case cases[] = {
        {"larger YUV420P", [] { return solidPicture(YUV420P, 176, 144, 90, 0, 0); }},
        {"smaller RGB4", [] { return solidPicture(RGB4, 32, 24, 200, 10, 10); }},
        {"same size RGBP", [] { return solidPicture(RGBP, 96, 72, 10, 200, 10); }},
        {"undescribed YUV420P of the configured size", [] {
             auto pic = solidPicture(YUV420P, 96, 72, 60, 0, 0);
             for (int i = 0; i < 3; ++i) pic->m_arrSize[i] = pic->m_arrStride[i] = 0;
             pic->m_format = UNKNOWN;
             return pic;
         }},
    };
    DeviceParam dp;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = sorv_test::makeTempDir() + "/scaled.mp4";
        auto enc = std::make_shared<CPUEncRoutine>(dp);
        sorv_test::EncParam ep;
        for (int i = 0; i < 5; ++i) ep.pictures.push_back(c.picture());
        EXPECT_EQ(encodeAll(*enc, encProgram(path, 96, 72), ep), ROUTINE_STATUS_EOS);
        EXPECT_EQ(ffprobeShape(path), "96,72,5");
        std::remove(path.c_str());
    }
}

// Small sizes made from pictures of other sizes, which broke the heap when
// the encoder's conversion wrote past its picture (glibc aborts the
// process; the sanitizers' allocators do not notice, the scaler's own test
// does): each encodes every frame, from pictures of even and odd sides.
TEST(EncodeRoutine, EncodesSmallSizesFromPicturesOfOtherSizes) {
    const std::function<ExecuteBuffer::Ptr()> sources[] = {
        [] { return solidPicture(YUV420P, 16, 16, 90, 0, 0); },
        [] { return solidPicture(YUV420P, 320, 240, 90, 0, 0); },
        [] { return solidPicture(RGB4, 7, 5, 200, 10, 10); },
    };
    DeviceParam dp;
    const std::string path = sorv_test::makeTempDir() + "/small.mp4";
    for (size_t s = 0; s < 3; ++s) {
        for (const auto& [w, h] : {std::pair<int, int>{4, 4}, {4, 6}, {2, 4}}) {
            SCOPED_TRACE("source " + std::to_string(s) + " into " + std::to_string(w) + "x" + std::to_string(h));
            {
                CPUEncRoutine enc(dp);
                sorv_test::EncParam ep;
                for (int i = 0; i < 2; ++i) ep.pictures.push_back(sources[s]());
                ASSERT_EQ(encodeAll(enc, encProgram(path, w, h), ep), ROUTINE_STATUS_EOS);
            }
            EXPECT_EQ(ffprobeShape(path), std::to_string(w) + "," + std::to_string(h) + ",2");
            std::remove(path.c_str());
        }
    }
}

// A run that stops before its input ends (a repeat count) leaves pictures in
// an encoder with B-frames: they still reach the file when the routine goes.
TEST(EncodeRoutine, PicturesHeldByTheEncoderReachTheFileWhenTheRoutineGoesFirst) {
    const std::string path = sorv_test::makeTempDir() + "/held.mp4";
    {
        DeviceParam dp;
        auto enc = std::make_shared<CPUEncRoutine>(dp);
        auto program = encProgram(path, 64, 48);
        program->setMaxBFrames(2);
        sorv_test::EncParam ep;
        for (int i = 0; i < 12; ++i) ep.pictures.push_back(solidPicture(YUV420P, 64, 48, 10 * i, 0, 0));
        for (int i = 0; i < 12; ++i) ASSERT_EQ(enc->executeProgram(program, &ep), ROUTINE_STATUS_OK);
    }
    EXPECT_EQ(ffprobeShape(path), "64,48,12");
}

// What the routine cannot encode ends the stream in an error at once,
// instead of an empty file and success: an input that is no picture, an
// output whose folder does not exist.
TEST(EncodeRoutine, InputsAndOutputsItCannotUseFailWithAnError) {
    DeviceParam dp;
    {
        sorv_test::LogCapture log;
        auto enc = std::make_shared<CPUEncRoutine>(dp);
        sorv_test::EncParam ep;
        ep.pictures.push_back(makeOwnedCopy("not a picture", 13));
        ep.pictures.push_back(solidPicture(YUV420P, 64, 48, 10, 0, 0));
        EXPECT_EQ(encodeAll(*enc, encProgram("", 64, 48), ep), ROUTINE_STATUS_ERROR);
        ASSERT_EQ(ep.finished.size(), 1u);
        EXPECT_TRUE(sorv_test::hasEos(ep.finished[0].outputs));
        EXPECT_TRUE(log.contains("the input picture (13 bytes")) << log.text();
        EXPECT_TRUE(log.contains("it encodes 64x48 pictures")) << log.text();
    }
    {
        sorv_test::LogCapture log;
        auto enc = std::make_shared<CPUEncRoutine>(dp);
        EXPECT_FALSE(enc->loadProgram(encProgram("/nonexistent-folder/out.mp4", 64, 48)));
        EXPECT_TRUE(log.contains("Cannot create /nonexistent-folder/out.mp4: "
                                 "its folder /nonexistent-folder does not exist"))
            << log.text();
        sorv_test::EncParam ep;
        ep.pictures.push_back(solidPicture(YUV420P, 64, 48, 10, 0, 0));
        EXPECT_EQ(enc->executeProgram(encProgram("/nonexistent-folder/out.mp4", 64, 48), &ep), ROUTINE_STATUS_ERROR);
    }
}

TEST(EncodeRoutine, RefusesAPictureSizeItCannotEncode) {
    sorv_test::LogCapture log;
    DeviceParam dp;
    auto enc = std::make_shared<CPUEncRoutine>(dp);
    auto program = std::make_shared<PEncProgramParam>("", "");
    program->setDimensions(63, 48);
    EXPECT_FALSE(enc->loadProgram(program));
    EXPECT_TRUE(log.contains("Encoder needs an even picture size, got 63x48: set the encode width and height"));
    EXPECT_FALSE(enc->init_encoder());
}

// Settings the encoder refuses fail the program with one error naming the
// codec and the settings, whether the codec opens with the output file or
// at the first picture (no file); nothing of the output is left behind.
TEST(EncodeRoutine, SettingsTheEncoderRefusesFailWithAnErrorNamingThem) {
    struct Case {
        const char* what;
        int w, h, refs, bframes;
        const char* settings;
    };
    const Case cases[] = {
        {"pictures too small", 8, 8, 0, 0, "8x8 pictures, 25/1 fps, GOP 10, 0 B-frames"},
        {"too many reference frames", 64, 48, 9, 0, "64x48 pictures, 25/1 fps, GOP 10, 0 B-frames, 9 reference frames"},
        {"too many B-frames", 64, 48, 0, 20, "64x48 pictures, 25/1 fps, GOP 10, 20 B-frames"},
    };
    DeviceParam dp;
    for (const Case& c : cases) {
        for (bool toFile : {true, false}) {
            SCOPED_TRACE(std::string(c.what) + (toFile ? " into a file" : " without a file"));
            sorv_test::LogCapture log;
            const std::string path = toFile ? sorv_test::makeTempDir() + "/out.mp4" : "";
            auto program = std::make_shared<PEncProgramParam>(path, "h265");
            program->setDimensions(c.w, c.h);
            program->setFramerate(25, 1);
            program->setGopsize(10);
            program->setRefFramesNum(c.refs);
            program->setMaxBFrames(c.bframes);
            CPUEncRoutine enc(dp);
            sorv_test::EncParam ep;
            ep.pictures.push_back(solidPicture(YUV420P, c.w, c.h, 10, 0, 0));
            EXPECT_EQ(encodeAll(enc, program, ep), ROUTINE_STATUS_ERROR);
            EXPECT_TRUE(log.contains(std::string("Cannot open encoder libx265 with ") + c.settings + ": "))
                << log.text();
            if (toFile) EXPECT_FALSE(fileExists(path));
        }
    }
}

// A container that cannot hold the codec fails before any picture, and the
// file it began is removed; so is the file of an encode that fails later.
TEST(EncodeRoutine, AFailedEncodeRemovesTheFileItWasWriting) {
    DeviceParam dp;
    {
        sorv_test::LogCapture log;
        const std::string path = sorv_test::makeTempDir() + "/out.webm";
        CPUEncRoutine enc(dp);
        EXPECT_FALSE(enc.loadProgram(encProgram(path, 64, 48)));
        EXPECT_TRUE(log.contains("Cannot write the header of " + path)) << log.text();
        EXPECT_FALSE(fileExists(path));
    }
    {
        const std::string path = sorv_test::makeTempDir() + "/out.mp4";
        CPUEncRoutine enc(dp);
        sorv_test::EncParam ep;
        for (int i = 0; i < 3; ++i) ep.pictures.push_back(solidPicture(YUV420P, 64, 48, 10, 0, 0));
        ep.pictures.push_back(makeOwnedCopy("not a picture", 13));
        EXPECT_EQ(encodeAll(enc, encProgram(path, 64, 48), ep), ROUTINE_STATUS_ERROR);
        EXPECT_FALSE(fileExists(path));
    }
}

namespace {

// Six grey pictures of `w` x `h` for an encoder.
void sixPictures(sorv_test::EncParam& ep, int w, int h) {
    for (int i = 0; i < 6; ++i) ep.pictures.push_back(solidPicture(YUV420P, w, h, static_cast<uint8_t>(40 + 20 * i), 0, 0));
}

}  // namespace

// Every container FFmpeg writes H.264 and HEVC into holds every frame,
// Matroska among them (its header takes the codec's own header data, so the
// codec is open before the header is written); a container that cannot hold
// the codec is refused before any picture, naming both, and leaves no file.
// So is a bare stream of another codec (raw video ".yuv", ".mjpeg", raw
// HEVC), which would hold the codec under a name that says otherwise.
TEST(EncodeRoutine, EveryContainerHoldsEveryFrameOrIsRefusedNamingTheCodec) {
    const struct {
        const char* type;
        const char* codec;  // as ffprobe names it
        std::vector<const char*> hold, refuse;
    } cases[] = {
        {"h264", "h264", {"mkv", "mp4", "mov", "nut", "ts", "flv", "avi", "m4v", "3gp", "mpg", "mxf", "asf", "h264"},
         {"webm", "ogv", "yuv", "mjpeg", "hevc"}},
        {"h265", "hevc", {"mkv", "mp4", "mov", "nut", "ts", "mpg", "hevc"},
         {"flv", "avi", "m4v", "3gp", "asf", "mxf", "webm", "yuv", "mjpeg", "h264"}},
    };
    sorv_test::MediaDir dir;
    DeviceParam dp;
    for (const auto& c : cases) {
        for (const char* ext : c.hold) {
            SCOPED_TRACE(std::string(c.type) + " in ." + ext);
            sorv_test::LogCapture log;
            const std::string path = dir / (std::string(c.type) + "." + ext);
            auto program = std::make_shared<PEncProgramParam>(path, c.type);
            program->setDimensions(64, 48);
            CPUEncRoutine enc(dp);
            sorv_test::EncParam ep;
            sixPictures(ep, 64, 48);
            EXPECT_EQ(encodeAll(enc, program, ep), ROUTINE_STATUS_EOS) << log.text();
            EXPECT_EQ(ffprobeStream(path, "codec_name"), c.codec);
            EXPECT_EQ(ffprobeFrames(path), 6);
        }
        for (const char* ext : c.refuse) {
            SCOPED_TRACE(std::string(c.type) + " refused by ." + ext);
            sorv_test::LogCapture log;
            const std::string path = dir / (std::string(c.type) + "." + ext);
            auto program = std::make_shared<PEncProgramParam>(path, c.type);
            program->setDimensions(64, 48);
            CPUEncRoutine enc(dp);
            EXPECT_FALSE(enc.loadProgram(program));
            EXPECT_TRUE(log.contains("Cannot write the header of " + path + ": its container (")) << log.text();
            EXPECT_TRUE(log.contains(std::string(c.codec) + " video")) << log.text();
            EXPECT_FALSE(fileExists(path));
        }
    }
}

// Whatever the time base, the file plays at the frame rate asked with every
// frame: a time base in which a frame lasts a whole number of units is used
// as it is; any other (coarser than a frame, or not dividing it) gives way
// to the nearest one that does, with a warning naming both. Each part of the
// rate and the time base's numerator have their own default, so
// framerateDen alone takes effect.
TEST(EncodeRoutine, TheOutputPlaysAtTheRateAskedWhateverTheTimeBase) {
    const struct {
        int rateNum, rateDen, baseNum, baseDen;
        const char* rate;       // as ffprobe says it
        const char* duration;   // of 6 frames, in seconds
        const char* replaced;   // the time base used instead, or empty
    } cases[] = {
        {25, 0, 1, 10, "25/1", "0.240000", "1/25"},          {25, 0, 1, 1, "25/1", "0.240000", "1/25"},
        {25, 0, 2, 25, "25/1", "0.240000", "1/25"},          {60, 0, 1, 1000, "60/1", "0.100000", "1/1020"},
        {25, 0, 1, 30, "25/1", "0.240000", "1/25"},          {25, 0, 1, 1000, "25/1", "0.240000", ""},
        {30000, 1001, 1, 90000, "30000/1001", "0.200200", ""}, {0, 2, 0, 0, "25/2", "0.480000", ""},
        {50, 0, 0, 100, "50/1", "0.120000", ""},
    };
    sorv_test::MediaDir dir;
    DeviceParam dp;
    for (const auto& c : cases) {
        // Containers that keep the time stamps as exact as the encoder's
        // (Matroska keeps milliseconds).
        for (const char* ext : {"mp4", "ts"}) {
            const std::string what = std::to_string(c.rateNum) + "/" + std::to_string(c.rateDen) + " fps, time base " +
                                     std::to_string(c.baseNum) + "/" + std::to_string(c.baseDen) + " into ." + ext;
            SCOPED_TRACE(what);
            sorv_test::LogCapture log;
            const std::string path = dir / (std::string("rate.") + ext);
            auto program = std::make_shared<PEncProgramParam>(path, "");
            program->setDimensions(64, 48);
            program->setFramerate(c.rateNum, c.rateDen);
            program->setTimebase(c.baseNum, c.baseDen);
            CPUEncRoutine enc(dp);
            sorv_test::EncParam ep;
            sixPictures(ep, 64, 48);
            ASSERT_EQ(encodeAll(enc, program, ep), ROUTINE_STATUS_EOS) << log.text();
            EXPECT_EQ(ffprobeStream(path, "avg_frame_rate"), c.rate);
            EXPECT_EQ(ffprobeFrames(path), 6);
            EXPECT_EQ(ffprobeStream(path, "duration"), c.duration);
            if (*c.replaced != '\0') {
                EXPECT_TRUE(log.contains("; " + std::string(c.replaced) + ", in which a frame lasts ")) << log.text();
            } else {
                EXPECT_FALSE(log.contains("cannot carry")) << log.text();
            }
        }
    }
}

// AVI keeps no time stamps: its header's rate is the stream's time base, and
// a frame lasting several units of it is followed by empty chunks. Whatever
// the time base asked, an AVI file is written at its frame rate, a chunk a
// frame.
TEST(EncodeRoutine, AnAviFileIsWrittenAtItsFrameRateAChunkAFrame) {
    sorv_test::MediaDir dir;
    DeviceParam dp;
    for (const auto& base : {std::make_pair(1, 600), std::make_pair(1, 90000), std::make_pair(1, 25)}) {
        SCOPED_TRACE("time base " + std::to_string(base.first) + "/" + std::to_string(base.second));
        sorv_test::LogCapture log;
        const std::string path = dir / "rate.avi";
        auto program = std::make_shared<PEncProgramParam>(path, "");
        program->setDimensions(64, 48);
        program->setTimebase(base.first, base.second);
        CPUEncRoutine enc(dp);
        sorv_test::EncParam ep;
        sixPictures(ep, 64, 48);
        ASSERT_EQ(encodeAll(enc, program, ep), ROUTINE_STATUS_EOS) << log.text();
        EXPECT_EQ(ffprobeStream(path, "time_base"), "1/25");
        EXPECT_EQ(ffprobeStream(path, "r_frame_rate"), "25/1");
        EXPECT_EQ(ffprobeStream(path, "nb_frames"), "6");
        EXPECT_EQ(ffprobeFrames(path), 6);
    }
}

// The encoder's own way to small sizes from pictures of other sizes, with
// its input picture in memory of exactly the picture's size that ends where
// the process may not write: libswscale's vector code writes past the end
// of such a picture's rows, so the encoder converts into it only by a copy
// (a conversion straight into it faults at once).
TEST(VideoEncoder, ConvertsPicturesOfOtherSizesIntoExactlySizedMemory) {
    const std::function<ExecuteBuffer::Ptr()> sources[] = {
        [] { return solidPicture(YUV420P, 16, 16, 90, 0, 0); },
        [] { return solidPicture(YUV420P, 320, 240, 90, 0, 0); },
        [] { return solidPicture(RGB4, 7, 5, 200, 10, 10); },
    };
    for (size_t s = 0; s < std::size(sources); ++s) {
        for (const auto& [w, h] : {std::pair<int, int>{4, 4}, {4, 6}, {2, 4}, {6, 2}}) {
            SCOPED_TRACE("source " + std::to_string(s) + " into " + std::to_string(w) + "x" + std::to_string(h));
            EncProgramParam program("", "h264");
            program.setDimensions(w, h);
            VideoEncoder encoder;
            ASSERT_TRUE(encoder.open(program, YUV420P, 1, "ultrafast"));
            int made = 0;
            encoder.setInputMemory([&made](int width, int height, AVPixelFormat format) {
                const int bytes = av_image_get_buffer_size(format, width, height, 1);
                auto* memory = new GuardedBytes(static_cast<size_t>(bytes));
                AVFrame* frame = av_frame_alloc();
                frame->format = format;
                frame->width = width;
                frame->height = height;
                frame->buf[0] = av_buffer_create(
                    memory->data(), bytes, [](void* owner, uint8_t*) { delete static_cast<GuardedBytes*>(owner); },
                    memory, 0);
                av_image_fill_arrays(frame->data, frame->linesize, memory->data(), format, width, height, 1);
                ++made;
                return frame;
            });
            std::vector<AVPacket*> packets;
            for (int i = 0; i < 3; ++i) {
                PictureView view;
                const ExecuteBuffer::Ptr picture = sources[s]();
                ASSERT_TRUE(viewPicture(*picture, view));
                ASSERT_TRUE(encoder.encode(view, packets));
            }
            ASSERT_TRUE(encoder.finish(packets));
            EXPECT_EQ(made, 1);
            EXPECT_EQ(packets.size(), 3u);
            for (AVPacket* pkt : packets) av_packet_free(&pkt);
        }
    }
}
