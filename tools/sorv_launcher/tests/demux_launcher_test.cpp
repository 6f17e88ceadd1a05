// sorv_launcher decoding clips of every codec and container, opened by the
// decoder's own url and read from a demux stage: both count the pictures
// ffprobe counts. Runs that process no frame fail with their cause, and
// raw streams can be played twice. Every run is a child process.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <random>
#include <regex>
#include <set>
#include <sstream>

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

namespace {

// The video packets of `clip` as ffprobe reads them: position and size.
std::vector<std::pair<size_t, size_t>> packetsOf(const std::string& clip, std::vector<size_t>& keys) {
    Program probe({"/usr/bin/ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                   "packet=pos,size,flags", "-of", "csv=p=0", clip},
                  sorv_test::makeTempDir("launcher_demux"));
    EXPECT_EQ(probe.wait(), 0) << probe.err();
    std::vector<std::pair<size_t, size_t>> packets;
    std::istringstream lines(probe.out());
    for (std::string line; std::getline(lines, line);) {
        size_t size = 0, pos = 0;
        char flags[8] = {0};
        if (std::sscanf(line.c_str(), "%zu,%zu,%7s", &size, &pos, flags) != 3) continue;
        if (flags[0] == 'K' && !packets.empty()) keys.push_back(packets.size());
        packets.emplace_back(pos, size);
    }
    return packets;
}

// Whether FFmpeg's decoder says anything of `clip` (at the information
// level): whether it sees damage there.
bool ffmpegSeesDamage(const std::string& clip) {
    Program p({"/usr/bin/ffmpeg", "-nostdin", "-v", "info", "-i", clip, "-f", "null", "-"},
              sorv_test::makeTempDir("launcher_demux"));
    p.wait();
    return p.err().find("[h264 @") != std::string::npos;
}

// `bytes` with 60 bytes of noise from `seed` in the middle of `packet`.
std::string withNoise(std::string bytes, const std::pair<size_t, size_t>& packet, unsigned seed) {
    std::minstd_rand noise(seed);
    const size_t at = packet.first + packet.second / 2 - std::min<size_t>(packet.second / 2, 30);
    for (size_t i = 0; i < 60 && at + i < bytes.size(); ++i) bytes[at + i] = static_cast<char>(noise() & 0xff);
    return bytes;
}

}  // namespace

// An H.264 clip damaged right before each key frame (where FFmpeg's
// decoder sees it), decoded by sorv_launcher on frame threads: the decoder
// says so of a packet only after the key frame has gone to it, and is
// restarted at that key frame, whose packets are sent again. Eight tries on
// two decoder threads, four and eight each (one run of eight streams, each
// with a decoder of its own, for each count), by url, and on one and four
// behind a demux stage: every stream hands on the same pictures (their MD5
// as a generic stage's hook records them) as one thread does, none twice.
TEST(LauncherDemux, ARestartOnFrameThreadsHandsNoPictureOnTwice) {
    const std::string dir = sorv_test::makeTempDir("launcher_restart");
    const std::string intact = dir + "/idr.mkv", clip = dir + "/damaged.mkv";
    Program make({"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                  "testsrc2=size=176x144:rate=25", "-frames:v", "100", "-c:v", "libx264", "-bf", "3", "-g", "25",
                  intact},
                 dir);
    ASSERT_EQ(make.wait(), 0) << make.err();
    std::vector<size_t> keys;
    const std::vector<std::pair<size_t, size_t>> packets = packetsOf(intact, keys);
    ASSERT_EQ(keys.size(), 3u);
    std::string bytes = sorv_test::readFile(intact);
    for (size_t k : keys) {
        unsigned seed = 1;
        for (; seed <= 30; ++seed) {
            std::ofstream(clip, std::ios::binary) << withNoise(sorv_test::readFile(intact), packets[k - 1], seed);
            if (ffmpegSeesDamage(clip)) break;
        }
        ASSERT_LE(seed, 30u) << "no damage FFmpeg sees in packet " << k - 1;
        bytes = withNoise(bytes, packets[k - 1], seed);
    }
    std::ofstream(clip, std::ios::binary) << bytes;

    const std::string hooks = sorv_test::fixture("pyhooks/sorv_hooks.py");
    struct Run {
        int threads;
        bool demux;
        int streams;  // each a try: a decoder and a hook file of its own
    };
    const std::vector<Run> runs{{1, false, 1}, {2, false, 8}, {4, false, 8}, {8, false, 8}, {1, true, 1}, {4, true, 1}};
    std::vector<std::string> first;
    for (size_t from = 0; from < runs.size(); from += 3) {
        std::vector<std::unique_ptr<Program>> batch;
        std::vector<std::string> dirs;
        for (size_t i = from; i < runs.size() && i < from + 3; ++i) {
            const Run& r = runs[i];
            dirs.push_back(sorv_test::makeTempDir("launcher_restart"));
            const std::string decode = "out=(0,0,2)\ntag=2\nthread=" + std::to_string(r.threads) + "\n";
            std::ofstream(dirs.back() + "/run.cfg")
                << "[System]\npipeline=true\ncpu_decode=true\ntime=1000\nlog=19\ncpu_monitor_ratio=200000\n"
                << "outputtag=5\ndensity=" << r.streams << "\n"
                << (r.demux ? "graph=5(2(1))\n[Demux]\nurl=" + clip + "\ntag=1\n[Decode]\nurl=packet\n" + decode
                            : "graph=5(2)\n[Decode]\nurl=" + clip + "\n" + decode)
                << "[Generic]\ntag=5\nthread=1\npost_processing=" << hooks << ":record_pictures\nget_object=" << hooks
                << ":get_object:pictures_{d}.txt\n";
            batch.push_back(std::make_unique<Program>(
                std::vector<std::string>{sorv_test::binPath("sorv_launcher"), "-f", dirs.back() + "/run.cfg"},
                dirs.back()));
        }
        for (size_t i = 0; i < batch.size(); ++i) {
            const Run& r = runs[from + i];
            SCOPED_TRACE(std::to_string(r.threads) + " decoder threads" + (r.demux ? ", behind a demux" : ", by url"));
            ASSERT_EQ(batch[i]->wait(), 0) << batch[i]->err();
            for (int stream = 0; stream < r.streams; ++stream) {
                SCOPED_TRACE("stream " + std::to_string(stream));
                // "frame N pts P 2-dec_output_176x144 MD5" per picture.
                std::vector<std::string> md5s;
                std::istringstream lines(
                    sorv_test::readFile(dirs[i] + "/pictures_" + std::to_string(stream) + ".txt"));
                for (std::string line; std::getline(lines, line);) md5s.push_back(line.substr(line.rfind(' ') + 1));
                ASSERT_GT(md5s.size(), 50u) << batch[i]->err();
                std::set<std::string> seen;
                for (size_t n = 0; n < md5s.size(); ++n)
                    EXPECT_TRUE(seen.insert(md5s[n]).second) << "picture " << n << " is handed on twice";
                if (first.empty()) first = md5s;
                EXPECT_EQ(md5s, first) << "other pictures than on one thread (" << first.size() << " there, "
                                       << md5s.size() << " here)";
            }
        }
    }
}
