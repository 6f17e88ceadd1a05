// The sample programs run for real: sorv_image_test feeds generated images
// through the image pipeline, decode_sample decodes the generated clip.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "fixtures.h"
#include "program_runner.h"

using program_test::Program;
using sorv_test::readFile;

namespace {

const int kClipFrames = 48;

std::string sampleConfig(const std::string& name) { return std::string(SORV_SAMPLE_CONFIG_DIR) + "/" + name; }

std::string writeImage(const std::string& dir, const std::string& name, int width, int height) {
    cv::Mat image(height, width, CV_8UC3);
    cv::randu(image, cv::Scalar::all(0), cv::Scalar::all(255));
    const std::string path = dir + "/" + name;
    EXPECT_TRUE(cv::imwrite(path, image));
    return path;
}

TEST(ImageSample, FeedsEveryImageAndTheEndOfStream) {
    const std::string dir = sorv_test::makeTempDir("image_sample");
    const std::string a = writeImage(dir, "a.png", 176, 144);
    const std::string b = writeImage(dir, "b.png", 320, 240);
    Program p({sorv_test::binPath("sorv_image_test"), "-f", sampleConfig("image.cfg"), "-url", a, b}, dir, "",
              {{"GLOG_v", "16"}});
    ASSERT_EQ(p.wait(), 0) << p.err();
    EXPECT_EQ(p.out(), "enter executor_fun\n");
    // Both frames went through every stage, each once; the run ended (its
    // summary is printed) only because the "eos" after them ended it.
    EXPECT_EQ(readFile(dir + "/sample_detections_0.txt"), "frame 0 detect 56\nframe 1 detect 56\n");
    EXPECT_NE(p.err().find("Iter[0] fps="), std::string::npos) << p.err();
}

TEST(ImageSample, UsageAndMissingConfiguration) {
    const std::string dir = sorv_test::makeTempDir("image_sample");
    Program usage({sorv_test::binPath("sorv_image_test"), "-url", "x.png", "-h"}, dir);
    Program help({sorv_test::binPath("sorv_image_test"), "-h", "-f", sampleConfig("image.cfg")}, dir);
    const std::string text =
        "\n./sorv_image_test [OPTION]\nOptions:\n\n"
        "    -h                   Print a usage message\n"
        "    -url \"<path>\"     imageurl patch.\n"
        "    -f \"<path>\"          Load config file.\n"
        "Example:\n"
        "./sorv_image_test -f image_test/image_test.cfg -url image_url1 image_url2\n";
    EXPECT_EQ(help.wait(), 0);
    // After "-url" every argument is an image path, "-h" included.
    EXPECT_EQ(usage.wait(), 255);
    // The fixed text, said to be a form, then an example whose files exist
    // in this build tree, naming the program as it was started.
    const std::string out = help.out();
    ASSERT_EQ(out.substr(0, text.size()), text);
    const std::string example = sorv_test::binPath("sorv_image_test") + " -f " + sampleConfig("image.cfg") +
                                " -url " + sorv_test::fixture("red.png");
    EXPECT_EQ(out.substr(text.size()),
              "    (a form: image_test/image_test.cfg stands for a pipeline file with an [ImageInput]\n"
              "    section, image_url1 image_url2 for the pictures fed to it, in order)\n"
              "With this build's sample pipeline, which writes sample_detections_0.txt here:\n" +
                  example + "\n"
                  "It prints \"enter executor_fun\" on standard output when its pipeline's thread\n"
                  "starts; the pipeline's report and errors go to standard error.\n");
    // The example runs as printed, pasted into a shell.
    Program example_run({"/bin/sh", "-c", example}, dir);
    EXPECT_EQ(example_run.wait(), 0) << example_run.err();
    EXPECT_EQ(example_run.out(), "enter executor_fun\n");
    EXPECT_EQ(readFile(dir + "/sample_detections_0.txt").rfind("frame 0 detect ", 0), 0u);
    // Started by another name, with a blank in it: the example names it so.
    const std::string blank = dir + "/with blank";
    ASSERT_EQ(mkdir(blank.c_str(), 0755), 0);
    ASSERT_EQ(symlink(sorv_test::binPath("sorv_image_test").c_str(), (blank + "/image test").c_str()), 0);
    Program renamed({blank + "/image test", "-h"}, dir);
    EXPECT_EQ(renamed.wait(), 0);
    EXPECT_NE(renamed.out().find("\n'" + blank + "/image test' -f "), std::string::npos) << renamed.out();

    // Every help or version flag users try is the usage, whatever else is
    // given; nothing is run.
    for (const std::vector<std::string>& words :
         {std::vector<std::string>{"--help"}, {"-help"}, {"--h"}, {"-helpshort"}, {"--version"}, {"-?"},
          {"-f", sampleConfig("image.cfg"), "--help", "-url", sorv_test::fixture("red.png")},
          {"-f", "/no/such.cfg", "-version"}}) {
        std::vector<std::string> argv{sorv_test::binPath("sorv_image_test")};
        argv.insert(argv.end(), words.begin(), words.end());
        Program p(argv, dir);
        EXPECT_EQ(p.wait(), 0) << words[0] << "\n" << p.err();
        EXPECT_EQ(p.out().substr(0, text.size()), text) << words[0];
        EXPECT_EQ(p.err(), "") << words[0];
    }

    // No configuration: the usage, then the reason and a closing line, at
    // once (as a terminal shows both streams).
    for (const std::string& words : {std::string(), std::string(" -url x.png")}) {
        Program none({"/bin/sh", "-c", "exec 2>&1; exec " + sorv_test::binPath("sorv_image_test") + words}, dir);
        EXPECT_EQ(none.wait(), 255);
        const std::string both = none.out();
        EXPECT_EQ(both.substr(0, text.size()), text) << both;
        const size_t reason = both.find("[sorv][error]execute is null, return");
        EXPECT_NE(reason, std::string::npos) << both;
        EXPECT_GT(reason, both.find("starts; the pipeline's report and errors go to standard error.\n")) << both;
        EXPECT_NE(both.find("sorv_image_test: no pipeline: give its configuration file as -f <file>"),
                  std::string::npos)
            << both;
        EXPECT_EQ(both.find("\nenter executor_fun\n"), std::string::npos) << "a pipeline was started";
    }
}

// Every bad configuration ends within this many seconds, or the test fails.
const int kTimeLimit = 90;

TEST(ImageSample, FailedPipelineIsAFailure) {
    const std::string dir = sorv_test::makeTempDir("image_sample");
    const std::string a = writeImage(dir, "a.png", 64, 48);
    // The image pipeline without its [ImageInput] section: stage 3 would
    // wait for the frames of an input that no longer exists.
    std::string noInput = readFile(sampleConfig("image.cfg"));
    noInput.replace(noInput.find("[ImageInput]\ntag=1\n"), std::string("[ImageInput]\ntag=1\n").size(), "");
    std::ofstream(dir + "/no_input.cfg") << noInput;
    const struct {
        const char* name;
        std::string config;
        std::string error;
    } cases[] = {
        {"missing configuration", dir + "/missing.cfg", "config file: " + dir + "/missing.cfg"},
        {"no [ImageInput]", dir + "/no_input.cfg", "names stage 1, which no section has"},
        // A pipeline that runs without images: they are refused, and a
        // pipeline still running would be stopped.
        {"pipeline without image input", sampleConfig("pipeline.cfg"), "was not accepted by the pipeline"},
    };
    for (const auto& c : cases) {
        Program p({sorv_test::binPath("sorv_image_test"), "-f", c.config, "-url", a}, dir);
        EXPECT_EQ(p.waitAtMost(kTimeLimit), 255) << c.name << "\n" << p.err();
        EXPECT_FALSE(p.timedOut()) << c.name;
        EXPECT_NE(p.err().find(c.error), std::string::npos) << c.name << "\n" << p.err();
        EXPECT_NE(p.err().find("sorv_image_test: the pipeline "), std::string::npos) << c.name << "\n" << p.err();
    }
}

// An image that cannot be read ends the program with its path and the
// reason, before anything reaches the pipeline's stages.
TEST(ImageSample, UnreadableImageIsNamed) {
    const std::string dir = sorv_test::makeTempDir("image_sample");
    const std::string good = writeImage(dir, "good.png", 64, 48);
    std::ofstream(dir + "/empty.png").close();
    std::string damaged = readFile(good);
    damaged.replace(0, 16, std::string(16, 'x'));
    std::ofstream(dir + "/damaged.png", std::ios::binary) << damaged;
    const struct {
        std::string path, reason;
    } cases[] = {
        {dir + "/missing.png", "No such file or directory"},
        {dir + "/empty.png", "the file is empty"},
        {dir + "/damaged.png", "OpenCV cannot decode it"},
    };
    for (const auto& c : cases) {
        Program p({sorv_test::binPath("sorv_image_test"), "-f", sampleConfig("image.cfg"), "-url", good, c.path}, dir);
        EXPECT_EQ(p.waitAtMost(kTimeLimit), 255) << c.path << "\n" << p.err();
        EXPECT_FALSE(p.timedOut()) << c.path;
        EXPECT_NE(p.err().find("sorv_image_test: image " + c.path + " cannot be read: " + c.reason), std::string::npos)
            << p.err();
        EXPECT_EQ(p.err().find("holds no picture"), std::string::npos) << p.err();
    }
}

// decode_sample on a generated clip, dumping frames.
Program decodeClip(const std::string& dir, std::vector<std::string> args, const std::string& clip = "clip_small.mp4",
                   std::map<std::string, std::string> env = {}) {
    std::vector<std::string> argv{sorv_test::binPath("decode_sample"), "-s", sorv_test::fixture(clip), "-d"};
    argv.insert(argv.end(), args.begin(), args.end());
    return Program(argv, dir, "", std::move(env));
}

// The dynamic loader names every library it opens on standard error, as
// "file=<name> [...": the GPU metrics library "libmd.so" among them (the
// system's libmd.so.0 is another).
const std::map<std::string, std::string> kLoaderTrace{{"LD_DEBUG", "files"}};

TEST(DecodeSample, CpuDecodeDumpsEveryFrameOfEachOutput) {
    const std::string dir = sorv_test::makeTempDir("decode_sample");
    Program p = decodeClip(dir, {"-w", "176", "-h", "144", "-a", "88,72:1920:64,48", "-dCPU"}, "clip_small.mp4",
                           kLoaderTrace);
    ASSERT_EQ(p.wait(), 0) << p.err();
    EXPECT_EQ(p.out().rfind("Task Execute for ", 0), 0u) << p.out();
    EXPECT_NE(p.out().find("ms\n"), std::string::npos) << p.out();
    // "1920" alone is no w,h pair and is skipped; each output gets one
    // picture per frame of the clip.
    const std::map<std::string, size_t> dumps{
        {"dump_101376_176x144", 101376}, {"dump_25344_88x72", 25344}, {"dump_12288_64x48", 12288}};
    for (const auto& d : dumps) {
        EXPECT_EQ(readFile(dir + "/" + d.first).size(), d.second * kClipFrames) << d.first;
    }
    EXPECT_EQ(readFile(dir + "/dump_0_1920x0"), "");
    // Only the GenX routine (and the GenX device) open the GPU metrics
    // library; the CPU routine never touches it.
    EXPECT_EQ(p.err().find("file=libmd.so ["), std::string::npos) << p.err();
}

TEST(DecodeSample, WithoutDCpuTheGenXRoutineDecodes) {
    // The stand-in simulates one GenX device, so the default device is there.
    const std::string dir = sorv_test::makeTempDir("decode_sample");
    Program p = decodeClip(dir, {"-w", "64", "-h", "48"}, "clip_small.mp4", kLoaderTrace);
    ASSERT_EQ(p.wait(), 0) << p.err();
    EXPECT_EQ(p.out().rfind("Task Execute for ", 0), 0u) << p.out();
    EXPECT_EQ(readFile(dir + "/dump_12288_64x48").size(), 12288u * kClipFrames);
    EXPECT_NE(p.err().find("file=libmd.so ["), std::string::npos) << p.err();
}

TEST(DecodeSample, RepeatCountBoundsTheFrames) {
    const std::string dir = sorv_test::makeTempDir("decode_sample");
    Program p = decodeClip(dir, {"-w", "32", "-h", "32", "-r", "5", "-dCPU"});
    ASSERT_EQ(p.wait(), 0) << p.err();
    // One picture per execution of the task.
    EXPECT_EQ(readFile(dir + "/dump_4096_32x32").size(), 5u * 4096);
}

// A clip with B-frames: the pictures the decoder holds back are drained at
// the end, so every frame is dumped.
TEST(DecodeSample, EveryFrameOfAClipWithBFramesIsDecoded) {
    const std::string dir = sorv_test::makeTempDir("decode_sample");
    Program p = decodeClip(dir, {"-w", "32", "-h", "32", "-dCPU"}, "clip_bframes.mp4");
    ASSERT_EQ(p.wait(), 0) << p.err();
    EXPECT_EQ(readFile(dir + "/dump_4096_32x32").size(), 4096u * kClipFrames);
}

TEST(DecodeSample, HelpPrintsTheUsage) {
    const std::string dir = sorv_test::makeTempDir("decode_sample");
    // "-h" with an integer after it is the height; alone (last) or --help it
    // is the usage (tools/tests/options_test.py: every help and unknown word).
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-h"}, {"--help"}, {"-w", "32", "-h"}, {"--help", "-s", "x.mp4"}}) {
        std::vector<std::string> argv{sorv_test::binPath("decode_sample")};
        argv.insert(argv.end(), args.begin(), args.end());
        Program p(argv, dir);
        EXPECT_EQ(p.wait(), 0) << args.back() << "\n" << p.err();
        EXPECT_EQ(p.out().rfind("Usage: decode_sample -s <stream>", 0), 0u) << p.out();
        EXPECT_FALSE(std::regex_search(p.out(), std::regex("Task Execute for [0-9]+ms"))) << p.out();
    }
}

// Inputs and sizes a user gets wrong: an error that says what is wrong and
// exit status 1, never a silent 0, a wait or an overflow.
TEST(DecodeSample, BadInputsAndSizesEndWithAnErrorAndStatusOne) {
    const std::string dir = sorv_test::makeTempDir("decode_sample");
    const std::string clip = sorv_test::fixture("clip_small.mp4");
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> said;
    };
    const Case cases[] = {
        {{"-s", dir + "/missing.mp4"}, {"Cannot open " + dir + "/missing.mp4: No such file or directory"}},
        {{"-s", sorv_test::fixture("bad/empty.mp4")}, {"bad/empty.mp4: the file is empty"}},
        {{"-s", sorv_test::fixture("bad/truncated.mp4")}, {"bad/truncated.mp4: it is cut short: its mdat box ends"}},
        {{"-s", sorv_test::fixture("bad/audio_only.m4a")}, {"has no video stream (it holds 1 audio stream)"}},
        {{"-s", dir}, {"it is a folder"}},
        {{"-s", ""}, {"url is empty", "decoding an empty stream address (-s \"\") failed"}},
        {{"-s", sorv_test::fixture("clip_damaged.mp4")}, {"clip_damaged.mp4 is damaged: ", "packets or pictures could not be decoded"}},
        {{"-s", clip, "-w", "100000", "-h", "100000"}, {"output size 100000x100000 is out of range"}},
        {{"-s", clip, "-a", "64,48:-2,48"}, {"output size -2x48 is out of range"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv{sorv_test::binPath("decode_sample"), "-w", "32", "-h", "32", "-dCPU"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        Program p(argv, dir);
        EXPECT_EQ(p.wait(), 1) << c.args.size() << "\n" << p.err();
        for (const std::string& text : c.said) {
            EXPECT_NE(p.err().find(text), std::string::npos) << text << "\n" << p.err();
        }
        EXPECT_EQ(p.err().find("runtime error"), std::string::npos) << p.err();
    }
}

}  // namespace
