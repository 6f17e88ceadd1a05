// What a decoder needs to know about a demuxed packet beyond its bytes: the
// stream's codec and parameter sets (codec parameters with extradata) and
// the packet's own properties (flags such as "discard", side data). The
// stages carry only a packet's bytes; the demux routine files each packet it
// hands out here, and a decode routine that receives those bytes finds the
// packet again by their address. Internal to the routine library; safe to
// use from any thread.
#pragma once

#include <memory>

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace sorv {

// What every packet of one demuxed stream shares: its codec parameters, the
// time base of its time stamps and its frame rate (0/0 when unknown).
struct DemuxedStream {
    AVCodecParameters* par = nullptr;  // owned
    AVRational timeBase{0, 0};
    AVRational frameRate{0, 0};
    DemuxedStream() = default;
    DemuxedStream(const DemuxedStream&) = delete;
    DemuxedStream& operator=(const DemuxedStream&) = delete;
    ~DemuxedStream() { avcodec_parameters_free(&par); }
};
// Shared by every packet of the stream; immutable.
using StreamParameters = std::shared_ptr<const DemuxedStream>;

// A copy of `par` (with its extradata) with the stream's timing that every
// packet of the stream shares; empty when memory runs out.
StreamParameters copyStreamParameters(const AVCodecParameters* par, AVRational timeBase, AVRational frameRate);

namespace DemuxedPackets {

// Files `pkt` (owned by the caller, who must withdraw it before freeing it)
// as a packet of the stream `stream`.
void file(const AVPacket* pkt, StreamParameters stream);
// Withdraws `pkt`; a packet never filed is ignored.
void withdraw(const AVPacket* pkt);
// The filed packet whose bytes are the `len` bytes at `data`: `ref` becomes
// a new reference to it (properties and side data included) and `stream`
// its stream's parameters. False, with `ref` and `stream` untouched, when
// no filed packet has exactly these bytes (they were copied on the way, or
// came from elsewhere). The caller keeps the bytes alive during the call.
bool find(const void* data, int len, AVPacket* ref, StreamParameters& stream);

}  // namespace DemuxedPackets
}  // namespace sorv
