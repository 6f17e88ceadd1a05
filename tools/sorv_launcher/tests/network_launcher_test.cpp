// sorv_launcher on network inputs that stop answering: a server that accepts
// and never answers, and one that answers with half a clip and then falls
// silent. Every run ends in an error naming the url and the time-out, by the
// decoder's own url and behind a demux stage. And on sources that close
// before their end, which say so. Every run is a child process.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

#include "MediaSource.h"
#include "fixtures.h"
#include "loopback_server.h"
#include "program_runner.h"

using program_test::occurrences;
using program_test::Program;

namespace {

// Removes a test's folder however the test ends.
struct TempDir {
    std::string path = sorv_test::makeTempDir("launcher_net");
    ~TempDir() { std::filesystem::remove_all(path); }
};

const char kSystem[] = "[System]\npipeline=true\ncpu_decode=true\ntime=1000\nlog=19\ncpu_monitor_ratio=200000\n";

std::string decodeByUrl(const std::string& url) {
    return kSystem + std::string("graph=2\n[Decode]\nurl=") + url + "\ntag=2\n";
}

std::string decodeBehindDemux(const std::string& url) {
    return kSystem + std::string("graph=2(1)\n[Demux]\nurl=") + url + "\ntag=1\n[Decode]\nurl=packet\ntag=2\n";
}

// The launcher started on each configuration at once, each in a folder of
// its own under `dir` (a run's output files are named after its folder).
std::vector<std::unique_ptr<Program>> startRuns(const std::string& dir, const std::vector<std::string>& configs) {
    std::vector<std::unique_ptr<Program>> runs;
    for (size_t i = 0; i < configs.size(); ++i) {
        const std::string runDir = dir + "/run" + std::to_string(i);
        std::filesystem::create_directory(runDir);
        std::ofstream(runDir + "/run.cfg") << configs[i];
        runs.push_back(std::make_unique<Program>(
            std::vector<std::string>{sorv_test::binPath("sorv_launcher"), "-f", runDir + "/run.cfg"}, runDir, "",
            std::map<std::string, std::string>{{"GLOG_v", "16"}}));
    }
    return runs;
}

}  // namespace

TEST(LauncherNetwork, AnInputThatStopsAnsweringFailsTheRunNamingTheUrl) {
    sorv_test::LoopbackServer silent;
    const std::string clip = sorv_test::readFile(sorv_test::fixture("codecs/h264.mkv"));
    ASSERT_FALSE(clip.empty());
    // Not seekable (no length), so the reader takes the bytes in order and
    // waits for the rest after the first half.
    sorv_test::LoopbackServer halfClip("HTTP/1.1 200 OK\r\nContent-Type: video/x-matroska\r\n\r\n" +
                                       clip.substr(0, clip.size() / 2));
    const std::string timeOut =
        ": no answer within " + std::to_string(sorv::kNetworkWaitSeconds) + " s (the network input time-out)";
    struct Case {
        const char* what;
        std::string config;
        std::string error;
    };
    const Case cases[] = {
        {"silent server, decode by url", decodeByUrl(silent.url("a.mp4")),
         "Cannot open " + silent.url("a.mp4") + timeOut},
        {"silent server, behind a demux", decodeBehindDemux(silent.url("b.mp4")),
         "Cannot open " + silent.url("b.mp4") + timeOut},
        {"half a clip, decode by url", decodeByUrl(halfClip.url("c.mkv")), " of " + halfClip.url("c.mkv") + timeOut},
        {"half a clip, behind a demux", decodeBehindDemux(halfClip.url("d.mkv")),
         " of " + halfClip.url("d.mkv") + timeOut},
    };
    TempDir dir;
    std::vector<std::string> configs;
    for (const Case& c : cases) configs.push_back(c.config);
    const std::vector<std::unique_ptr<Program>> runs = startRuns(dir.path, configs);
    for (size_t i = 0; i < runs.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        // Far beyond the time-out, so that only a wait without end fails here.
        const int status = runs[i]->waitAtMost(30 * sorv::kNetworkWaitSeconds);
        const std::string err = runs[i]->err();
        ASSERT_FALSE(runs[i]->timedOut()) << err;
        EXPECT_NE(status, 0) << err;
        EXPECT_EQ(occurrences(err, cases[i].error), 1u) << err;
        EXPECT_NE(err.find("the run failed"), std::string::npos) << err;
    }
}

// A source that closes before its end: a transport stream over TCP cut
// inside a transport packet (as when its sender is killed) gives its
// pictures before the cut, and the run says that the source closed inside a
// packet; an HTTP server that closes before the length it announced fails
// the run naming both lengths.
TEST(LauncherNetwork, ASourceThatClosesBeforeItsEndSaysSo) {
    TempDir dir;
    const std::string ts = dir.path + "/clip.ts";
    ASSERT_EQ(std::system(("ffmpeg -nostdin -v error -y -i " + sorv_test::fixture("clip_small.mp4") +
                           " -c copy -f mpegts " + ts).c_str()),
              0);
    const std::string clip = sorv_test::readFile(ts);
    ASSERT_GT(clip.size(), 2000u);
    const std::string half = clip.substr(0, clip.size() / 188 / 2 * 188 + 94);
    sorv_test::LoopbackServer tcp(half, true), tcpBehindDemux(half, true);
    sorv_test::LoopbackServer http("HTTP/1.1 200 OK\r\nContent-Type: video/mp2t\r\nContent-Length: " +
                                       std::to_string(clip.size()) + "\r\nConnection: close\r\n\r\n" + half,
                                   true);
    const std::string tcpUrl = "tcp://127.0.0.1:" + std::to_string(tcp.port());
    const std::string demuxUrl = "tcp://127.0.0.1:" + std::to_string(tcpBehindDemux.port());
    struct Case {
        const char* what;
        std::string config;
        int status;
        std::string said;
    };
    const Case cases[] = {
        {"tcp, decode by url", decodeByUrl(tcpUrl), 0,
         tcpUrl + " is cut short (it closed inside a transport packet (" + std::to_string(half.size()) + " bytes"},
        {"tcp, behind a demux", decodeBehindDemux(demuxUrl), 0,
         demuxUrl + " is cut short (it closed inside a transport packet (" + std::to_string(half.size()) + " bytes"},
        {"http with a length", decodeByUrl(http.url("clip.ts")), 255,
         "it closed after " + std::to_string(half.size()) + " of the " + std::to_string(clip.size()) +
             " bytes its server announced"},
    };
    std::vector<std::string> configs;
    for (const Case& c : cases) configs.push_back(c.config);
    const std::vector<std::unique_ptr<Program>> runs = startRuns(dir.path, configs);
    for (size_t i = 0; i < runs.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        const int status = runs[i]->waitAtMost(30 * sorv::kNetworkWaitSeconds);
        const std::string err = runs[i]->err();
        ASSERT_FALSE(runs[i]->timedOut()) << err;
        EXPECT_EQ(status, cases[i].status) << err;
        EXPECT_NE(err.find(cases[i].said), std::string::npos) << err;
    }
}
