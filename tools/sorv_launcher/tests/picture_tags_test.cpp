// What a picture's tags do, through sorv_launcher and sorv_image_test as a
// user runs them: a network sees the colours ffmpeg itself reads from a
// clip, whatever its matrix, range, bit depth and chroma layout; an encoded
// output carries its source's colour tags and display matrix; images and
// video are delivered as stored. Every run is a child process under the
// test's time-out, in a folder removed also when the test fails.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "fixtures.h"
#include "program_runner.h"

using program_test::Program;
using sorv_test::readFile;

namespace {

using Means = std::vector<std::array<double, 3>>;

// A temporary working folder, removed with everything in it.
struct WorkDir {
    std::string path = sorv_test::makeTempDir("picture_tags");
    ~WorkDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
};

std::string clip(const std::string& name) { return sorv_test::fixture("colour/" + name); }

// The three numbers after the last name of each line of `text`; lines of
// the channel-means hook ("frame 0 4-channel_means 254.00 0.00 0.00") and of
// a reference file ("254.00 0.00 0.00") alike.
Means parseMeans(const std::string& text) {
    Means means;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::vector<std::string> w;
        for (std::string s; words >> s;) w.push_back(s);
        if (w.size() < 3) continue;
        means.push_back({std::stod(w[w.size() - 3]), std::stod(w[w.size() - 2]), std::stod(w[w.size() - 1])});
    }
    return means;
}

void expectNear(const Means& got, const Means& want, double levels) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t f = 0; f < got.size(); ++f)
        for (int c = 0; c < 3; ++c)
            EXPECT_NEAR(got[f][c], want[f][c], levels) << "frame " << f << " channel " << c;
}

const char kSystem[] =
    "[System]\npipeline=true\ncpu_decode=true\ncpu_vpp=true\ncpu_inference=true\ntime=1000\nlog=17\n"
    "cpu_monitor_ratio=200000\n";

// The input stages of a clip: by url (tag 2), or behind a demux stage (tag
// 1) with the decoder (tag 2) reading its packets. `decodeOut` is the
// decoder's out= (empty: its default output).
std::string clipInput(const std::string& path, bool demux, const std::string& decodeOut) {
    const std::string out = decodeOut.empty() ? "" : "out=" + decodeOut + "\n";
    if (demux) return "[Demux]\nurl=" + path + "\ntag=1\n[Decode]\nurl=packet\n" + out + "tag=2\nthread=1\n";
    return "[Decode]\nurl=" + path + "\n" + out + "tag=2\nthread=1\n";
}

// The graph behind a clip input: "<stage>(2)" or "<stage>(2(1))".
std::string over(bool demux, const std::string& inner) {
    return inner + "(" + (demux ? "2(1)" : "2") + ")";
}

// A run of sorv_launcher on `config` in its own folder; started at once.
struct LauncherRun {
    WorkDir dir;
    std::unique_ptr<Program> program;
    explicit LauncherRun(const std::string& config) {
        std::ofstream(dir.path + "/run.cfg") << config;
        program = std::make_unique<Program>(
            std::vector<std::string>{sorv_test::binPath("sorv_launcher"), "-f", dir.path + "/run.cfg"}, dir.path);
    }
};

// The channel-mean network's reading of each frame of `path`: scaled to its
// 32x32 planar RGB input (tag 3), the network (tag 4), its output recorded
// by a generic stage (tag 5).
std::string channelMeansConfig(const std::string& path, bool demux, const std::string& decodeOut) {
    const std::string hooks = sorv_test::fixture("pyhooks/sorv_hooks.py");
    const std::string model = sorv_test::fixture("channel_means.onnx");
    return std::string(kSystem) + "graph=" + over(demux, "5(4(3") + "))\noutputtag=5\n" +
           clipInput(path, demux, decodeOut) + "[Vpp]\nmode=1\nout=(0,0,32,32,4)\ntag=3\nthread=1\n" +
           "[Inference]\nmodel=" + model + "\nweight=" + model + "\nbatch=1\ntag=4\nthread=1\n" +
           "[Generic]\ntag=5\nthread=1\npost_processing=" + hooks + ":record_floats\nget_object=" + hooks +
           ":get_object:means.txt\n";
}

// What ffprobe says of the first video stream of `file` for `entries`
// (csv, without the section name).
std::string probe(const std::string& dir, const std::string& file, const std::string& entries) {
    Program p({"/usr/bin/ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", entries, "-of",
               "csv=p=0", file},
              dir);
    EXPECT_EQ(p.wait(), 0) << p.err();
    std::string out = p.out();
    while (!out.empty() && (out.back() == '\n' || out.back() == ',')) out.pop_back();
    return out;
}

// What ffmpeg reads from `file` (w x h pictures): the mean R, G and B of
// each frame, with accurate rounding as the fixtures' references are read.
Means ffmpegReading(const std::string& dir, const std::string& file, int w, int h) {
    const std::string raw = dir + "/reading.rgb";
    Program p({"/usr/bin/ffmpeg", "-v", "error", "-y", "-i", file, "-sws_flags", "bilinear+accurate_rnd+full_chroma_int",
               "-f", "rawvideo", "-pix_fmt", "rgb24", raw},
              dir);
    EXPECT_EQ(p.wait(), 0) << p.err();
    const std::string bytes = readFile(raw);
    const size_t size = static_cast<size_t>(w) * h * 3;
    Means means;
    for (size_t at = 0; at + size <= bytes.size(); at += size) {
        std::array<double, 3> sum{0, 0, 0};
        for (size_t i = 0; i < size; ++i) sum[i % 3] += static_cast<unsigned char>(bytes[at + i]);
        for (double& s : sum) s /= static_cast<double>(w) * h;
        means.push_back(sum);
    }
    return means;
}

}  // namespace

// Six solid colours in clips of every kind of colour tagging reach the
// network within 3 levels of what ffmpeg reads from the same file, by url
// and behind a demux stage, through the decoder's default output and its
// packed 4-byte outputs; RGB4 and BGR4 give equal values.
TEST(PictureTags, TheNetworkSeesTheColoursFfmpegReads) {
    const char* const sources[] = {
        "h264_709_tv.mp4",      // BT.709 limited, 4:2:0 (cameras and phones)
        "h264_sd_untagged.mp4", // no tags: BT.601 limited
        "h264_hd_untagged.mp4", // no tags at 1280x720: still BT.601, as ffmpeg reads it
        "h264_444_709_tv.mkv",  // 4:4:4
        "h264_yuvj420p.mp4",    // full range as a yuvj format
        "hevc10_709_tv.mp4",    // 10-bit 4:2:0
        "hevc10_709_pc.mp4",    // 10-bit full range, handed out as yuv420p10
        "vp9_601_pc.webm",      // full range, handed out as yuv420p
        "ffv1_444p10_2020_tv.mkv",  // BT.2020, 10-bit 4:4:4
        "ffv1_rgb.mkv",         // RGB samples
        "gray_nut.nut",         // grey samples, no range tag: full range
        "gray16le_nut.nut",     // 16-bit grey, no range tag: full range
    };
    const struct {
        const char* what;
        bool demux;
        const char* out;
    } readings[] = {
        {"by url, default output", false, ""},
        {"by url, RGB4", false, "(32,32,0)"},
        {"by url, BGR4", false, "(32,32,1)"},
        {"behind Demux, RGB4", true, "(32,32,0)"},
        {"behind Demux, BGR4", true, "(32,32,1)"},
    };
    for (const char* source : sources) {
        SCOPED_TRACE(source);
        const Means reference = parseMeans(readFile(clip(source) + ".means"));
        ASSERT_EQ(reference.size(), 6u);
        std::vector<std::unique_ptr<LauncherRun>> runs;
        for (const auto& r : readings) runs.push_back(std::make_unique<LauncherRun>(channelMeansConfig(clip(source), r.demux, r.out)));
        std::vector<std::string> seen;
        for (size_t i = 0; i < runs.size(); ++i) {
            SCOPED_TRACE(readings[i].what);
            EXPECT_EQ(runs[i]->program->wait(), 0) << runs[i]->program->err();
            seen.push_back(readFile(runs[i]->dir.path + "/means.txt"));
            expectNear(parseMeans(seen.back()), reference, 3.0);
        }
        EXPECT_EQ(seen[1], seen[2]) << "RGB4 and BGR4 by url";
        EXPECT_EQ(seen[3], seen[4]) << "RGB4 and BGR4 behind Demux";
    }
}

// Decoded and encoded again, by url and behind a demux stage, directly or
// through a scaling stage's RGB pictures, a clip keeps its colour tags and
// its display matrix, and plays in its own colours.
TEST(PictureTags, AnEncodedOutputPlaysLikeItsSource) {
    const struct {
        const char* source;
        const char* reference;  // the fixture whose reading the output must give
        bool scaled;            // through a [Vpp] stage's RGBP output of the encoder's size
        int width, height;
        std::string tags;  // color_range, color_space, color_transfer, color_primaries and the rotation
    } cases[] = {
        {"h264_709_tv_rot90.mp4", "h264_709_tv_64x32.mp4", false, 64, 32, "tv,bt709,bt709,bt709,90"},
        {"h264_709_tv_rot90.mp4", "h264_709_tv_64x32.mp4", true, 32, 32, "tv,bt709,bt709,bt709,90"},
        {"hevc10_709_pc.mp4", "hevc10_709_pc.mp4", false, 64, 64, "pc,bt709,bt709,bt709"},
        // RGB samples are encoded as BT.601 limited range, and tagged so.
        {"ffv1_rgb.mkv", "ffv1_rgb.mkv", false, 64, 64, "tv,bt470bg,unknown,unknown"},
        // Untagged grey is full range, and the output says so.
        {"gray_nut.nut", "gray_nut.nut", false, 64, 64, "pc,unknown,unknown,unknown"},
    };
    const std::string entries = "stream=color_range,color_space,color_transfer,color_primaries:stream_side_data=rotation";
    for (const auto& c : cases) {
        for (bool demux : {false, true}) {
            SCOPED_TRACE(std::string(c.source) + (demux ? " behind Demux" : " by url") + (c.scaled ? ", scaled" : ""));
            const std::string size = std::to_string(c.width) + "," + std::to_string(c.height);
            const std::string config = std::string(kSystem) + "graph=" + over(demux, c.scaled ? "6(3" : "6") +
                                       (c.scaled ? ")" : "") + "\noutputtag=6\n" + clipInput(clip(c.source), demux, "") +
                                       (c.scaled ? "[Vpp]\nmode=1\nout=(0,0," + size + ",4)\ntag=3\nthread=1\n" : "") +
                                       "[Encode]\nurl=out.mp4\nwidth=" +
                                       std::to_string(c.width) + "\nheight=" + std::to_string(c.height) +
                                       "\ntag=6\nthread=1\n";
            LauncherRun run(config);
            ASSERT_EQ(run.program->wait(), 0) << run.program->err();
            EXPECT_EQ(probe(run.dir.path, "out.mp4", entries), c.tags);
            expectNear(ffmpegReading(run.dir.path, "out.mp4", c.width, c.height),
                       parseMeans(readFile(clip(c.reference) + ".means")), 3.0);
        }
    }
}

// One rule for rotation: pictures are delivered as stored. A photo with an
// EXIF orientation reaches the stages behind the image input at its stored
// size, as a clip with a display matrix reaches those behind its decoder.
TEST(PictureTags, ImagesAndVideoAreDeliveredAsStored) {
    const std::string hooks = sorv_test::fixture("pyhooks/sorv_hooks.py");
    const std::string recorder =
        "[Generic]\ntag=5\nthread=1\npost_processing=" + hooks + ":record_sizes\nget_object=" + hooks +
        ":get_object:sizes.txt\n";
    {
        SCOPED_TRACE("image");
        WorkDir dir;
        std::ofstream(dir.path + "/run.cfg") << kSystem << "graph=5(1)\noutputtag=5\n[ImageInput]\ntag=1\n" << recorder;
        Program p({sorv_test::binPath("sorv_image_test"), "-f", dir.path + "/run.cfg", "-url", clip("exif_rot90.jpg")},
                  dir.path);
        ASSERT_EQ(p.wait(), 0) << p.err();
        EXPECT_EQ(readFile(dir.path + "/sizes.txt"), "frame 0 1-dec_output_64x32 64x32\n");
    }
    {
        SCOPED_TRACE("video");
        LauncherRun run(std::string(kSystem) + "graph=5(2)\noutputtag=5\n" + clipInput(clip("h264_709_tv_rot90.mp4"), false, "") +
                recorder);
        ASSERT_EQ(run.program->wait(), 0) << run.program->err();
        const std::string sizes = readFile(run.dir.path + "/sizes.txt");
        EXPECT_EQ(sizes.substr(0, sizes.find('\n')), "frame 0 2-dec_output_64x32 64x32");
    }
}
