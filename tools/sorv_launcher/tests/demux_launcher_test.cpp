// sorv_launcher decoding clips of every codec and container, opened by the
// decoder's own url and read from a demux stage: both count the pictures
// ffprobe counts. Runs that process no frame fail with their cause, and
// raw streams can be played twice. Every run is a child process.
#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <memory>
#include <regex>

#include "fixtures.h"
#include "program_runner.h"

using program_test::occurrences;
using program_test::Program;

namespace {

std::string codecClip(const std::string& name) { return sorv_test::fixture("codecs/" + name); }

// A pipeline of a decode stage alone (`demux` false) or behind a demux stage
// that opens `clip`; `extra` lines end the [Decode] or [Demux] section.
std::string pipeline(const std::string& clip, bool demux, const std::string& extra = "") {
    std::string text =
        "[System]\npipeline=true\ncpu_decode=true\ntime=1000\nlog=19\ncpu_monitor_ratio=200000\n";
    if (demux) return text + "graph=2(1)\n[Demux]\nurl=" + clip + "\ntag=1\n" + extra + "\n[Decode]\nurl=packet\ntag=2\n";
    return text + "graph=2\n[Decode]\nurl=" + clip + "\ntag=2\n" + extra + "\n";
}

// How a launcher run ended.
struct LauncherRun {
    int status;
    std::string err;
};

// The launcher run on each configuration (each in a folder of its own), a
// few at a time.
std::vector<LauncherRun> runAll(const std::vector<std::string>& configs) {
    const size_t kAtOnce = 4;
    std::vector<LauncherRun> runs;
    for (size_t first = 0; first < configs.size(); first += kAtOnce) {
        std::vector<std::unique_ptr<Program>> batch;
        for (size_t i = first; i < configs.size() && i < first + kAtOnce; ++i) {
            const std::string dir = sorv_test::makeTempDir("launcher_demux");
            const std::string path = dir + "/run.cfg";
            std::ofstream(path) << configs[i];
            batch.push_back(std::make_unique<Program>(
                std::vector<std::string>{sorv_test::binPath("sorv_launcher"), "-f", path}, dir, "",
                std::map<std::string, std::string>{{"GLOG_v", "16"}}));
        }
        for (auto& p : batch) {
            const int status = p->wait();
            runs.push_back({status, p->err()});
        }
    }
    return runs;
}

// Pictures the decode stage gave, from its statistics line; -1 without one.
int decodedPictures(const std::string& err) {
    std::smatch m;
    static const std::regex count(R"(Decode fps:.* dec:\[count=(\d+)\()");
    return std::regex_search(err, m, count) ? std::stoi(m[1]) : -1;
}

int ffprobeFrames(const std::string& clip) {
    Program probe({"/usr/bin/ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                   "stream=nb_read_frames", "-of", "csv=p=0", clip},
                  sorv_test::makeTempDir("launcher_demux"));
    EXPECT_EQ(probe.wait(), 0) << probe.err();
    return std::atoi(probe.out().c_str());
}

}  // namespace

// Every codec, container and cut: through a demux stage the decoder takes
// the codec and its parameter sets from the container and leaves out the
// frames the container marks to be discarded, as the url path does.
TEST(LauncherDemux, EveryCodecAndCutDecodesBehindADemuxAsByUrlAndAsFFprobeCounts) {
    struct Case {
        const char* clip;
        bool demux;
    };
    std::vector<Case> cases;
    for (const char* name : {"h264.mp4", "h264.mkv", "h264.h264", "hevc.mp4", "hevc.mkv", "hevc.hevc", "vp9.webm",
                             "av1.mkv", "mpeg2.mpg", "mjpeg.avi", "ffv1.mkv"}) {
        if (std::string(name) == "av1.mkv" && !std::ifstream(codecClip(name))) {
            std::cout << "no AV1 clip: this ffmpeg has no AV1 encoder\n";
            continue;
        }
        cases.push_back({name, true});
    }
    // open_gop_cut.mp4 starts with an I-frame that is not an IDR frame: its
    // parameter sets are only in the container's header. idr_cut.mp4 holds
    // the frames from the IDR frame before its cut point, marked to be
    // discarded.
    for (const char* name : {"open_gop_cut.mp4", "idr_cut.mp4"}) {
        for (bool demux : {false, true}) cases.push_back({name, demux});
    }
    std::vector<std::string> configs;
    for (const Case& c : cases) configs.push_back(pipeline(codecClip(c.clip), c.demux));
    const std::vector<LauncherRun> runs = runAll(configs);
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(std::string(cases[i].clip) + (cases[i].demux ? " behind a demux" : " by url"));
        const int expected = ffprobeFrames(codecClip(cases[i].clip));
        ASSERT_GT(expected, 0);
        EXPECT_EQ(runs[i].status, 0) << runs[i].err;
        EXPECT_EQ(decodedPictures(runs[i].err), expected) << runs[i].err;
        EXPECT_EQ(occurrences(runs[i].err, "cannot be decoded"), 0u) << runs[i].err;
    }
}

// A run in which no frame was processed fails, with an error naming the
// cause; a damaged clip that still gives pictures keeps succeeding, and so
// does the 1x1 clip with the output its error proposes.
TEST(LauncherDemux, RunsThatProcessNoFrameFailWithTheirCause) {
    struct Case {
        const char* what;
        std::string config;
        std::string error;  // empty: the run succeeds
    };
    const std::string onePixel = codecClip("one_pixel.mp4"), noPackets = codecClip("no_packets.mkv");
    const std::string onePixelError = "Decode output 0 cannot be made from the stream's 1x1 pictures";
    const Case cases[] = {
        {"1x1 pictures into the default output", pipeline(onePixel, false), onePixelError},
        {"1x1 pictures behind a demux", pipeline(onePixel, true), onePixelError},
        {"no video packet", pipeline(noPackets, false), "gave no video packet"},
        {"no video packet behind a demux", pipeline(noPackets, true),
         "Cannot demux " + noPackets + ": its video stream has no packets"},
        {"codec without a decoder behind a demux", pipeline(codecClip("unknown.mkv"), true),
         "No decoder for codec unknown to FFmpeg (tag a64m)"},
        {"damaged clip", pipeline(sorv_test::fixture("clip_damaged.mp4"), true), ""},
        {"1x1 pictures into a 2x2 output", pipeline(onePixel, false, "out=(2,2,3)"), ""},
    };
    std::vector<std::string> configs;
    for (const Case& c : cases) configs.push_back(c.config);
    const std::vector<LauncherRun> runs = runAll(configs);
    for (size_t i = 0; i < runs.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.what);
        const std::string& err = runs[i].err;
        if (c.error.empty()) {
            EXPECT_EQ(runs[i].status, 0) << err;
            EXPECT_GT(decodedPictures(err), 0) << err;
            continue;
        }
        EXPECT_NE(runs[i].status, 0) << err;
        EXPECT_EQ(occurrences(err, c.error), 1u) << err;
        EXPECT_NE(err.find("the run failed"), std::string::npos) << err;
    }
}

// loop=2 on raw streams, which cannot seek: the second pass reads the file
// again from its start, behind a demux stage and by url.
TEST(LauncherDemux, LoopPlaysRawStreamsTwice) {
    const std::vector<LauncherRun> runs =
        runAll({pipeline(codecClip("h264.h264"), true, "loop=2"), pipeline(codecClip("hevc.hevc"), false, "loop=2")});
    for (const LauncherRun& r : runs) {
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(decodedPictures(r.err), 60) << r.err;
    }
}
