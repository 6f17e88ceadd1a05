// Decode routines: ROUTINE_TYPE_CPU_DECODE (CpuDecodeRoutine) and
// ROUTINE_TYPE_GPU_DECODE (GenXDecodeRoutine, which decodes through the CPU
// code on a simulated GenX device and fails loadProgram without one).
#pragma once

#include <memory>

#include "DemuxedPackets.h"
#include "MediaSource.h"
#include "Routine.h"
#include "VideoDecoder.h"

namespace sorv {

class DecExecuteParam;

// What both decode routines do. Program: a DecProgramParam. With url
// "packet" (m_noDemux) packets are read from the stage ("packet" key, the
// shared-pointer read); otherwise the routine opens the url itself.
//
// Every execution gives exactly one picture: it feeds the decoder as many
// packets as it needs for its next picture (a stream with B-frames needs
// more packets than pictures at first) and sends it, with one
// frame-addressed write per output ("dec_output_<w>x<h>", an owned picture
// buffer), "pts" (8 bytes) and "origin_resolution" (two 32-bit ints: width,
// height), then onFinish(n, 0), n counting the pictures given from 0, so
// the stages behind see every number once and in order. "pts" is the
// picture's own time stamp: the one of the packet it was decoded from
// (read from the file, or in packet mode taken from the stage's list right
// after the packet's read), carried through the decoder's reordering, so a
// packet that gives no picture takes its time stamp with it. At the end of
// the input the decoder is drained: the pictures it still holds are given
// one per execution like the others, then "eos" is finished under the next
// number (ROUTINE_STATUS_EOS).
//
// A damaged packet, or a picture that cannot be decoded or converted, is
// skipped with one warning that names its position; so is a picture the
// decoder reports damaged (errors it concealed, parts it could not decode):
// no such picture is handed on (the first kDamagedWarnings are named, all
// are counted at the end of the stream). The numbering goes on without a
// gap; the end of the stream then carries, next to "eos", the number of
// packets and pictures skipped under "skipped" (a 32-bit int). A local
// file that ends before its own structure says (cut short, or still being
// written) is said so at the end, with the number of pictures read, and
// fails the stream when no picture could be read.
// Every picture's "pts" rises: one without a time stamp, or whose time
// stamp does not come after the one before, is given the one before plus a
// frame at the stream's frame rate (VideoDecoder::setTiming).
// After kMaxFailures pictures in a row that fail, or when the source cannot
// be read any further, the stream ends the same way with
// ROUTINE_STATUS_ERROR; so does a stream that gave no picture at all (an
// error names the cause), and one whose pictures cannot be made into the
// outputs (for example a 1x1 stream into a YUV output, whose sides round
// down to 0).
// In packet mode the decoder follows the packets of a demux routine: their
// codec and parameter sets, and the frames their container marks to be
// discarded (DemuxedPackets); a codec without a decoder ends the stream
// with an error naming it. Packets from elsewhere are decoded with "CODEC".
// Config: "LOOP" (passes over an opened url), "THREADS" (decoder threads,
// default 1), "CODEC" (decoder name for packet mode when the packets do not come
// from a demux routine, default H.264).
class DecodeRoutine : public Routine {
public:
    // Pictures in a row that may fail before the stream is given up.
    static constexpr int kMaxFailures = 64;
    // Time stamps taken from the stage after one packet read, at most (the
    // stage adds one per packet).
    static constexpr int kMaxPtsPerRead = 16;
    // Damaged pictures named one by one in the log; all are counted at the
    // end of the stream.
    static constexpr int kDamagedWarnings = 8;

    DecodeRoutine(DeviceParam& param, DeviceType type, const char* name);
    ~DecodeRoutine() override;

    bool loadProgram(std::shared_ptr<ProgramParam> program) override;
    int executeProgram(std::shared_ptr<ProgramParam> program, ExecuteParam* param) override;

protected:
    const char* m_name;

private:
    void sendPicture(DecExecuteParam* ep, std::vector<DecodedOutput>& outputs, int64_t pts);
    // Hands the decoder its next packet, or the end of the input. False
    // when the stage gave no packet this time (nothing was fed).
    bool feed(DecExecuteParam* ep);
    // Decodes what follows with a decoder for `stream` (the codec parameters
    // of the demuxed packets). False (logged, naming the codec) when there
    // is no such decoder.
    bool useStream(const StreamParameters& stream);
    // Sends "eos" under the next number; the stream's final status.
    int finishStream(DecExecuteParam* ep);

    std::shared_ptr<ProgramParam> m_spLoaded;
    std::unique_ptr<MediaSource> m_source;
    std::unique_ptr<VideoDecoder> m_decoder;
    AVPacket* m_pkt = nullptr;
    int m_iOutFrame = 0;
    int64_t m_iPackets = 0;      // packets fed so far (their position in messages)
    int m_iPass = 0;             // the pass of the input (its loop) the packets fed are of
    StreamParameters m_stream;   // the demuxed stream of the packets fed (a new one for each pass)
    int32_t m_iSkipped = 0;      // packets and pictures skipped so far
    int32_t m_iDamaged = 0;      // pictures the decoder reported damaged, dropped
    bool m_bInputEnded = false;  // the decoder was told that no packet follows
    bool m_bFailed = false;      // the stream ends in an error
    bool m_bEnded = false;       // "eos" was sent
};

class CpuDecodeRoutine : public DecodeRoutine {
public:
    explicit CpuDecodeRoutine(DeviceParam& param);
};

class GenXDecodeRoutine : public DecodeRoutine {
public:
    explicit GenXDecodeRoutine(DeviceParam& param);
    bool loadProgram(std::shared_ptr<ProgramParam> program) override;
    // The decoder's media handle, handed to the encode and scaling program
    // parameters of the same stream; valid while the routine lives. The
    // simulated device's routines do not read it.
    virtual void* getSessionHandle();
};

}  // namespace sorv
