// Reads the packets of a stream's first video stream with libavformat;
// on request as Annex B byte streams (H.264, HEVC), so that a decoder that
// receives them elsewhere needs no container side data. Internal to the
// routine library; one thread at a time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavformat/avformat.h>
}

namespace sorv {

// How long one wait on a network input may last, in seconds: opening it
// (connection and answer), reading its stream information, each packet
// read and each rewind. A longer wait fails with an error naming the url.
// Local files and pipes have no such limit.
constexpr int kNetworkWaitSeconds = 10;

class MediaSource {
public:
    MediaSource() = default;
    MediaSource(const MediaSource&) = delete;
    MediaSource& operator=(const MediaSource&) = delete;
    ~MediaSource();

    // Opens `url`; the stream is played `passes` times (at least once);
    // with `annexB` H.264 and HEVC packets are turned into Annex B. False
    // when it cannot be opened or has no video stream, after one error that
    // names the url and the cause (FFmpeg's text; an empty file, a file
    // without a video stream, a network input that kept a wait beyond
    // kNetworkWaitSeconds and a stop are said as such). Once `stop` (may be
    // null; it must outlive this object) is true, a wait of a stream that is
    // not a local file (network, pipe) in open, read or rewind gives up at
    // once and fails.
    bool open(const std::string& url, int passes, bool annexB, const std::atomic<bool>* stop = nullptr);
    // The next video packet into `pkt` (unreferenced first). 1: a packet,
    // 0: end of stream, -1: read error (logged with the url). A packet the
    // Annex B filter refuses (damaged) is skipped with a warning naming its
    // number and byte position; the next one is given.
    int read(AVPacket* pkt);
    // Codec parameters of the packets read() gives.
    const AVCodecParameters* codecParameters() const;
    AVRational timeBase() const;
    // Packets read from the container so far (the number of the next one).
    int64_t packetsRead() const { return m_iPackets; }
    const std::string& url() const { return m_strUrl; }

private:
    // Opens m_strUrl into m_fmt and finds its video stream (logged on failure).
    bool openInput();
    // Back to the start of the input for the next pass: seeks, or opens the
    // input again where it cannot seek.
    bool rewind();
    int readRaw(AVPacket* pkt);
    int readFiltered(AVPacket* pkt);
    void close();
    // Starts the time limit of the next wait on the input.
    void startWait();
    // FFmpeg's interrupt callback: true (and the reason noted) once the
    // stop flag is set or the wait of a network input has run out.
    static int giveUp(void* self);
    // FFmpeg's text for `rc`, or why a wait was given up.
    std::string failureText(int rc) const;

    AVFormatContext* m_fmt = nullptr;
    AVBSFContext* m_bsf = nullptr;
    std::string m_strUrl;
    const std::atomic<bool>* m_stop = nullptr;
    bool m_bNetwork = false;  // waits are limited
    std::chrono::steady_clock::time_point m_waitEnd;
    enum class GaveUp { No, Stopped, TimedOut } m_gaveUp = GaveUp::No;
    int m_stream = -1;
    int m_passesLeft = 0;
    int64_t m_ptsOffset = 0;
    int64_t m_lastEnd = 0;  // pts + duration of the latest packet, with offset
    int64_t m_iPackets = 0;
    bool m_inputEnded = false;
};

}  // namespace sorv
