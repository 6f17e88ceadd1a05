// Pictures through sorv_launcher and sorv_image_test as a user runs them:
// one red picture reaches a network with the same bytes from a clip and from
// an image. Every run is a child process under the test's time-out.
#include <gtest/gtest.h>

#include <fstream>

#include "fixtures.h"
#include "program_runner.h"

using program_test::Program;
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
