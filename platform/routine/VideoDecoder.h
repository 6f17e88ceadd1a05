// Decodes compressed video with libavcodec and converts each picture into
// the configured outputs with libswscale. Internal to the routine library;
// one thread at a time.
#pragma once

#include <deque>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "BufferPool.h"
#include "DamageJudge.h"
#include "DecoderReports.h"
#include "H264FrameGaps.h"
#include "ExecuteBuffer.h"
#include "Scaler.h"
#include "type.h"
#include "wexl.h"

namespace sorv {

// One output's picture: its output name and buffer.
struct DecodedOutput {
    std::string name;
    ExecuteBuffer::Ptr buffer;
};

class VideoDecoder {
public:
    // Largest width or height of a decode output.
    static constexpr int kMaxOutputSide = 16384;

    VideoDecoder() = default;
    VideoDecoder(const VideoDecoder&) = delete;
    VideoDecoder& operator=(const VideoDecoder&) = delete;
    ~VideoDecoder();

    // Opens a decoder for `par` (or for `codecName` / H.264 when `par` is
    // null) with `threads` worker threads (frame threading; 1: none). Every
    // picture becomes one buffer per entry of `outputs` (a width or height
    // of 0 takes the picture's own; at most kMaxOutputSide). False (logged)
    // on failure.
    bool open(const AVCodecParameters* par, const std::string& codecName, int threads,
              const std::vector<DecOutput>& outputs);
    // The time base of the packets' time stamps and the stream's frame rate
    // (either may be 0/0: unknown). A picture without a time stamp, or whose
    // time stamp does not come after the one before (the last pictures
    // drained from some streams), is given the one before plus a frame at
    // the frame rate (the decoder's, else 25 fps; when the time base is
    // unknown, the smallest step seen between pictures, else a frame in
    // units of 1/90000 s); the first picture without one is given 0.
    void setTiming(AVRational timeBase, AVRational frameRate);
    // What receive() gives.
    enum class Received {
        Picture,    // `outputs` and `pts` are filled
        NeedInput,  // the decoder wants the next packet (or sendEnd)
        Drained,    // after sendEnd: every picture has been given out
        Failed,     // a picture could not be decoded or converted (logged);
                    // the decoder goes on with the next one
        Damaged,    // the picture is damaged (errors the decoder concealed,
                    // a part it could not decode) or may be decoded from one
                    // (DamageJudge): dropped, with why in `damage`; `pts` is
                    // its time stamp
        Unusable,   // the stream's pictures cannot be made into the outputs
                    // at all (logged, naming the output and why): no
                    // picture will be
    };

    // Feeds one packet (`size` bytes at `data`, copied) with time stamp
    // `pts`. False when the decoder refuses it as damaged: FFmpeg's text is
    // in `why` and the caller reports it with the packet's position.
    bool send(const uint8_t* data, int size, int64_t pts, std::string& why);
    // Feeds a packet the caller owns (not copied); as above. A display
    // matrix in its side data is kept and given with every later picture.
    // A packet marked AV_PKT_FLAG_CORRUPT (perhaps not whole, or before a
    // gap in its container) is decoded: its picture is handed on when the
    // decoder shows it whole, no picture from it counts as a lost one, and
    // the pictures decoded after it are dropped up to the next key frame;
    // so is an H.264 packet before a gap in the reference pictures' frame
    // numbers (H264FrameGaps). After a refused packet, or a picture that
    // failed, was damaged or reported so by the decoder (DecoderReports),
    // the pictures decoded later up to the next key frame are given as
    // damaged too, in decoding order, whatever the order they are shown in
    // (DamageJudge): they may be decoded from what was lost. An H.264
    // decoder, which tracks recovery points, is drained and flushed before
    // the next packet its container marks as a key frame (AV_PKT_FLAG_KEY:
    // an IDR picture, an I-picture or the start of an intra refresh with a
    // recovery point), so that it shows pictures again from its recovery
    // point on; on frame threads, where what it says of a packet may come
    // after the next key frame was sent, it is restarted there once it is
    // said, and that key frame and the packets after it are sent again.
    bool send(const AVPacket* pkt, std::string& why);
    // No more packets follow: the pictures the decoder still holds (it holds
    // some back when the stream has B-frames) can be received until Drained.
    void sendEnd();
    // The next packet starts the stream again from its beginning (the next
    // pass of a loop): the decoder gives every picture it holds, is flushed
    // and decodes what follows as a new stream, so that no picture of it is
    // decoded from a picture of the stream's end (the leading pictures of an
    // open group of pictures at the stream's start, say).
    void startAgain();
    // The next picture, if the decoder has one whose judgement is known: a
    // picture waits (holding its memory) until every packet decoded before
    // it has told whether it was damaged, which may take the next pictures
    // in decoding order (those of a group's B-frames wait for the next P
    // frame to come out).
    Received receive(std::vector<DecodedOutput>& outputs, int64_t& pts, std::string& damage);
    // Size of the decoded stream's pictures (0 before the first picture).
    int width() const { return m_width; }
    int height() const { return m_height; }
    // Packets whose pictures the decoder did not show while it recovered
    // from damage (DamageJudge::withheld): dropped pictures too.
    int64_t withheld() const { return m_judge.withheld(); }
    // Watches what the decoder tells its damage judge of each picture out
    // (DamageJudge::spyOnPictures), for tests; after open().
    void spyOnPictures(DamageJudge::PictureSpy spy) { m_judge.spyOnPictures(std::move(spy)); }

private:
    struct Output {
        DecOutput layout;
        std::string name;
        Scaler scaler;
    };

    // Width and height of `layout` for a picture of width x height.
    static void outputSize(const DecOutput& layout, int width, int height, int& w, int& h);
    // Whether every output has a size for pictures of width x height (an
    // error names the output and the fix when one has not).
    bool outputsFit(int width, int height) const;
    // Whether the run's owner lets this decoder hold pictures of width x
    // height and its outputs (ErrorRecord::PictureCheck of the calling
    // thread's record); asked when the size changes. An error names the
    // reason when it does not.
    bool picturesAllowed(int width, int height);
    // One buffer per output: the decoder's own picture when an output asks
    // for it as it is (YUV420P at the decoded size), else a converted copy.
    bool convert(const AVFrame* frame, std::vector<DecodedOutput>& outputs);
    // The time stamp given to `frame` (see setTiming), a picture handed on.
    int64_t stampOf(const AVFrame* frame);
    // Makes `frame`, judged whole, into the outputs (Picture), and keeps it
    // for reuse.
    Received handOn(AVFrame* frame, std::vector<DecodedOutput>& outputs, int64_t& pts);
    // Unreferences `frame` and keeps it for reuse.
    void release(AVFrame* frame);
    // Holds the picture in m_frame until its judgement is known. False
    // when there is no memory to hold it (the picture is lost).
    bool hold();
    // Hands what the decoder said since the last call to the judge; the
    // number of reports.
    size_t takeReports();
    // Sends the end, holds every picture the decoder still gives in m_held
    // and tells the judge it is drained.
    void drain();
    // Drains the decoder into m_held, flushes it and tells the judge: the
    // decoder starts afresh with the next packet.
    void restart();
    // A packet kept to be sent again; `lostBefore`: a reference picture was
    // lost right before it (H264FrameGaps).
    struct KeptPacket {
        AVPacket* pkt;
        bool lostBefore;
        H264FrameGaps::Pictures read;  // what H264FrameGaps read of it
    };
    // Sends `packet` (numbered by the judge) to the decoder; `keep`: it is
    // a key frame whose packet and those after it are kept (m_sinceKey).
    // False when the decoder refuses it (`why`).
    bool decode(const KeptPacket& packet, bool keep, std::string& why);
    // The decoder was flushed: it starts afresh with the next packet.
    void startedAfresh();
    // Flushes the decoder (drained before): it forgets the packets it took.
    void flush();
    // The time stamp FFmpeg would give a picture of presentation time stamp
    // `pts` given as the decoder took a packet of decoding time stamp `dts`
    // (its best_effort_timestamp, which it makes of the time stamps it is
    // handed: those of an H.264 decoder's packets are their numbers).
    int64_t bestEffortStamp(int64_t pts, int64_t dts);
    // The decoder restarted, and the packets kept since the last key frame
    // sent to it again, for damage said late of a packet before that key
    // frame (DamageJudge::wantsRestartBefore).
    void decodeAgainFromKey();
    // The decoder, drained, is flushed and restarted at the key frame sent
    // as packet `key`, the first of `again`, which are sent to it again;
    // the pictures it gave of them, which wait unjudged, are forgotten.
    void restartAt(int64_t key, std::vector<KeptPacket>& again);
    // Once the decoder has decoded every packet kept since the last key
    // frame: drains it, and restarts it at that key frame when what it said
    // of the packets before asks for that (restartAt). Whether it is
    // drained (not restarted).
    bool drainKept();
    // Sends `packets` again, holding the pictures the decoder gives, and
    // frees them.
    void sendAgain(std::vector<KeptPacket>& packets);
    // Frees the packets kept since the last key frame.
    void forgetSinceKey();
    // A frame's duration in units of the time stamps.
    int64_t frameDuration() const;
    ExecuteBuffer::Ptr convertInto(Output& o, const AVFrame* frame, const PictureTags& tags, int w, int h, int fmt,
                                   int index);

    AVCodecContext* m_ctx = nullptr;
    AVFrame* m_frame = nullptr;
    AVPacket* m_pkt = nullptr;
    std::vector<Output> m_outputs;
    std::shared_ptr<BufferPool> m_pool;
    int m_width = 0;
    int m_height = 0;
    int32_t m_display[9] = {0, 0, 0, 0, 0, 0, 0, 0, 0};  // the stream's display matrix, once a packet gave it
    bool m_hasDisplay = false;
    ErrorRecord::PictureCheck m_pictureCheck;  // once asked; told 0 pixels when this decoder goes
    int m_allowedWidth = 0;   // the size the check allowed last
    int m_allowedHeight = 0;
    bool m_unusable = false;  // an output cannot be made from the pictures (logged)
    DamageJudge m_judge;
    DecoderReports m_reports;
    // An H.264 decoder's: the reference pictures lost where the container
    // marks nothing (null for other codecs).
    std::unique_ptr<H264FrameGaps> m_frameGaps;
    bool m_reportsUnnamed = false;  // the decoder's own threads decode: its lines name no packet
    // An H.264 decoder's on frame threads: the packets sent since the last
    // key frame at which it could have been restarted (that key frame,
    // numbered m_sinceKeySeq, first), kept until what it says of every
    // packet before that key frame is known (m_keepAfterKey of them: each
    // thread decodes one packet while the next are sent).
    std::vector<KeptPacket> m_sinceKey;
    int64_t m_sinceKeySeq = 0;
    size_t m_keepAfterKey = 0;
    // An H.264 decoder's since it started afresh (opened, or restarted):
    // whether it has decoded no IDR picture; and the packets it decoded so
    // (m_joinedFrom to m_joinedTo; 0: none), whose reference marking may
    // name pictures from before it started.
    bool m_joined = true;
    int64_t m_joinedFrom = 0;
    int64_t m_joinedTo = 0;
    // An H.264 decoder's packets carry their numbers as decoding time
    // stamps; the packets' own, by number, from the oldest whose picture may
    // still come; and FFmpeg's state for its guess of a picture's time stamp.
    bool m_givenByDts = false;
    std::deque<std::pair<int64_t, int64_t>> m_sentDts;
    int64_t m_lastStampPts = INT64_MIN;
    int64_t m_lastStampDts = INT64_MIN;
    int m_faultyPts = 0;
    int m_faultyDts = 0;
    std::deque<AVFrame*> m_held;   // pictures out of the decoder, waiting for their judgement, in display order
    std::vector<AVFrame*> m_spare;  // unreferenced frames for reuse
    bool m_drained = false;         // the decoder has given its last picture
    AVRational m_timeBase{0, 0};
    AVRational m_frameRate{0, 0};
    int64_t m_lastPts = AV_NOPTS_VALUE;  // the time stamp given to the picture before
    int64_t m_seenStep = 0;              // the smallest rise seen from one picture to the next
};

}  // namespace sorv
