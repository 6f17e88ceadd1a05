// sorv_launcher on real media, as a user runs it: clips with B-frames by the
// decoder's own url and behind a demux stage, inputs and models a user gets
// wrong, and encode outputs of another size and of several streams. Every
// run is a child process under the test's time-out.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "fixtures.h"
#include "program_runner.h"

using program_test::occurrences;
using program_test::Program;
using program_test::videoShape;
using sorv_test::readFile;

namespace {

const int kClipFrames = 48;

std::string sampleText(const std::string& name) {
    return readFile(std::string(SORV_SAMPLE_CONFIG_DIR) + "/" + name);
}

// `text` with every `from` replaced by `to`; fails the test when there is none.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << "no " << from << " in the configuration";
    for (; at != std::string::npos; at = text.find(from, at + to.size())) text.replace(at, from.size(), to);
    return text;
}

// The sample pipeline's clip url as it stands in the configuration.
std::string sampleClipLine() { return "url=" + sorv_test::fixture("clip_small.mp4"); }

// The sample pipeline with the decoder reading packets from a demux stage
// (tag 1) that opens the clip.
std::string behindDemux(const std::string& text) {
    std::string t = replaced(text, "[Decode]\n" + sampleClipLine(),
                             "[Demux]\n" + sampleClipLine() + "\ntag=1\n[Decode]\nurl=packet");
    return replaced(t, "graph=5(4(3(2)))", "graph=5(4(3(2(1))))");
}

std::string writeConfig(const std::string& dir, const std::string& text) {
    const std::string path = dir + "/run.cfg";
    std::ofstream(path) << text;
    return path;
}

Program launcher(const std::string& dir, const std::string& config, std::vector<std::string> extra = {}) {
    std::vector<std::string> argv{sorv_test::binPath("sorv_launcher"), "-f", config};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return Program(argv, dir);
}

// The frame numbers the sample hook recorded, in the order it saw them.
std::vector<int> framesSeen(const std::string& dir) {
    std::istringstream lines(readFile(dir + "/sample_detections_0.txt"));
    std::vector<int> frames;
    std::string word1, word2;
    int frame = -1, detect = 0;
    while (lines >> word1 >> frame >> word2 >> detect) frames.push_back(frame);
    return frames;
}

// A clip with B-frames (48 frames, the sample's repeat count 48): every
// frame reaches the hook once and in order, whether the decoder opens the
// clip or reads packets from a demux stage.
TEST(LauncherMedia, EveryFrameOfAClipWithBFramesReachesTheHookOnceAndInOrder) {
    const std::string clip = "url=" + sorv_test::fixture("clip_bframes.mp4");
    for (bool demux : {false, true}) {
        SCOPED_TRACE(demux ? "behind a demux stage" : "opened by the decoder");
        const std::string dir = sorv_test::makeTempDir("launcher_media");
        std::string text = sampleText("pipeline.cfg");
        if (demux) text = behindDemux(text);
        Program p = launcher(dir, writeConfig(dir, replaced(text, sampleClipLine(), clip)));
        ASSERT_EQ(p.wait(), 0) << p.err();
        std::vector<int> expected(kClipFrames);
        for (int f = 0; f < kClipFrames; ++f) expected[static_cast<size_t>(f)] = f;
        EXPECT_EQ(framesSeen(dir), expected);
    }
}

// Inputs, models and outputs a user gets wrong: the run ends, with one error
// that names the file and what is wrong with it (FFmpeg's text, never a raw
// error number), and the pass sees the failed task; an input file that is
// not there is found before anything runs.
TEST(LauncherMedia, BadInputsModelsAndOutputsFailThePassWithOneErrorNamingTheFile) {
    const std::string dir = sorv_test::makeTempDir("launcher_media");
    const std::string pipeline = sampleText("pipeline.cfg");
    const std::string model = "model=" + sorv_test::fixture("tiny_detect.onnx");
    auto clip = [&](const std::string& path) { return replaced(pipeline, sampleClipLine(), "url=" + path); };
    auto net = [&](const std::string& path) { return replaced(pipeline, model, "model=" + path); };
    const std::string bad = sorv_test::fixture("bad");
    struct Case {
        const char* what;
        std::string config;
        std::string error;
    };
    const Case cases[] = {
        {"missing clip", clip(dir + "/missing.mp4"), "Cannot open " + dir + "/missing.mp4: No such file or directory"},
        {"empty clip", clip(bad + "/empty.mp4"), "Cannot open " + bad + "/empty.mp4: the file is empty"},
        {"truncated clip (its index was at its end)", clip(bad + "/truncated.mp4"),
         "Cannot open " + bad + "/truncated.mp4: it is cut short: its mdat box ends at byte "},
        {"folder as clip", clip(bad), "Cannot open " + bad + ": it is a folder, not a file"},
        {"audio only", clip(bad + "/audio_only.m4a"),
         "Cannot decode " + bad + "/audio_only.m4a: it has no video stream (it holds 1 audio stream)"},
        {"missing clip behind a demux",
         replaced(behindDemux(pipeline), sampleClipLine(), "url=" + dir + "/missing.mp4"),
         "Cannot open " + dir + "/missing.mp4: No such file or directory"},
        {"missing model", net(dir + "/missing.onnx"), "Cannot open model " + dir + "/missing.onnx: No such file"},
        {"truncated model", net(bad + "/truncated.onnx"), "Cannot read model " + bad + "/truncated.onnx: it is not"},
        {"not a model", net(bad + "/not_a_model.onnx"), "Cannot read model " + bad + "/not_a_model.onnx: it is not"},
        {"model of another input size", net(sorv_test::fixture("tiny_detect_64.onnx")),
         "takes input data as 3x64x64 items"},
        {"encode output in a missing folder",
         replaced(sampleText("encode.cfg"), "url=sample_encoded.mp4", "url=" + dir + "/nofolder/out.mp4"),
         "Cannot create " + dir + "/nofolder/out.mp4: its folder " + dir + "/nofolder does not exist"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Program p = launcher(dir, writeConfig(dir, c.config));
        EXPECT_NE(p.wait(), 0);
        const std::string err = p.err();
        EXPECT_EQ(occurrences(err, c.error), 1u) << err;
        // A file that is not there is found before anything runs.
        if (c.error.find("No such file or directory") != std::string::npos &&
            c.error.rfind("Cannot open model", 0) != 0) {
            EXPECT_NE(err.find("the run failed"), std::string::npos) << err;
            EXPECT_EQ(err.find("Test Start"), std::string::npos) << err;
            continue;
        }
        EXPECT_NE(err.find("the run failed"), std::string::npos) << err;
        EXPECT_NE(err.find("failed; the pass is stopped"), std::string::npos) << err;
        EXPECT_EQ(err.find("error -"), std::string::npos) << err;
    }
}

// [Encode] with another size than the decoded pictures: the file holds every
// frame at the configured size, also when the encoder makes B-frames. With
// two streams each writes its own file, "_<stream>" before the extension.
TEST(LauncherMedia, EncodeScalesToItsSizeAndEachStreamWritesItsOwnFile) {
    const std::string text = replaced(replaced(sampleText("encode.cfg"), "width=176", "width=320"), "height=144",
                                      "height=240");
    {
        const std::string dir = sorv_test::makeTempDir("launcher_media");
        Program p = launcher(dir, writeConfig(dir, text));
        ASSERT_EQ(p.wait(), 0) << p.err();
        EXPECT_EQ(videoShape(dir, "sample_encoded.mp4"), "320,240,48");
    }
    {
        const std::string dir = sorv_test::makeTempDir("launcher_media");
        Program p = launcher(dir, writeConfig(dir, text), {"-density", "2"});
        ASSERT_EQ(p.wait(), 0) << p.err();
        EXPECT_EQ(readFile(dir + "/sample_encoded.mp4"), "");
        for (const char* file : {"sample_encoded_0.mp4", "sample_encoded_1.mp4"}) {
            EXPECT_EQ(videoShape(dir, file), "320,240,48") << file;
        }
    }
    {
        // An encoder with B-frames holds pictures back; the run stops at its
        // repeat count (the clip's 48 frames) and still writes them all.
        const std::string dir = sorv_test::makeTempDir("launcher_media");
        Program p = launcher(dir, writeConfig(dir, replaced(text, "tag=6", "tag=6\nmaxbFrames=2")));
        ASSERT_EQ(p.wait(), 0) << p.err();
        EXPECT_EQ(videoShape(dir, "sample_encoded.mp4"), "320,240,48");
    }
}

}  // namespace
