// Pictures through sorv_launcher and sorv_image_test as a user runs them:
// one red picture reaches a network with the same bytes from a clip and from
// an image; the scaled pictures of a [Vpp] stage are encoded; an encode that
// fails fails the run and leaves no file. Every run is a child process under
// the test's time-out.
#include <gtest/gtest.h>

#include <fstream>

#include "fixtures.h"
#include "program_runner.h"

#include <sys/stat.h>

using program_test::occurrences;
using program_test::Program;
using program_test::videoShape;
using sorv_test::readFile;

namespace {

// The stages behind the input (tag 1 image input, or tag 2 decoder): a
// scaling stage to the 32x32 planar RGB pictures of the channel-mean
// network, the network, and a generic stage whose hook writes
// the network's output of each frame to "means.txt".
std::string stagesBehind() {
    const std::string hooks = sorv_test::fixture("pyhooks/sorv_hooks.py");
    const std::string model = sorv_test::fixture("channel_means.onnx");
    return "[Vpp]\nmode=1\nout=(0,0,32,32,4)\ntag=3\nthread=1\n"
           "[Inference]\nmodel=" + model + "\nweight=" + model + "\nbatch=1\ntag=4\nthread=1\n"
           "[Generic]\ntag=5\nthread=1\npost_processing=" + hooks + ":record_floats\nget_object=" + hooks +
           ":get_object:means.txt\n";
}

std::string systemSection(const std::string& graph) {
    return "[System]\npipeline=true\ngraph=" + graph +
           "\noutputtag=5\ncpu_decode=true\ncpu_vpp=true\ncpu_inference=true\ntime=1000\nlog=17\n"
           "cpu_monitor_ratio=200000\n";
}

std::string writeConfig(const std::string& dir, const std::string& text) {
    const std::string path = dir + "/run.cfg";
    std::ofstream(path) << text;
    return path;
}

// What the network gave for the red picture read as an image by
// sorv_image_test.
std::string meansFromImage() {
    const std::string dir = sorv_test::makeTempDir("picture_paths");
    const std::string config = writeConfig(dir, systemSection("5(4(3(1)))") + "[ImageInput]\ntag=1\n" +
                                                    stagesBehind());
    Program p({sorv_test::binPath("sorv_image_test"), "-f", config, "-url", sorv_test::fixture("red.png")}, dir);
    EXPECT_EQ(p.wait(), 0) << p.err();
    return readFile(dir + "/means.txt");
}

// What the network gave for the red picture decoded from the one-frame clip
// into a 4-byte picture of `decodeFormat` (RGB4 0 or BGR4 1).
std::string meansFromClip(int decodeFormat) {
    const std::string dir = sorv_test::makeTempDir("picture_paths");
    const std::string config =
        writeConfig(dir, systemSection("5(4(3(2)))") + "[Decode]\nurl=" + sorv_test::fixture("red_ffv1.mkv") +
                             "\nout=(32,32," + std::to_string(decodeFormat) + ")\ntag=2\nthread=1\n" +
                             stagesBehind());
    Program p({sorv_test::binPath("sorv_launcher"), "-f", config}, dir);
    EXPECT_EQ(p.wait(), 0) << p.err();
    return readFile(dir + "/means.txt");
}

}  // namespace

// A solid red picture as a PNG and as a lossless clip: the network sees
// the same planes either way, red in the first plane of planar RGB,
// whichever 4-byte format the decoder gives the scaling stage.
TEST(LauncherPictures, ARedPictureReachesTheNetworkAlikeFromAClipAndFromAnImage) {
    const std::string red = "frame 0 4-channel_means 255.00 0.00 0.00\n";
    EXPECT_EQ(meansFromImage(), red);
    for (int decodeFormat : {0, 1}) {
        SCOPED_TRACE(decodeFormat);
        EXPECT_EQ(meansFromClip(decodeFormat), red);
    }
}

namespace {

// The sample encode pipeline (the clip decoded at 176x144, tag 2; scaled to
// 32x32 planar RGB, tag 3; the decoder's pictures encoded at 176x144, tag 6)
// with the first `from` of each change replaced by its `to`.
std::string encodeConfig(const std::vector<std::pair<std::string, std::string>>& changes) {
    std::string text = readFile(std::string(SORV_SAMPLE_CONFIG_DIR) + "/encode.cfg");
    for (const auto& c : changes) {
        const size_t at = text.find(c.first);
        EXPECT_NE(at, std::string::npos) << "no " << c.first << " in the configuration";
        if (at != std::string::npos) text.replace(at, c.first.size(), c.second);
    }
    return text;
}

bool fileExists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

// [Encode] behind [Vpp] encodes the scaled pictures (32x32 planar RGB, the
// network's input) at the encoder's size.
TEST(LauncherPictures, EncodeBehindAScalingStageEncodesTheScaledPictures) {
    const std::string dir = sorv_test::makeTempDir("picture_paths");
    const std::string config = encodeConfig({{"graph=5(4(3(2)))|6(2)", "graph=5(4(3(2)))|6(3)"}});
    Program p({sorv_test::binPath("sorv_launcher"), "-f", writeConfig(dir, config)}, dir);
    ASSERT_EQ(p.wait(), 0) << p.err();
    EXPECT_EQ(videoShape(dir, "sample_encoded.mp4"), "176,144,48");
}

// Settings the encoder refuses and a container that cannot hold the codec
// fail the run with one error naming them, and leave no output file.
TEST(LauncherPictures, AnEncodeThatFailsFailsTheRunAndLeavesNoFile) {
    const struct {
        const char* what;
        std::pair<std::string, std::string> change;
        std::string file;
        std::string error;
    } cases[] = {
        {"h265 with 9 reference frames", {"tag=6", "tag=6\ncodecType=h265\nrefsNum=9"}, "sample_encoded.mp4",
         "Cannot open encoder libx265 with 176x144 pictures, 25/1 fps, GOP 12, 0 B-frames, 9 reference frames: "},
        {"h265 with 20 B-frames", {"tag=6", "tag=6\ncodecType=h265\nmaxbFrames=20"}, "sample_encoded.mp4",
         "Cannot open encoder libx265 with 176x144 pictures, 25/1 fps, GOP 12, 20 B-frames: "},
        {"H.264 into WebM", {"url=sample_encoded.mp4", "url=out.webm"}, "out.webm", "Cannot write the header of out.webm"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string dir = sorv_test::makeTempDir("picture_paths");
        Program p({sorv_test::binPath("sorv_launcher"), "-f", writeConfig(dir, encodeConfig({c.change}))}, dir);
        EXPECT_NE(p.wait(), 0);
        EXPECT_EQ(occurrences(p.err(), c.error), 1u) << p.err();
        EXPECT_NE(p.err().find("the run failed"), std::string::npos) << p.err();
        EXPECT_FALSE(fileExists(dir + "/" + c.file));
    }
}
