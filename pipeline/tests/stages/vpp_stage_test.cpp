/*
 * Tests PVppExecuteParam by driving its reads, writes and frame completion directly. The fixture's
 * make() builds a stage with 9 as its second argument, which the tests expect as the "9-" prefix
 * of sent keys. It then replaces the stage's retrieve and release hooks, so that a Surface plays a
 * routine's mapped memory and its counters record each hook call. Frames go in through push(), are
 * loaded by readInputBuffer, receive cut-out pictures through writeOutputBuffer and leave through
 * onFinish, whose sends a Recorder captures. Several tests end by checking that every map of a
 * surface was matched by an unmap.
 */
#include <gtest/gtest.h>

#include "PVppExecuteParam.h"
#include "log_capture.h"
#include "stage_test_util.h"

using namespace sorv;
using namespace stage_test;

namespace {

// A routine's output surface: `rows` rows of `pitch` bytes, byte i = i % 251.
struct Surface {
    // 251 does not divide the pitches used here (16, 64, 256, 512), so consecutive rows start at
    // different values, and a copy taken from the wrong row or column fails the memcmp checks.
    Surface(int pitch, int rows) : pitch(pitch), pixels(static_cast<size_t>(pitch * rows)) {
        for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<uint8_t>(i % 251);
    }
    int size() const { return static_cast<int>(pixels.size()); }
    int pitch;
    std::vector<uint8_t> pixels;
    // Counted by the hooks that make() installs; equal counts after a call mean the stage released
    // every surface it retrieved.
    int maps = 0, unmaps = 0;
};

struct VppStage : ::testing::Test {
    // Passed to the stage inside make(), so a test must change it before calling make().
    std::map<std::string, std::string> config{{"Type", "None"}};
    std::vector<std::shared_ptr<Routine>> routines;

    std::unique_ptr<PVppExecuteParam> make(std::vector<VppOutput> outputs) {
        auto stage = std::make_unique<PVppExecuteParam>(true, 9, outputs, config, routines);
        // The stage asks this hook for a surface's memory and pitch; counting here lets the tests
        // check that each retrieve is paired with a release.
        stage->m_fnRetrieve = [](void* s, int& pitch) -> void* {
            auto* surface = static_cast<Surface*>(s);
            ++surface->maps;
            pitch = surface->pitch;
            return surface->pixels.data();
        };
        stage->m_fnRelease = [](void* s) { ++static_cast<Surface*>(s)->unmaps; };
        return stage;
    }
};

// The rectangle of an output is picked by the number after the name's sixth
// character, clamped to the configured list.
TEST_F(VppStage, OutputNumberPicksRectangle) {
    // Two RGB4 rectangles at the origin, 1x1 and 2x1 pixels; at 4 bytes per pixel their cut-outs
    // are 4 and 8 bytes, so the stored length tells which rectangle was chosen.
    auto stage = make({VppOutput(0, 0, 1, 1, RGB4), VppOutput(0, 0, 2, 1, RGB4)});
    Surface surface(64, 4);
    struct Case {
        std::string name;
        int expectedLen;
    };
    // "output1-x" reads 1 and stops at the dash (8 bytes); "output5" is past the list and ends on
    // the last entry (8); "output-3", "output" and the letters of "outputab" all end on the first
    // entry (4).
    for (const Case& c : {Case{"output0", 4}, Case{"output1-x", 8}, Case{"output5", 8}, Case{"output-3", 4},
                          Case{"output", 4}, Case{"outputab", 4}}) {
        std::string name = c.name;
        stage->writeOutputBuffer(name, &surface, surface.size());
        ASSERT_TRUE(stage->m_mapOutputs[name]) << c.name;
        EXPECT_EQ(stage->m_mapOutputs[name]->m_len, c.expectedLen) << c.name;
    }
    // Six writes, each retrieving and releasing the surface exactly once.
    EXPECT_EQ(surface.maps, 6);
    EXPECT_EQ(surface.unmaps, 6);
}

TEST_F(VppStage, PackedAndPlanarRectanglesAreCutRowByRow) {
    {
        // Crop at x 16, y 8, 4x2 pixels: 4 bytes each gives 16-byte rows and 32 bytes in all; with
        // pitch 256 the first row starts at byte 8*256 + 16*4 = 2112.
        auto stage = make({VppOutput(16, 8, 4, 2, BGR4)});
        Surface surface(256, 16);
        std::string name = "output0";
        stage->writeOutputBuffer(name, &surface, surface.size());
        ExecuteBuffer::Ptr img = stage->m_mapOutputs[name];
        ASSERT_EQ(img->m_len, 32);
        auto* bytes = static_cast<uint8_t*>(img->m_buf);
        EXPECT_EQ(0, std::memcmp(bytes, &surface.pixels[8 * 256 + 64], 16));
        EXPECT_EQ(0, std::memcmp(bytes + 16, &surface.pixels[9 * 256 + 64], 16));
    }
    // Planar: the planes as the scaling routine lays them out.
    {
        // 4x10 planar at one byte per sample gives 3 * 4 * 10 = 120 bytes, packed plane after
        // plane: plane k at k*40, row r at r*4.
        auto stage = make({VppOutput(0, 0, 4, 10, RGBP)});
        Surface surface(64, 48);
        std::string name = "output0";
        stage->writeOutputBuffer(name, &surface, surface.size());
        ASSERT_EQ(stage->m_mapOutputs.count(name), 1u);
        ExecuteBuffer::Ptr img = stage->m_mapOutputs[name];
        ASSERT_EQ(img->m_len, 120);
        auto* bytes = static_cast<uint8_t*>(img->m_buf);
        for (int k = 0; k < 3; ++k) {
            for (int r : {0, 9}) {
                // The source planes are expected 16 rows apart on the 64-byte pitch (plane k at
                // k*16*64), of which only the first 10 rows are cut; rows 0 and 9 check both ends.
                EXPECT_EQ(0, std::memcmp(bytes + k * 40 + r * 4, &surface.pixels[k * 16 * 64 + r * 64], 4))
                    << "plane " << k << " row " << r;
            }
        }
    }
}

// Rectangles outside the surface, formats without a copy and names too
// short to carry a number store nothing and raise nothing.
TEST_F(VppStage, WritesThatCannotBeCutAreRefused) {
    struct Case {
        VppOutput out;
        std::string name;
        int surfaceLen;  // 0: size unknown
        std::string message;
    };
    Surface surface(64, 8);
    for (const Case& c : {
             // Rows 12 + 17 pixels at 4 bytes need 116 bytes, wider than the 64-byte pitch even
             // with no size known; rows 6 to 9 need 640 bytes of a 512-byte surface; with planes
             // 16 rows apart the third starts at byte 2048; a negative x and a zero width are
             // refused outright.
             Case{VppOutput(12, 0, 17, 1, RGB4), "output0", 0, "does not fit"},  // rows wider than the pitch
             Case{VppOutput(0, 6, 4, 4, RGB4), "output0", 512, "does not fit"},  // past the last row
             Case{VppOutput(0, 0, 4, 4, RGBP), "output0", 512, "does not fit"},  // planes past the end
             Case{VppOutput(-1, 0, 4, 1, RGB4), "output0", 512, "does not fit"},
             Case{VppOutput(0, 0, 0, 1, RGB4), "output0", 512, "does not fit"},
             Case{VppOutput(0, 0, 4, 4, BGRP), "output0", 512, "format 5 is not one the stage can cut out"},
             Case{VppOutput(0, 0, 4, 1, NV12), "output0", 512, "format 2 is not one the stage can cut out"},
             Case{VppOutput(0, 0, 4, 1, RGB4), "out", 512, "names no configured output"},
         }) {
        sorv_test::LogCapture log;
        auto stage = make({c.out});
        std::string name = c.name;
        // A refusal must be logged and leave m_mapOutputs empty instead of throwing.
        EXPECT_NO_THROW(stage->writeOutputBuffer(name, &surface, c.surfaceLen));
        EXPECT_TRUE(stage->m_mapOutputs.empty()) << c.name << " " << c.out.m_iCropX;
        EXPECT_TRUE(log.contains(c.message)) << log.text();
    }
    // Even a refused write must release whatever it retrieved.
    EXPECT_EQ(surface.maps, surface.unmaps);
}

TEST_F(VppStage, FinishSendsOutputsAndReleasesTheFrame) {
    auto stage = make({VppOutput(0, 0, 1, 1, RGB4)});
    Recorder rec(*stage);
    bool died = false;
    {
        // The watched buffer sets died only when its last holder lets go; the scope ends the
        // test's own map, so after it only the stage holds the buffer.
        BufferMap frame{{"2-input", watched(died)}};
        stage->push(0, frame);
    }
    std::string in = "2-input";
    bool eos = false;
    EXPECT_TRUE(stage->readInputBuffer(in, eos));
    Surface surface(16, 1);
    std::string out = "output0";
    // The fourth argument is the frame the output belongs to, matched by onFinish(0, 0) below.
    stage->writeOutputBuffer(out, &surface, 0, 0, 0);
    // Writing the output does not drop the loaded input; only finishing the frame does.
    EXPECT_FALSE(died);
    stage->onFinish(0, 0);
    EXPECT_TRUE(died);
    // A frame without outputs goes out as an empty map.
    stage->onFinish(1, 0);
    auto sent = rec.frames();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].buffers.count("9-output0"), 1u);
    EXPECT_TRUE(sent[1].buffers.empty());
    EXPECT_EQ(sent[1].frame, 1);
}

TEST_F(VppStage, EosOutputIsForwardedButDataNamedLikeItIsNot) {
    auto stage = make({VppOutput(0, 0, 1, 1, RGB4)});
    Recorder rec(*stage);
    Surface surface(16, 1);
    std::string eos = "eos", videos = "videos0";
    stage->writeOutputBuffer(videos, &surface, 0, 3, 0);
    // "videos0" is held among frame 3's pending outputs at this point.
    EXPECT_TRUE(stage->m_mapPendingOutputs.begin()->second["videos0"]);
    stage->writeOutputBuffer(eos, &surface, 0, 3, 0);
    // Finishing frame 3 sends only the "9-eos" key, with a null buffer; the pending "videos0" is
    // not sent.
    stage->onFinish(3, 0);
    auto sent = rec.frames();
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_EQ(sent[0].buffers.size(), 1u);
    EXPECT_EQ(sent[0].buffers.count("9-eos"), 1u);
    EXPECT_EQ(sent[0].buffers["9-eos"], nullptr);
}

TEST_F(VppStage, ReadsOfTheLoadedFrame) {
    sorv_test::LogCapture log;
    auto stage = make({VppOutput(0, 0, 1, 1, RGB4)});
    int handle = 0;
    ExecuteBuffer::Ptr input = pattern(32, 5);
    // A read with no destination returns this handle instead of copying.
    input->m_handle = &handle;
    ExecuteBuffer::Ptr meta = pattern(6, 1);
    BufferMap frame{{"input", input}, {"2-meta", meta}};
    stage->push(0, frame);
    BufferMap frame1{{"2-eos", nullptr}};
    // Frame 1 holds only a null "2-eos" entry, which the end-of-stream checks below rely on.
    stage->push(1, frame1);

    std::string in = "input", other = "2-meta", missing = "none";
    int len = 0;
    EXPECT_EQ(stage->readInputBuffer(in, len, nullptr), &handle);

    Surface surface(64, 1);
    // A 64-byte request for a 32-byte input copies the whole input into the surface and reports 32
    // back through len.
    len = 64;
    EXPECT_EQ(stage->readInputBuffer(in, len, &surface), &surface);
    EXPECT_EQ(len, 32);
    EXPECT_EQ(0, std::memcmp(surface.pixels.data(), input->m_buf, 32));
    // A request shorter than the input is refused and logged, and the surface is still unmapped.
    len = 16;
    EXPECT_EQ(stage->readInputBuffer(in, len, &surface), nullptr);
    EXPECT_TRUE(log.contains("[sorv][error]VPP length error request 16 but input 32"));
    EXPECT_EQ(surface.maps, surface.unmaps);

    uint8_t dst[4];
    len = 4;
    // A plain destination receives the first len bytes and the call returns the source buffer;
    // pattern(6, 1) makes byte 3 equal 1 + 3 = 4.
    EXPECT_EQ(stage->readInputBuffer(other, len, dst), meta->m_buf);
    EXPECT_EQ(len, 4);
    EXPECT_EQ(dst[3], 4);
    EXPECT_EQ(stage->readInputBuffer(missing, len, dst), nullptr);

    // Frame 1 holds only the null "2-eos", so reading "2-meta" from it reports end of stream: the
    // bool form sets eos and the length form sets len to -1.
    stage->m_iFrame = 1;
    bool eos = false;
    EXPECT_EQ(stage->readInputBuffer(other, eos), nullptr);
    EXPECT_TRUE(eos);
    len = 4;
    EXPECT_EQ(stage->readInputBuffer(other, len, dst), nullptr);
    EXPECT_EQ(len, -1);
}

// A decoder's own picture, whose chroma planes lie below rows the picture
// does not show, reaches a surface as the compact picture.
TEST_F(VppStage, CopiedInputOfAYuvPictureWithItsChromaApartIsCompact) {
    auto stage = make({VppOutput(0, 0, 1, 1, RGB4)});
    std::vector<uint8_t> compact;
    // 16x8 picture with 8 hidden luma rows: the compact picture is 128 luma + 2 * 32 chroma = 192
    // bytes, while the source buffer spans 16*16 + 64 + 32 = 352.
    BufferMap frame{{"input", yuvWithChromaApart(16, 8, 8, compact)}};
    stage->push(0, frame);
    std::string in = "input";
    Surface surface(512, 1);
    int len = 512;
    // The copy must gather the three planes into 192 contiguous bytes, skipping the hidden rows
    // and the 32-byte gap between the end of U (288) and the start of V (320).
    EXPECT_EQ(stage->readInputBuffer(in, len, &surface), &surface);
    ASSERT_EQ(len, static_cast<int>(compact.size()));
    EXPECT_EQ(0, std::memcmp(surface.pixels.data(), compact.data(), compact.size()));
}

TEST_F(VppStage, OutsideGraphModeOnlyMapsAndUnmaps) {
    auto stage = make({VppOutput(0, 0, 1, 1, RGB4)});
    Recorder rec(*stage);
    // Once disconnected, the length read returns the caller's destination, the end-of-stream read
    // returns null, writes only map and unmap, and onFinish sends nothing.
    stage->setConnected(false);
    std::string in = "input", out = "output0";
    uint8_t dst[4];
    int len = 4;
    bool eos = false;
    EXPECT_EQ(stage->readInputBuffer(in, len, dst), dst);
    EXPECT_EQ(stage->readInputBuffer(in, eos), nullptr);
    Surface surface(16, 1);
    stage->writeOutputBuffer(out, &surface, 0);
    EXPECT_EQ(surface.maps, 1);
    EXPECT_EQ(surface.unmaps, 1);
    EXPECT_TRUE(stage->m_mapOutputs.empty());
    stage->onFinish();
    EXPECT_TRUE(rec.frames().empty());
}

}  // namespace
