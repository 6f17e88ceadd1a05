// Reads the packets of a stream's first video stream with libavformat;
// on request as Annex B byte streams (H.264, HEVC), so that a decoder that
// receives them elsewhere needs no container side data. Internal to the
// routine library; one thread at a time.
#pragma once

#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavformat/avformat.h>
}

namespace sorv {

class MediaSource {
public:
    MediaSource() = default;
    MediaSource(const MediaSource&) = delete;
    MediaSource& operator=(const MediaSource&) = delete;
    ~MediaSource();

    // Opens `url`; the stream is played `passes` times (at least once);
    // with `annexB` H.264 and HEVC packets are turned into Annex B. False
    // (logged) when it cannot be opened or has no video stream.
    bool open(const std::string& url, int passes, bool annexB);
    // The next video packet into `pkt` (unreferenced first). 1: a packet,
    // 0: end of stream, -1: read error (logged).
    int read(AVPacket* pkt);
    // Codec parameters of the packets read() gives.
    const AVCodecParameters* codecParameters() const;
    AVRational timeBase() const;

private:
    int readRaw(AVPacket* pkt);
    int readFiltered(AVPacket* pkt);
    void close();

    AVFormatContext* m_fmt = nullptr;
    AVBSFContext* m_bsf = nullptr;
    int m_stream = -1;
    int m_passesLeft = 0;
    int64_t m_ptsOffset = 0;
    int64_t m_lastEnd = 0;  // pts + duration of the latest packet, with offset
    bool m_inputEnded = false;
};

}  // namespace sorv
