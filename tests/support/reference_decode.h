// FFmpeg's own decode of a clip, to hold the routines' pictures and time
// stamps against: every packet is sent, every picture received, in the
// order FFmpeg gives them; packets the decoder refuses are skipped.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace sorv_test {

// One compressed packet and its time stamp.
struct Packet {
    std::vector<uint8_t> bytes;
    int64_t pts = AV_NOPTS_VALUE;
};

using PictureSink = std::function<void(const AVFrame&)>;

// Decodes `packets` with the decoder of `par` (its codec and extra data),
// or without it as Annex B H.264.
void referenceDecode(const std::vector<Packet>& packets, const AVCodecParameters* par, const PictureSink& sink);
// Decodes the video packets of the file at `path` as they are stored.
// False when the file cannot be opened or has no video.
bool referenceDecode(const std::string& path, const PictureSink& sink);

}  // namespace sorv_test
