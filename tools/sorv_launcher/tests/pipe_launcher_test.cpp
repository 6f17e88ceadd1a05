// sorv_launcher on named pipes (FIFOs) given as a local path, as a user
// feeds one (`cat clip > e.fifo`): the pipe is read once, from its first
// byte, as a stream; nothing waits for ever, whatever the writer does. Each
// run is a child process, waited for a bounded time: a run that hangs fails
// its case with a message.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>

#include "NetworkWait.h"
#include "fixtures.h"
#include "program_runner.h"

using program_test::Program;

namespace {

struct TempDir {
    std::string path = sorv_test::makeTempDir("launcher_pipe");
    ~TempDir() { std::filesystem::remove_all(path); }
};

// A decode stage alone, or behind a demux stage, reading `url`.
std::string pipeline(const std::string& url, bool demux) {
    std::string text = "[System]\npipeline=true\ncpu_decode=true\ntime=1000\nlog=19\ncpu_monitor_ratio=200000\n";
    if (demux) return text + "graph=2(1)\n[Demux]\nurl=" + url + "\ntag=1\n[Decode]\nurl=packet\ntag=2\n";
    return text + "graph=2\n[Decode]\nurl=" + url + "\ntag=2\n";
}

// Pictures the decode stage gave, from its statistics line; -1 without one.
int decodedPictures(const std::string& err) {
    std::smatch m;
    static const std::regex count(R"(Decode fps:.* dec:\[count=(\d+)\()");
    return std::regex_search(err, m, count) ? std::stoi(m[1]) : -1;
}

// Long enough for any run here, far beyond the time-out of a pipe that
// gives nothing: only a wait without end reaches it.
const int kRunLimit = 6 * sorv::kNetworkWaitSeconds;

struct Case {
    const char* what;
    std::string clip;  // what the writer writes; empty: no writer at all
    bool demux;
    int status;
    int pictures;  // -1: not counted
    std::string said;
};

}  // namespace

TEST(LauncherPipe, ANamedPipeIsReadOnceAsAStreamAndNoRunWaitsForEver) {
    TempDir dir;
    const std::string mp4 = sorv_test::fixture("clip_small.mp4");
    const std::string ts = dir.path + "/clip.ts", fast = dir.path + "/fast.mp4", last = dir.path + "/last.mp4",
                      cut = dir.path + "/cut.ts";
    for (const std::string& made : {"-c copy -f mpegts " + ts, "-c copy -movflags +faststart " + fast}) {
        ASSERT_EQ(std::system(("ffmpeg -nostdin -v error -y -i " + mp4 + " " + made).c_str()), 0) << made;
    }
    // Larger than what the reader keeps of a pipe to go back to.
    ASSERT_EQ(std::system(("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=320x240:rate=25 -frames:v 50 "
                           "-c:v libx264 -preset ultrafast " + last).c_str()),
              0);
    // A transport stream cut inside a packet, a third of the way in.
    {
        const std::string bytes = sorv_test::readFile(ts);
        std::ofstream(cut, std::ios::binary) << bytes.substr(0, bytes.size() / 3 / 188 * 188 + 100);
    }
    const int frames = 48;
    const std::string timeOut = ": nothing came through it within " + std::to_string(sorv::kNetworkWaitSeconds) + " s";
    const Case cases[] = {
        {"a transport stream", ts, false, 0, frames, ""},
        {"a transport stream behind a demux", ts, true, 0, frames, ""},
        {"an MP4 with its index first", fast, false, 0, frames, ""},
        {"a cut transport stream", cut, false, 0, -1, " is cut short (it ends inside a transport packet"},
        {"an MP4 with its index last", last, false, 255, 0, "must hold its index, the moov box, before its data"},
        {"no writer", "", false, 255, 0, timeOut},
    };
    std::vector<std::unique_ptr<Program>> runs, writers;
    std::vector<std::string> pipes;
    for (size_t i = 0; i < std::size(cases); ++i) {
        const std::string runDir = dir.path + "/run" + std::to_string(i);
        std::filesystem::create_directory(runDir);
        const std::string pipe = runDir + "/e.fifo";
        ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
        pipes.push_back(pipe);
        std::ofstream(runDir + "/run.cfg") << pipeline(pipe, cases[i].demux);
        runs.push_back(std::make_unique<Program>(
            std::vector<std::string>{sorv_test::binPath("sorv_launcher"), "-f", runDir + "/run.cfg"}, runDir, "",
            std::map<std::string, std::string>{{"GLOG_v", "16"}}));
        // The writer opens the pipe (waiting for a reader) and writes the
        // clip: it dies of SIGPIPE (status 141) when the reader closes the
        // pipe before it has taken everything.
        writers.push_back(cases[i].clip.empty()
                              ? nullptr
                              : std::make_unique<Program>(
                                    std::vector<std::string>{"/bin/sh", "-c", "cat '" + cases[i].clip + "' > e.fifo"},
                                    runDir));
    }
    for (size_t i = 0; i < runs.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        const int status = runs[i]->waitAtMost(kRunLimit);
        const std::string err = runs[i]->err();
        EXPECT_FALSE(runs[i]->timedOut()) << "the launcher still waited after " << kRunLimit << " s\n" << err;
        if (writers[i]) {
            const int written = writers[i]->waitAtMost(10);
            if (writers[i]->timedOut()) {
                ADD_FAILURE() << "the writer still waited for a reader";
            } else if (cases[i].status == 0) {
                EXPECT_EQ(written, 0) << "the writer's bytes were not all taken";
            }
        }
        if (runs[i]->timedOut()) continue;
        EXPECT_EQ(status, cases[i].status) << err;
        if (cases[i].pictures >= 0) EXPECT_EQ(decodedPictures(err), cases[i].pictures) << err;
        if (!cases[i].said.empty()) EXPECT_NE(err.find(cases[i].said), std::string::npos) << err;
    }
}

// A pipe is read once, by one reader: streams of a density above 1 that
// each read one would split its bytes between them (before, two streams of
// one named pipe handed on pictures made of each other's parts). Such a
// pipeline is refused when it starts, naming the url, before anything reads
// the pipe.
TEST(LauncherPipe, StreamsThatWouldSplitAPipeAreRefusedAtTheStart) {
    TempDir dir;
    const std::string pipe = dir.path + "/e.fifo";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    const struct {
        const char* what;
        std::string url;
        bool demux;
        std::string said;
    } cases[] = {
        {"a named pipe", pipe, false, "[Decode] url " + pipe + " is a named pipe, which one stream alone can read"},
        {"a named pipe behind a demux", pipe, true, "[Demux] url " + pipe + " is a named pipe, which one stream"},
        {"standard input", "pipe:", false, "[Decode] url pipe: is a pipe, which one stream alone can read"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string run = dir.path + "/run-" + std::to_string(&c - cases);
        std::filesystem::create_directory(run);
        std::ofstream(run + "/run.cfg") << pipeline(c.url, c.demux) << "[System]\ndensity=2\n";
        Program p({sorv_test::binPath("sorv_launcher"), "-f", run + "/run.cfg"}, run,
                  sorv_test::readFile(sorv_test::fixture("clip_small.mp4")), {{"GLOG_v", "16"}});
        EXPECT_EQ(p.waitAtMost(kRunLimit), 255) << p.err();
        EXPECT_NE(p.err().find("init: [System] density is 2, but " + c.said), std::string::npos) << p.err();
        EXPECT_LE(decodedPictures(p.err()), 0) << p.err();
    }
}

// What the launcher says of an input cut short: the reason in its warning,
// by the decoder ("is cut short (...): N pictures were read") or the demux
// stage ("...: N video packets were read"), the url left out; empty without
// one.
std::string cutReason(const std::string& err, const std::string& url) {
    const std::string said = url + " is cut short (";
    const size_t at = err.find(said);
    if (at == std::string::npos) return "";
    const size_t end = err.find(" were read from it", at);
    const size_t close = end == std::string::npos ? std::string::npos : err.rfind("): ", end);
    return close == std::string::npos || close < at ? "" : err.substr(at + said.size(), close - at - said.size());
}

// The bytes of a file cut short through a pipe end the run as the same
// bytes read from a file do: status 0, the same pictures from the first,
// and the cut said in the same words (before, a Matroska, AVI or MP4 stream
// cut short through a pipe ended as if whole), by url or behind a demux
// stage.
TEST(LauncherPipe, ACutStreamThroughAPipeEndsAsTheFileDoesAndSaysSo) {
    TempDir dir;
    const std::string source = sorv_test::fixture("clip_small.mp4");
    const struct {
        const char* name;
        const char* made;  // ffmpeg's output options
        bool demux;
    } clips[] = {
        {"clip.ts", "-c copy -f mpegts", true},
        {"clip.mkv", "-c copy", false},
        {"clip.avi", "-c:v mpeg4", true},
        {"clip.mp4", "-c copy -movflags +faststart", false},
        {"clip.nut", "-c copy", true},
    };
    const std::map<std::string, std::string> env{{"GLOG_v", "16"}};
    for (const auto& c : clips) {
        SCOPED_TRACE(std::string(c.name) + (c.demux ? " behind a demux stage" : ""));
        const std::string whole = dir.path + "/" + c.name, cut = dir.path + "/cut-" + c.name;
        ASSERT_EQ(std::system(("ffmpeg -nostdin -v error -y -i " + source + " " + c.made + " " + whole).c_str()), 0);
        {
            const std::string bytes = sorv_test::readFile(whole);
            std::ofstream(cut, std::ios::binary) << bytes.substr(0, bytes.size() / 2 + 100);
        }
        const std::string run = dir.path + "/run-" + c.name + (c.demux ? "-demux" : "");
        const std::string pipe = run + "/e.fifo";
        std::filesystem::create_directories(run + "/file");
        std::filesystem::create_directories(run + "/pipe");
        ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
        std::ofstream(run + "/file/run.cfg") << pipeline(cut, c.demux);
        std::ofstream(run + "/pipe/run.cfg") << pipeline(pipe, c.demux);
        Program fromFile({sorv_test::binPath("sorv_launcher"), "-f", run + "/file/run.cfg"}, run + "/file", "", env);
        Program fromPipe({sorv_test::binPath("sorv_launcher"), "-f", run + "/pipe/run.cfg"}, run + "/pipe", "", env);
        Program writer({"/bin/sh", "-c", "cat '" + cut + "' > '" + pipe + "'"}, run);
        EXPECT_EQ(fromFile.waitAtMost(kRunLimit), 0) << fromFile.err();
        EXPECT_EQ(fromPipe.waitAtMost(kRunLimit), 0) << fromPipe.err();
        ASSERT_FALSE(fromPipe.timedOut()) << "the launcher still waited after " << kRunLimit << " s\n" << fromPipe.err();
        EXPECT_EQ(writer.waitAtMost(10), 0) << "the writer's bytes were not all taken";
        const int pictures = decodedPictures(fromFile.err());
        EXPECT_GT(pictures, 10) << fromFile.err();
        EXPECT_EQ(decodedPictures(fromPipe.err()), pictures) << fromPipe.err();
        const std::string reason = cutReason(fromFile.err(), cut);
        EXPECT_FALSE(reason.empty()) << fromFile.err();
        EXPECT_EQ(cutReason(fromPipe.err(), pipe), reason) << fromPipe.err();
    }
}
