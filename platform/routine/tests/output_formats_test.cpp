// Every output format of the decode and scaling routines at the source's own
// size, from sources of several pixel formats that ffmpeg makes at test
// time, held byte for byte against ffmpeg's own conversion of the same
// source with the same scaler flags, and against a second run: a picture
// holds what its source holds, never memory nobody wrote (FFmpeg 5.1's
// scaler, asked for NV12 at its own size from NV12, leaves the colour plane
// unwritten).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DecodeRoutines.h"
#include "Picture.h"
#include "ProgramParam.h"
#include "VppRoutines.h"
#include "YuvPlanes.h"
#include "fixtures.h"
#include "made_media.h"
#include "routine_fakes.h"

using namespace sorv;
using sorv_test::Finished;

namespace {

constexpr int kWidth = 48;
constexpr int kHeight = 32;
constexpr int kFrames = 3;

// A source clip: kFrames pictures of ffmpeg's test pattern in `pixfmt`,
// stored by `codec`; `full` when its samples are full range (grey, JPEG),
// which a conversion into YUV keeps.
struct Source {
    const char* name;  // its file name
    const char* pixfmt;
    const char* codec;
    bool full;
};

const Source kSources[] = {
    {"nv12.nut", "nv12", "rawvideo", false},        {"yuv420p.mp4", "yuv420p", "libx264", false},
    {"yuvj420p.avi", "yuvj420p", "mjpeg", true},    {"yuv420p10.nut", "yuv420p10le", "rawvideo", false},
    {"bgr0.nut", "bgr0", "rawvideo", false},        {"gray.nut", "gray", "rawvideo", true},
};

std::string makeSource(const sorv_test::MediaDir& dir, const Source& s) {
    const std::string path = dir / s.name;
    EXPECT_TRUE(sorv_test::ffmpeg("-f lavfi -i testsrc2=size=" + std::to_string(kWidth) + "x" +
                                  std::to_string(kHeight) + ":rate=25 -frames:v " + std::to_string(kFrames) +
                                  " -pix_fmt " + s.pixfmt + " -c:v " + s.codec + " " + path))
        << s.name;
    return path;
}

const int kDecodeFormats[] = {RGB4, BGR4, NV12, YUV420P, RGBP};
const int kVppFormats[] = {RGB4, BGR4, RGBP};

// FFmpeg's pixel format for each output format: BGR4 is made as RGB4 with
// red and blue swapped (Scaler.h), the planar formats as GBRP, and NV12 is
// YUV420P's samples with the colour planes interleaved (FFmpeg 5.1 makes
// grey into NV12 without colour).
const char* ffmpegFormat(int format) {
    switch (format) {
        case RGB4:
        case BGR4: return "bgra";
        case NV12:
        case YUV420P: return "yuv420p";
        default: return "gbrp";
    }
}

// One of FFmpeg's pictures in `format`'s layout.
std::string ourLayout(std::string frame, int format) {
    if (format == BGR4) {
        for (size_t i = 0; i + 3 < frame.size(); i += 4) std::swap(frame[i], frame[i + 2]);
    }
    if (format == NV12) {
        const size_t luma = static_cast<size_t>(kWidth) * kHeight;
        const size_t chroma = luma / 4;
        std::string uv(2 * chroma, '\0');
        for (size_t i = 0; i < chroma; ++i) {
            uv[2 * i] = frame[luma + i];
            uv[2 * i + 1] = frame[luma + chroma + i];
        }
        return frame.substr(0, luma) + uv;
    }
    if (format != RGBP && format != BGRP) return frame;
    const size_t plane = frame.size() / 3;
    const std::string g = frame.substr(0, plane), b = frame.substr(plane, plane), r = frame.substr(2 * plane, plane);
    return format == RGBP ? r + g + b : b + g + r;
}

// ffmpeg's conversions of a source with the routines' scaler flags, one
// string per frame: into each decode format, and from each of those into
// each scaling format.
struct Reference {
    std::vector<std::string> decoded[std::size(kDecodeFormats)];
    std::vector<std::string> scaled[std::size(kDecodeFormats)][std::size(kVppFormats)];
};

std::vector<std::string> frames(const std::string& file, int format) {
    const std::string all = sorv_test::readFile(file);
    const size_t size = static_cast<size_t>(pictureBytes(format, kWidth, kHeight));
    std::vector<std::string> out;
    for (size_t at = 0; at + size <= all.size(); at += size) out.push_back(ourLayout(all.substr(at, size), format));
    return out;
}

Reference ffmpegReference(const sorv_test::MediaDir& dir, const std::string& path, const Source& source) {
    const std::string flags = "flags=bilinear+accurate_rnd";
    std::string graph, maps;
    for (size_t d = 0; d < std::size(kDecodeFormats); ++d) {
        const int format = kDecodeFormats[d];
        const bool yuv = format == NV12 || format == YUV420P;
        const std::string n = std::to_string(d);
        graph += "[0:v]scale=" + flags + (yuv && source.full ? ":out_range=full" : "") + ",format=" +
                 ffmpegFormat(format) + ",split=" + std::to_string(1 + std::size(kVppFormats)) + "[d" + n + "]";
        for (size_t v = 0; v < std::size(kVppFormats); ++v) graph += "[i" + n + std::to_string(v) + "]";
        graph += ";";
        maps += " -map [d" + n + "] -f rawvideo " + (dir / ("d" + n + ".raw"));
        for (size_t v = 0; v < std::size(kVppFormats); ++v) {
            const std::string o = n + std::to_string(v);
            graph += "[i" + o + "]scale=" + flags + ",format=" + ffmpegFormat(kVppFormats[v]) + "[o" + o + "];";
            maps += " -map [o" + o + "] -f rawvideo " + (dir / ("o" + o + ".raw"));
        }
    }
    graph.pop_back();
    EXPECT_TRUE(sorv_test::ffmpeg("-i " + path + " -filter_complex '" + graph + "'" + maps));
    Reference ref;
    for (size_t d = 0; d < std::size(kDecodeFormats); ++d) {
        ref.decoded[d] = frames(dir / ("d" + std::to_string(d) + ".raw"), kDecodeFormats[d]);
        for (size_t v = 0; v < std::size(kVppFormats); ++v) {
            ref.scaled[d][v] = frames(dir / ("o" + std::to_string(d) + std::to_string(v) + ".raw"), kVppFormats[v]);
        }
    }
    return ref;
}

// The picture `buf` holds, laid out compactly.
std::string compact(const ExecuteBuffer& buf) {
    YuvPlanes yuv;
    if (yuvPlanes(buf, yuv)) {
        std::string bytes(static_cast<size_t>(yuv.compactBytes), '\0');
        copyYuvCompact(yuv, reinterpret_cast<uint8_t*>(&bytes[0]));
        return bytes;
    }
    return std::string(static_cast<const char*>(buf.m_buf), static_cast<size_t>(buf.m_len));
}

// The decoder's frames of `path` with one output per kDecodeFormats entry,
// each at the stream's own size.
std::vector<Finished> decode(const std::string& path) {
    std::vector<DecOutput> outs;
    for (int format : kDecodeFormats) outs.emplace_back(0, 0, format);
    DeviceParam dp;
    auto dec = Routine::getRoutine(ROUTINE_TYPE_CPU_DECODE, dp);
    auto program = std::make_shared<PDecProgramParam>(outs, path, 0);
    sorv_test::DecParam ep;
    int status = ROUTINE_STATUS_OK;
    for (int i = 0; i < 100 && status == ROUTINE_STATUS_OK; ++i) status = dec->executeProgram(program, &ep);
    EXPECT_EQ(status, ROUTINE_STATUS_EOS) << path;
    if (!ep.finished.empty()) ep.finished.pop_back();  // "eos"
    return ep.finished;
}

// The name of decode output `index` (all outputs have one size).
std::string decodeName(size_t index) {
    const std::string name = "dec_output_" + std::to_string(kWidth) + "x" + std::to_string(kHeight);
    return index == 0 ? name : name + "_" + std::to_string(index);
}

// The scaling routine's outputs (one per kVppFormats entry, at the
// picture's own size) of the pictures `frames` hold under `name`.
std::vector<Finished> scale(const std::vector<Finished>& frames, const std::string& name) {
    std::vector<VppOutput> outs;
    for (int format : kVppFormats) outs.emplace_back(0, 0, kWidth, kHeight, format);
    DeviceParam dp;
    auto vpp = Routine::getRoutine(ROUTINE_TYPE_CPU_VPP, dp);
    auto program = std::make_shared<VppProgramParam>(outs, 0, false, false, 0);
    sorv_test::VppParam ep;
    ep.rects = outs;
    for (const Finished& f : frames) ep.frames.push_back({{"2-" + name, f.outputs.at(name)}});
    for (size_t i = 0; i < frames.size(); ++i, ++ep.m_iFrame) {
        EXPECT_EQ(vpp->executeProgram(program, &ep), ROUTINE_STATUS_OK) << name << " frame " << i;
    }
    return ep.finished;
}

}  // namespace

TEST(OutputFormats, EveryDecodeAndScalingFormatAtItsOwnSizeIsFfmpegsPictureByteForByte) {
    sorv_test::MediaDir dir;
    for (const Source& source : kSources) {
        SCOPED_TRACE(source.name);
        const std::string path = makeSource(dir, source);
        const Reference ref = ffmpegReference(dir, path, source);
        // Twice: memory nobody wrote differs from run to run.
        const std::vector<Finished> runs[2] = {decode(path), decode(path)};
        ASSERT_EQ(runs[0].size(), static_cast<size_t>(kFrames));
        ASSERT_EQ(runs[1].size(), static_cast<size_t>(kFrames));
        for (size_t d = 0; d < std::size(kDecodeFormats); ++d) {
            SCOPED_TRACE("decode output " + videoFormatName(kDecodeFormats[d]));
            ASSERT_EQ(ref.decoded[d].size(), static_cast<size_t>(kFrames));
            for (const std::vector<Finished>& run : runs) {
                for (size_t f = 0; f < kFrames; ++f) {
                    EXPECT_TRUE(compact(*run[f].outputs.at(decodeName(d))) == ref.decoded[d][f]) << "frame " << f;
                }
            }
            // Behind the decoder, every scaling format from its picture.
            const std::vector<Finished> scaled[2] = {scale(runs[0], decodeName(d)), scale(runs[1], decodeName(d))};
            for (size_t v = 0; v < std::size(kVppFormats); ++v) {
                SCOPED_TRACE("scaling output " + videoFormatName(kVppFormats[v]));
                ASSERT_EQ(ref.scaled[d][v].size(), static_cast<size_t>(kFrames));
                for (const std::vector<Finished>& run : scaled) {
                    ASSERT_EQ(run.size(), static_cast<size_t>(kFrames));
                    for (size_t f = 0; f < kFrames; ++f) {
                        EXPECT_TRUE(compact(*run[f].outputs.at(scalingOutputName(v))) == ref.scaled[d][v][f])
                            << "frame " << f;
                    }
                }
            }
        }
    }
}
