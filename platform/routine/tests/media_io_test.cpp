// What the routines' media inputs and outputs may open and how long they
// wait: a local input is read as itself only (no playlist or file list that
// opens further files), a named pipe once, as a stream, and a device not at
// all; a network input cut in the middle of a packet gives
// no part of that packet, and a network output whose receiver takes nothing
// gives up after the network time-out or at a stop, naming the url. The
// servers are real, on loopback.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "LocalInput.h"
#include "MediaSource.h"
#include "Picture.h"
#include "ProgramParam.h"
#include "VideoEncoder.h"
#include "fixtures.h"
#include "log_capture.h"
#include "loopback_server.h"
#include "made_media.h"

using namespace sorv;

namespace {

struct TempDir {
    std::string path = sorv_test::makeTempDir("media_io");
    ~TempDir() { std::filesystem::remove_all(path); }
    std::string write(const std::string& name, const std::string& text) const {
        std::ofstream(path + "/" + name) << text;
        return path + "/" + name;
    }
};

// Every packet `source` gives until its end or failure: their bytes.
std::vector<std::string> readAll(MediaSource& source, int& last) {
    std::vector<std::string> packets;
    AVPacket* pkt = av_packet_alloc();
    while ((last = source.read(pkt)) == 1) packets.emplace_back(reinterpret_cast<char*>(pkt->data), pkt->size);
    av_packet_free(&pkt);
    return packets;
}

}  // namespace

TEST(LocalInput, APlaylistOrFileListIsRefusedSayingWhatItIs) {
    TempDir dir;
    const std::string clip = sorv_test::fixture("clip_small.mp4");
    struct Case {
        const char* name;
        std::string text;
        const char* reader;
    };
    const Case cases[] = {
        {"list.m3u8",
         "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:2\n#EXTINF:2.0,\n" + clip + "\n#EXTINF:2.0,\nfile:" +
             clip + "\n#EXT-X-ENDLIST\n",
         "hls"},
        {"list.ffconcat", "ffconcat version 1.0\nfile '" + clip + "'\nfile 'file:" + clip + "'\n", "concat"},
        {"list.mpd",
         "<?xml version=\"1.0\"?>\n<MPD xmlns=\"urn:mpeg:dash:schema:mpd:2011\" "
         "profiles=\"urn:mpeg:dash:profile:isoff-on-demand:2011\" type=\"static\" "
         "mediaPresentationDuration=\"PT2S\" minBufferTime=\"PT1S\"><Period><AdaptationSet mimeType=\"video/mp4\">"
         "<Representation id=\"0\" bandwidth=\"100000\"><BaseURL>file:" +
             clip + "</BaseURL></Representation></AdaptationSet></Period></MPD>\n",
         "dash"},
        {"subs.idx", "# VobSub index file, v7 (do not modify this line!)\nsize: 720x576\nid: en, index: 0\n",
         "vobsub"},
        {"stream.sdp",
         "v=0\no=- 0 0 IN IP4 127.0.0.1\ns=x\nc=IN IP4 127.0.0.1\nt=0 0\nm=video 5004 RTP/AVP 96\n"
         "a=rtpmap:96 H264/90000\n",
         "sdp"},
    };
    for (const Case& c : cases) {
        for (bool asFileUrl : {false, true}) {
            const std::string url = (asFileUrl ? "file:" : "") + dir.write(c.name, c.text);
            SCOPED_TRACE(url);
            sorv_test::LogCapture log;
            MediaSource source;
            EXPECT_FALSE(source.open(url, 1, false));
            EXPECT_TRUE(log.contains("Cannot open " + url + ": it is ")) << log.text();
            EXPECT_TRUE(log.contains(std::string("(FFmpeg's \"") + c.reader + "\" reader)")) << log.text();
            // A library that reads the file's size on its own refuses it alike.
            int64_t width = 0, height = 0;
            std::string fault;
            EXPECT_FALSE(localVideoSize(url, width, height, fault));
            EXPECT_EQ(fault.rfind("it is ", 0), 0u) << fault;
            EXPECT_NE(fault.find(std::string("(FFmpeg's \"") + c.reader + "\" reader)"), std::string::npos) << fault;
        }
    }
}

TEST(LocalInput, ItsVideoSizeIsReadFromItsContainer) {
    TempDir dir;
    const std::string clip = sorv_test::fixture("clip_small.mp4");
    int64_t width = 0, height = 0;
    std::string fault;
    for (const std::string& url : {clip, "file:" + clip}) {
        EXPECT_TRUE(localVideoSize(url, width, height, fault)) << url << ": " << fault;
        EXPECT_EQ(width, 176);
        EXPECT_EQ(height, 144);
    }
    // A picture sequence's pattern names that one file, which does not
    // exist (seq1.png does); bytes of no container give no size either.
    dir.write("seq1.png", sorv_test::readFile(sorv_test::fixture("red.png")));
    for (const std::string& url : {dir.path + "/seq%d.png", dir.write("noise.mp4", std::string(2048, '\x5a'))}) {
        fault.clear();
        EXPECT_FALSE(localVideoSize(url, width, height, fault)) << url;
        EXPECT_FALSE(fault.empty()) << url;
    }
}

// A picture name with a pattern that names no file says so (FFmpeg's
// picture reader would open it only to read it, and say no more than
// "Input/output error").
TEST(LocalInput, APatternThatNamesNoFileSaysNoFileMatches) {
    TempDir dir;
    dir.write("img001.png", sorv_test::readFile(sorv_test::fixture("red.png")));
    for (const std::string& url : {dir.path + "/img%03d.png", "file:" + dir.path + "/img*.png"}) {
        SCOPED_TRACE(url);
        sorv_test::LogCapture log;
        MediaSource source;
        EXPECT_FALSE(source.open(url, 1, false));
        EXPECT_TRUE(log.contains("Cannot open " + url + ": no file matches it")) << log.text();
        EXPECT_FALSE(log.contains("Input/output error")) << log.text();
    }
}

TEST(LocalInput, APictureNameWithAPatternIsThatOneFile) {
    TempDir dir;
    const std::string png = sorv_test::readFile(sorv_test::fixture("red.png"));
    ASSERT_FALSE(png.empty());
    // As a sequence, "seq%d.png" would be seq1.png, seq2.png, seq3.png.
    for (const char* name : {"seq%d.png", "seq1.png", "seq2.png", "seq3.png"}) dir.write(name, png);
    MediaSource source;
    ASSERT_TRUE(source.open(dir.path + "/seq%d.png", 1, false));
    int last = 0;
    EXPECT_EQ(readAll(source, last).size(), 1u);
    EXPECT_EQ(last, 0);
}

// A named pipe given as a local path is opened once and read as a stream
// from its first byte: the writer's bytes are all taken (nothing opens the
// pipe a second time to look at it, and closes it on the writer), and every
// packet of the clip comes through. Its size is not read for the agent's
// budget (that would open it); a stop ends the wait for a writer.
TEST(LocalInput, ANamedPipeIsReadOnceAsAStream) {
    ::signal(SIGPIPE, SIG_IGN);
    TempDir dir;
    const std::string clip = sorv_test::readFile(sorv_test::fixture("clip_small.mp4"));
    ASSERT_FALSE(clip.empty());
    const std::string ts = dir.path + "/clip.ts";
    ASSERT_EQ(std::system(("ffmpeg -nostdin -v error -y -i " + sorv_test::fixture("clip_small.mp4") +
                           " -c copy -f mpegts " + ts).c_str()),
              0);
    const std::string bytes = sorv_test::readFile(ts);
    MediaSource whole;
    ASSERT_TRUE(whole.open(ts, 1, false));
    int last = 0;
    const size_t packets = readAll(whole, last).size();
    ASSERT_GT(packets, 10u);

    const std::string pipe = dir.path + "/clip.fifo";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    for (const std::string& url : {pipe, "file:" + pipe}) {
        SCOPED_TRACE(url);
        sorv_test::LogCapture log;
        std::future<bool> writer =
            std::async(std::launch::async, [&] { return sorv_test::writeIntoPipe(pipe, bytes); });
        std::future<size_t> reader = std::async(std::launch::async, [&] {
            MediaSource source;
            if (!source.open(url, 1, false)) return size_t(0);
            int end = 0;
            return readAll(source, end).size();
        });
        ASSERT_TRUE(sorv_test::finishesWithin(60, pipe, reader))
            << "the read of the named pipe did not end within 60 s";
        EXPECT_EQ(reader.get(), packets) << log.text();
        ASSERT_TRUE(sorv_test::finishesWithin(10, pipe, writer)) << "the writer did not end";
        EXPECT_TRUE(writer.get()) << "the writer's bytes were not all taken";
    }
    // The agent's size check does not open it, and says why not.
    {
        int64_t width = 0, height = 0;
        std::string fault;
        std::future<bool> sized = std::async(std::launch::async, [&] { return localVideoSize(pipe, width, height, fault); });
        ASSERT_TRUE(sorv_test::finishesWithin(10, pipe, sized))
            << "the size check of a named pipe waited for a writer";
        EXPECT_FALSE(sized.get());
        EXPECT_NE(fault.find("not a regular file"), std::string::npos) << fault;
    }
    // No writer: a stop ends the wait, whenever it comes.
    {
        sorv_test::LogCapture log;
        std::atomic<bool> stop{false};
        std::future<bool> opened = std::async(std::launch::async, [&] {
            MediaSource source;
            return source.open(pipe, 1, false, &stop);
        });
        stop = true;
        ASSERT_TRUE(sorv_test::finishesWithin(10, pipe, opened)) << "a stop did not end the wait for a writer";
        EXPECT_FALSE(opened.get());
        EXPECT_TRUE(log.contains("Cannot open " + pipe + ": the pipeline was stopped")) << log.text();
    }
}

// What is no file is refused by what it is, unopened; raw pictures (.yuv)
// are refused saying that they need a size and format a url cannot give.
TEST(LocalInput, ADeviceOrRawVideoIsRefusedSayingWhy) {
    TempDir dir;
    const std::string yuv = dir.write("clip.yuv", std::string(176 * 144 * 3 / 2 * 2, '\x80'));
    const struct {
        std::string url;
        std::string said;
    } cases[] = {
        {"/dev/zero", "Cannot open /dev/zero: it is a character device, not a file or a named pipe"},
        {yuv, "Cannot open " + yuv + ": it is raw video (FFmpeg's \"rawvideo\" reader), which holds neither its "
              "picture size nor its pixel format"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        sorv_test::LogCapture log;
        MediaSource source;
        EXPECT_FALSE(source.open(c.url, 1, false));
        EXPECT_TRUE(log.contains(c.said)) << log.text();
        EXPECT_FALSE(log.contains("Invalid argument")) << log.text();
        int64_t width = 0, height = 0;
        std::string fault;
        EXPECT_FALSE(localVideoSize(c.url, width, height, fault));
    }
}

TEST(NetworkInput, ACutInTheMiddleOfAPacketGivesNoPartOfItAndSaysTheTimeOut) {
    // A raw H.264 stream played several times over (each copy starts with
    // its parameter sets): long enough that the reader has its stream
    // information well before the cut.
    TempDir dir;
    const std::string once = sorv_test::readFile(sorv_test::fixture("codecs/h264.h264"));
    ASSERT_FALSE(once.empty());
    std::string bytes;
    for (int i = 0; i < 8; ++i) bytes += once;
    MediaSource local;
    ASSERT_TRUE(local.open(dir.write("long.h264", bytes), 1, false));
    int last = 0;
    const std::vector<std::string> packets = readAll(local, last);
    ASSERT_EQ(last, 0);
    ASSERT_GT(packets.size(), 8u);
    // A raw stream's packets are its bytes in order: the cut falls in the
    // middle of a packet near the end.
    size_t offset = 0;
    const size_t cutPacket = packets.size() * 7 / 8;
    for (size_t i = 0; i < cutPacket; ++i) offset += packets[i].size();
    ASSERT_GT(packets[cutPacket].size(), 2u);
    const size_t cut = offset + packets[cutPacket].size() / 2;
    ASSERT_EQ(bytes.substr(offset, cut - offset), packets[cutPacket].substr(0, cut - offset));

    // Without a length, so the reader takes the bytes in order and waits
    // for the rest.
    sorv_test::LoopbackServer server("HTTP/1.1 200 OK\r\nContent-Type: video/h264\r\n\r\n" + bytes.substr(0, cut));
    const std::string url = server.url("cut.h264");
    sorv_test::LogCapture log;
    MediaSource source;
    ASSERT_TRUE(source.open(url, 1, false)) << log.text();
    const std::vector<std::string> got = readAll(source, last);
    EXPECT_EQ(last, -1);
    EXPECT_LE(got.size(), cutPacket);
    for (size_t i = 0; i < got.size() && i < packets.size(); ++i) EXPECT_EQ(got[i], packets[i]) << "packet " << i;
    EXPECT_TRUE(log.contains(" of " + url + ": no answer within " + std::to_string(kNetworkWaitSeconds) +
                             " s (the network input time-out)"))
        << log.text();
    EXPECT_FALSE(log.contains("Immediate exit requested")) << log.text();
}

namespace {

// Encodes new noise (which compresses badly, so that the receiver's buffers
// fill soon) until the encoder fails, at most `limit` pictures: whether it
// failed.
bool encodeNoiseUntilFailure(VideoEncoder& encoder, int limit) {
    std::vector<uint8_t> picture(static_cast<size_t>(encoder.pictureBytes()));
    uint32_t state = 2463534242u;
    for (int i = 0; i < limit; ++i) {
        for (uint8_t& b : picture) {
            state ^= state << 13;
            state ^= state >> 17;
            state ^= state << 5;
            b = static_cast<uint8_t>(state);
        }
        std::vector<AVPacket*> packets;
        const bool ok = encoder.encode(picture.data(), packets);
        for (AVPacket* pkt : packets) av_packet_free(&pkt);
        if (!ok) return true;
    }
    return false;
}

// An encoder of 640x480 pictures into MPEG-TS over TCP to a loopback
// receiver that accepts the connection and never reads, with its stop flag
// and the log of both.
class NetworkOutput : public ::testing::Test {
protected:
    void SetUp() override {
        EncProgramParam program(url_, "h264");
        program.setDimensions(640, 480);
        encoder_ = std::make_unique<VideoEncoder>();
        ASSERT_TRUE(encoder_->open(program, YUV420P, 1, "ultrafast") && encoder_->openOutput(url_, "mpegts", &stop_))
            << log_.text();
    }

    // Runs `work` on a thread of its own and waits for it at most `seconds`:
    // false when it was still waiting then, after resetting the receiver's
    // connection so that its write fails and it ends (a wait without end
    // fails the test here, not at CTest's time-out).
    bool endsWithin(int seconds, const std::function<void()>& work) {
        auto done = std::async(std::launch::async, work);
        if (done.wait_for(std::chrono::seconds(seconds)) == std::future_status::ready) return true;
        deaf_.resetConnections();
        done.wait();
        return false;
    }

    sorv_test::LoopbackServer deaf_;
    const std::string url_ = "tcp://127.0.0.1:" + std::to_string(deaf_.port());
    sorv_test::LogCapture log_;
    std::atomic<bool> stop_{false};
    std::unique_ptr<VideoEncoder> encoder_;
};

}  // namespace

// The write that waits is given up after the time-out, and so is every wait
// after it: finishing the output (its trailer) does not wait again.
TEST_F(NetworkOutput, AReceiverThatTakesNothingFailsTheWriteAfterTheTimeOutNamingTheUrl) {
    bool failed = false;
    EXPECT_TRUE(endsWithin(3 * kNetworkWaitSeconds, [&] { failed = encodeNoiseUntilFailure(*encoder_, 5000); }))
        << "the write waited beyond three times the time-out";
    EXPECT_TRUE(failed);
    EXPECT_TRUE(endsWithin(kNetworkWaitSeconds / 2, [&] { encoder_.reset(); }))
        << "finishing an output whose wait was given up waited again";
    EXPECT_TRUE(log_.contains("Cannot write an encoded frame to " + url_ + ": nothing was taken within " +
                              std::to_string(kNetworkWaitSeconds) + " s (the network output time-out)"))
        << log_.text();
}

TEST_F(NetworkOutput, AStopEndsTheWaitOfAnOutputAtOnce) {
    std::thread stopper([&]() {
        deaf_.waitForConnections(1);
        stop_.store(true);
    });
    bool failed = false;
    // Well within the time-out, which would end the wait too.
    EXPECT_TRUE(endsWithin(kNetworkWaitSeconds / 2, [&] { failed = encodeNoiseUntilFailure(*encoder_, 5000); }))
        << "the stop did not end the wait";
    stopper.join();
    EXPECT_TRUE(failed);
    EXPECT_TRUE(endsWithin(kNetworkWaitSeconds / 2, [&] { encoder_.reset(); }));
    EXPECT_TRUE(log_.contains("Cannot write an encoded frame to " + url_ + ": the pipeline was stopped") ||
                log_.contains("Cannot write the header of " + url_ + ": the pipeline was stopped"))
        << log_.text();
    EXPECT_FALSE(log_.contains("time-out")) << log_.text();
}

// A wait given up stays given up, whatever comes after it: a later wait of
// the same input or output ends at once with the same reason, until the
// object watches anew.
TEST(NetworkWait, AWaitGivenUpStaysGivenUp) {
    std::atomic<bool> stop{false};
    NetworkWait wait;
    wait.watch("tcp://127.0.0.1:9", &stop, true);
    const AVIOInterruptCB cb = wait.callback();
    EXPECT_EQ(cb.callback(cb.opaque), 0);
    stop.store(true);
    EXPECT_EQ(cb.callback(cb.opaque), 1);
    stop.store(false);
    wait.start();
    EXPECT_EQ(cb.callback(cb.opaque), 1);
    EXPECT_TRUE(wait.gaveUp());
    EXPECT_EQ(wait.reason(AVERROR(EIO)), "the pipeline was stopped");
    wait.watch("tcp://127.0.0.1:9", &stop, true);
    EXPECT_EQ(cb.callback(cb.opaque), 0);
    EXPECT_FALSE(wait.gaveUp());
}
