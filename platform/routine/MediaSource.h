// Reads the packets of a stream's first video stream with libavformat;
// on request as Annex B byte streams (H.264, HEVC), so that a decoder that
// receives them elsewhere needs no container side data. Internal to the
// routine library; one thread at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavformat/avformat.h>
}

#include "NetworkWait.h"
#include "PipeInput.h"

namespace sorv {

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
    // A local input (a file or a pipe) is read as itself only (LocalInput.h):
    // a playlist, a list of files or a picture sequence is refused, saying
    // what it is.
    bool open(const std::string& url, int passes, bool annexB, const std::atomic<bool>* stop = nullptr);
    // The next video packet into `pkt` (unreferenced first). 1: a packet,
    // 0: end of stream, -1: read error (logged with the url). A packet that
    // may not be whole carries AV_PKT_FLAG_CORRUPT: one the container marks
    // so (a part of it may be missing, as where a transport stream's
    // continuity counter jumps), and one the Annex B filter refuses
    // (damaged; given as it was read, with a warning naming its number and
    // byte position). One that is surely not whole is not given at all: one
    // whose read was given up, and the last packet of a transport stream cut
    // short (with a warning).
    int read(AVPacket* pkt);
    // Codec parameters of the packets read() gives.
    const AVCodecParameters* codecParameters() const;
    AVRational timeBase() const;
    // The stream's frame rate (its average, else the container's base
    // rate); 0/0 when the container gives none.
    AVRational frameRate() const;
    // Once read() has reached the end of the input: why it is cut short (a
    // local file or a pipe, CutShort.h; a network stream, what its protocol
    // or container tells), or empty when nothing says so. A read error where
    // such an input ends is its end.
    const std::string& cutShort() const { return m_cutShort; }
    // Once read() has reached the end of a local file or a pipe that is not
    // cut short: why nothing tells whether it is whole (a Matroska or AVI
    // file written without its size, a fragmented MP4 without its closing
    // box, CutShort.h), or empty.
    const std::string& unsized() const { return m_unsized; }
    // Packets read from the container so far (the number of the next one).
    int64_t packetsRead() const { return m_iPackets; }
    // The pass (from 0) of the last packet read: each pass reads the input
    // from its beginning, and its first packet starts the stream anew.
    int pass() const { return m_pass; }
    const std::string& url() const { return m_strUrl; }

private:
    // Opens m_strUrl into m_fmt and finds its video stream (logged on failure).
    bool openInput();
    // Back to the start of the input for the next pass: seeks, or opens the
    // input again where it cannot seek.
    bool rewind();
    int readRaw(AVPacket* pkt);
    int readFiltered(AVPacket* pkt);
    // Whether the video packet `pkt`, just read, is the part of a packet
    // that a transport stream cut short held (see read); said in a warning.
    bool partialAtTheEnd(const AVPacket* pkt);
    // Whether the video packet just read is the last of a transport stream
    // cut short: the part of a packet its reader held when the input ended.
    // Reads ahead into m_held to know.
    bool lastOfCutTransport();
    // Whether the read error `rc` is the reader meeting the end of a local
    // file or a pipe cut short inside what it was reading (said in a
    // warning): the input ends there, as if the reader had called it the
    // end.
    bool readerMetTheCut(int rc);
    // Finds m_cutShort once the end of the input is reached: CutShort.h for
    // a local file and a pipe; for a network stream what its protocol or
    // container tells.
    void checkEnd();
    // For a stream (network, pipe): why what was read of it falls short of
    // its end, as its protocol or container tells; empty when nothing does.
    std::string streamShortfall() const;
    void close();

    AVFormatContext* m_fmt = nullptr;
    AVBSFContext* m_bsf = nullptr;
    std::unique_ptr<PipeInput> m_pipe;  // the reader of a pipe (m_kind Pipe)
    std::string m_strUrl;
    UrlKind m_kind = UrlKind::LocalFile;
    NetworkWait m_wait;
    int m_stream = -1;
    int m_passesLeft = 0;
    int m_pass = 0;
    int64_t m_ptsOffset = 0;
    int64_t m_lastEnd = 0;  // pts + duration of the latest packet, with offset
    int64_t m_iPackets = 0;
    bool m_inputEnded = false;
    bool m_bTransport = false;  // an MPEG transport stream, which hands out the part of a packet it holds at its end
    bool m_bEndChecked = false;  // m_cutShort was found at the end of the file
    AVPacket* m_held = nullptr;  // a video packet read ahead, given next when m_bHeld
    AVPacket* m_lastRaw = nullptr;  // the packet last handed to the Annex B filter
    bool m_bHeld = false;
    std::string m_cutShort;
    std::string m_unsized;
};

}  // namespace sorv
