// Encodes pictures with libavcodec (H.264 through libx264 by default) and,
// when given a url, muxes the packets into that file with libavformat.
// Internal to the routine library; one thread at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "NetworkWait.h"
#include "OutputFile.h"
#include "Scaler.h"

namespace sorv {

class EncProgramParam;
struct PictureView;

class VideoEncoder {
public:
    VideoEncoder() = default;
    VideoEncoder(const VideoEncoder&) = delete;
    VideoEncoder& operator=(const VideoEncoder&) = delete;
    // Drains the encoder into the file and finishes it (trailer) when that
    // was not done: no encoded picture is lost when the routine goes first.
    ~VideoEncoder();

    // Opens the codec for `program` (size, rates, GOP, B-frames, codec and
    // muxer names) taking pictures in VideoFormat `inputFormat` (YUV420P or
    // NV12), with `threads` encoder threads and x264 preset `preset`. False
    // (logged) on failure. The frame rate's parts default to 25 and 1 each;
    // the time base defaults to one frame (its numerator to 1, and without
    // a denominator it is one frame), and one in which a frame does
    // not last a whole number of units (coarser than a frame, or not
    // dividing it) is replaced by the nearest one in which it does, with a
    // warning naming both, so that the output plays at the rate asked.
    bool open(const EncProgramParam& program, int inputFormat, int threads, const std::string& preset);
    // Creates the output file `url` (muxer by name, or guessed from the
    // url). Its header is written with the first picture, once the codec is
    // open, which gives the stream its colour tags, display matrix and the
    // codec's own header data (or at finish, when no picture came); a
    // container that cannot hold the codec fails here.
    // Every wait on a network output (connecting, each write, the trailer)
    // gives up after kNetworkWaitSeconds, and once `stop` (may be null; it
    // must outlive this object) is true, any wait of an output that is not
    // a local file gives up at once: the write fails naming the url and why.
    bool openOutput(const std::string& url, const std::string& muxer, const std::atomic<bool>* stop = nullptr);
    // Bytes of one input picture.
    int pictureBytes() const { return m_pictureBytes; }
    int width() const { return m_ctx != nullptr ? m_ctx->width : 0; }
    int height() const { return m_ctx != nullptr ? m_ctx->height : 0; }
    // Encodes one compact picture of the configured size and input format;
    // appends the packets now ready (the caller owns them: av_packet_free).
    // False (logged) on failure.
    bool encode(const uint8_t* picture, std::vector<AVPacket*>& out);
    // Encodes any picture: one of another size, format or colour tags is
    // scaled and converted to the configured size and input format, and to
    // the tags of the first picture (PictureColour.h), first. The codec is
    // opened with the first picture: an encoder that refuses its settings
    // fails it.
    bool encode(const PictureView& picture, std::vector<AVPacket*>& out);
    // Drains the encoder into `out` and finishes the output file.
    bool finish(std::vector<AVPacket*>& out);
    // Closes the output file, if open, and removes the file this encoder
    // created: what a failed encode leaves is no video.
    void discardOutput();

    // Memory for the encoder's input picture, into which pictures of
    // another size, format or colour are converted: given the configured
    // size and input format, a frame whose planes hold that picture (owned
    // through its buffers), or null when there is none. By default FFmpeg's
    // own (aligned rows, padding after the last plane), into which
    // libswscale writes directly; planes from another are taken to be
    // exactly the picture's size and written only by a copy (a test's
    // memory that ends where the process may not write). Call before the
    // first picture.
    using InputMemory = std::function<AVFrame*(int width, int height, AVPixelFormat format)>;
    void setInputMemory(InputMemory memory) { m_inputMemory = std::move(memory); }

private:
    // Opens the codec with the settings `open` made, once: false (logged,
    // naming the codec and the settings) when it refuses them, now and on
    // every later call, since a failed open leaves the context unusable.
    bool openCodec();
    // The time base of the requested num/den for `fps` in `timeBase` (see
    // open); false (logged) when none near it carries the rate.
    static bool exactTimeBase(int num, int den, AVRational fps, AVRational& timeBase);
    // Opens the codec with colour tags `tags` and, with an output file,
    // adds the stream (with the display matrix of `tags`) and writes the
    // header; once. False (logged) when that fails, now and later.
    bool begin(const PictureTags& tags);
    // Writes a header like the output's into memory, so that a container
    // that cannot hold the codec fails openOutput before any picture: 0, or
    // FFmpeg's error.
    int trialHeader() const;
    bool drain(std::vector<AVPacket*>& out);
    // Sends the picture now in m_frame's planes.
    bool sendFrame(std::vector<AVPacket*>& out);
    // Finishes (trailer) and closes the output file, if open: false (logged
    // when the file was begun) when what was written cannot all be taken.
    bool closeOutput();
    // Why a write of the output failed: why the local file may not grow
    // (OutputFile.h), the give-up of a network wait, or FFmpeg's text.
    std::string writeFailure(int rc) const;

    const AVCodec* m_codec = nullptr;
    bool m_openFailed = false;
    AVCodecContext* m_ctx = nullptr;
    AVFrame* m_frame = nullptr;
    AVPacket* m_pkt = nullptr;
    AVFormatContext* m_mux = nullptr;
    OutputFile m_file;   // the output's bytes, when it is a local file
    NetworkWait m_wait;  // of the output's waits
    AVStream* m_stream = nullptr;
    Scaler m_scaler;
    InputMemory m_inputMemory;  // empty: FFmpeg's padded planes
    AVFrame* m_input = nullptr;  // the converted input picture, made at the first that needs it
    PictureTags m_tags;  // what the output is tagged with, from begin()
    int m_inputFormat = 0;
    int m_pictureBytes = 0;
    int64_t m_nextPts = 0;
    int64_t m_frameTicks = 1;  // a frame's duration in units of the time base
    bool m_finished = false;
    bool m_headerWritten = false;
    std::string m_createdFile;  // the local file openOutput created, until discarded
};

}  // namespace sorv
