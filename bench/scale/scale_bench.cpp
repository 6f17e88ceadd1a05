// The ways libswscale can be asked to turn decoded pictures into the packed
// 4-byte pictures networks take, side by side: how fast each is, and how far
// its colours are from ffmpeg's own accurate reading
// (-sws_flags bilinear+accurate_rnd+full_chroma_int).
//
// Speed: pictures of a 1080p H.264 clip (decoded once, beforehand) scaled
// to 640x360 RGB4 and to 300x300 BGR4; items per second are pictures.
// Colours, as counters of each run:
//   means_off     the largest difference of a channel mean, over every frame
//                 of the colour clips (six solid colours in each kind of
//                 colour tagging) read at 32x32 in the output's format,
//                 from the mean of ffmpeg's reading of the clip;
//   px_off_mean,  the mean and the largest difference of a sample from
//   px_off_max    ffmpeg's reading of the same 1080p pictures at the
//                 output's size (where chroma interpolation shows: edges).
// "routine" is the routine library's own Scaler (what the decoder, the
// scaling stage and the encoder use: "bilinear+accurate_rnd"; it reads the
// decoder's pictures where they lie, and the copy of its result into a
// stage's buffer is not counted), the others libswscale called directly with
// the same colour rule.
// Rates are per CPU second: on a shared machine, wall time is noise.
//
// The clips are made on first use into the build's fixture folder
// (tools/fixtures/gen_clip_1080p.sh with SORV_FIXTURES_1080P=1, and
// tools/fixtures/gen_colour_sources.sh).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "../common/PlainDecode.h"
#include "PictureColour.h"
#include "Scaler.h"

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/log.h>
#include <libavutil/pixdesc.h>
}

namespace {

// One way of converting: one libswscale pass with `flags`, or (`via444`)
// a scale to 4:4:4 YUV at the output size with `flags`, then a conversion
// of that to RGB with `flags2`; "routine" uses sorv::Scaler.
struct Way {
    const char* name;
    int flags;
    bool via444;
    int flags2;
    bool routine;
};

const Way kWays[] = {
    {"bilinear", SWS_BILINEAR, false, 0, false},
    {"bilinear+accurate_rnd+full_chroma_int", SWS_BILINEAR | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT, false, 0, false},
    {"bilinear+accurate_rnd", SWS_BILINEAR | SWS_ACCURATE_RND, false, 0, false},
    {"bilinear+full_chroma_int", SWS_BILINEAR | SWS_FULL_CHR_H_INT, false, 0, false},
    {"bilinear+full_chroma_inp", SWS_BILINEAR | SWS_FULL_CHR_H_INP, false, 0, false},
    {"444:bilinear,rgb:bilinear", SWS_BILINEAR, true, SWS_BILINEAR, false},
    {"444:bilinear+accurate_rnd,rgb:bilinear", SWS_BILINEAR | SWS_ACCURATE_RND, true, SWS_BILINEAR, false},
    {"444:bilinear+accurate_rnd,rgb:accurate_rnd", SWS_BILINEAR | SWS_ACCURATE_RND, true,
     SWS_BILINEAR | SWS_ACCURATE_RND, false},
    {"routine", 0, false, 0, true},
};

struct Output {
    const char* name;
    int width, height;
    AVPixelFormat format;  // RGB4 is FFmpeg's BGRA, BGR4 its RGBA
};

const Output kOutputs[] = {
    {"640x360_RGB4", 640, 360, AV_PIX_FMT_BGRA},
    {"300x300_BGR4", 300, 300, AV_PIX_FMT_RGBA},
};

// A converter of one source size, format and tags into one output, by a way.
class Converter {
public:
    Converter(const Way& way, const AVFrame* src, const sorv::PictureTags& tags, int w, int h, AVPixelFormat dst)
        : m_way(way), m_w(w), m_h(h), m_dst(dst) {
        m_out.reset(picture(w, h, AV_PIX_FMT_BGRA));
        const auto srcFmt = static_cast<AVPixelFormat>(src->format);
        if (way.routine) {
            m_scaler.prepare(src->width, src->height, srcFmt, tags, w, h, dst,
                             sorv::convertedTags(tags, srcFmt, dst));
            return;
        }
        AVPixelFormat first = AV_PIX_FMT_BGRA;
        if (way.via444) {
            const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(srcFmt);
            first = d->comp[0].depth > 8 ? AV_PIX_FMT_YUV444P16 : AV_PIX_FMT_YUV444P;
            if (d->flags & AV_PIX_FMT_FLAG_RGB) first = AV_PIX_FMT_GBRP;
            m_mid.reset(picture(w, h, first));
            m_second = sws_getContext(w, h, first, w, h, AV_PIX_FMT_BGRA, way.flags2, nullptr, nullptr, nullptr);
            sorv::setConversionColours(m_second, first, tags, AV_PIX_FMT_BGRA, sorv::convertedTags(tags, first, AV_PIX_FMT_BGRA));
        }
        m_first = sws_getContext(src->width, src->height, srcFmt, w, h, first, way.flags, nullptr, nullptr, nullptr);
        sorv::setConversionColours(m_first, srcFmt, tags, first, sorv::convertedTags(tags, srcFmt, first));
    }
    ~Converter() {
        sws_freeContext(m_first);
        sws_freeContext(m_second);
    }

    // The result: B, G, R, X bytes for RGB4, R, G, B, X for BGR4.
    const AVFrame* convert(const AVFrame* src) {
        // The decoder's pictures carry FFmpeg's padding: read where they lie,
        // as the scaling stage reads them.
        if (m_way.routine) return m_scaler.convert(src->data, src->linesize, true);
        if (m_way.via444) {
            sws_scale(m_first, src->data, src->linesize, 0, src->height, m_mid->data, m_mid->linesize);
            sws_scale(m_second, m_mid->data, m_mid->linesize, 0, m_h, m_out->data, m_out->linesize);
        } else {
            sws_scale(m_first, src->data, src->linesize, 0, src->height, m_out->data, m_out->linesize);
        }
        if (m_dst == AV_PIX_FMT_RGBA) {
            for (int y = 0; y < m_h; ++y) {
                uint8_t* p = m_out->data[0] + static_cast<std::ptrdiff_t>(y) * m_out->linesize[0];
                for (int x = 0; x < m_w; ++x, p += 4) std::swap(p[0], p[2]);
            }
        }
        return m_out.get();
    }

private:
    struct FrameFree {
        void operator()(AVFrame* f) const { av_frame_free(&f); }
    };
    static AVFrame* picture(int w, int h, AVPixelFormat fmt) {
        AVFrame* f = av_frame_alloc();
        f->width = w;
        f->height = h;
        f->format = fmt;
        if (av_frame_get_buffer(f, 0) < 0) std::abort();
        return f;
    }

    const Way& m_way;
    int m_w, m_h;
    AVPixelFormat m_dst;
    SwsContext* m_first = nullptr;
    SwsContext* m_second = nullptr;
    std::unique_ptr<AVFrame, FrameFree> m_mid, m_out;
    sorv::Scaler m_scaler;
};

using FramePtr = std::shared_ptr<AVFrame>;

// Every picture of `path` (at most `limit`), as the decoder gives them.
std::vector<FramePtr> decodeAll(const std::string& path, size_t limit) {
    std::vector<FramePtr> frames;
    sorv_bench::decodeEachPicture(path, 1, [&](AVFrame* f) {
        if (frames.size() < limit) frames.emplace_back(av_frame_clone(f), [](AVFrame* p) { av_frame_free(&p); });
        return frames.size() < limit;
    });
    return frames;
}

std::string fixture(const std::string& name) { return std::string(SORV_FIXTURE_DIR) + "/" + name; }

void makeColourClips() {
    static const bool made = [] {
        const std::string cmd =
            std::string("bash '") + SORV_COLOUR_SCRIPT + "' '" + SORV_FIXTURE_DIR + "' >/dev/null";
        if (std::system(cmd.c_str()) != 0) std::abort();
        return true;
    }();
    (void)made;
}

// The colour clips of the colour tests, each with ffmpeg's channel means.
const char* const kColourClips[] = {
    "h264_709_tv.mp4",   "h264_sd_untagged.mp4", "h264_hd_untagged.mp4",    "h264_444_709_tv.mkv",
    "h264_yuvj420p.mp4", "hevc10_709_tv.mp4",    "hevc10_709_pc.mp4",       "vp9_601_pc.webm",
    "ffv1_444p10_2020_tv.mkv", "ffv1_rgb.mkv",   "gray_nut.nut",            "gray16le_nut.nut",
};

// The largest difference of a channel mean from ffmpeg's, over the colour
// clips read at 32x32 in `format`.
double meansOff(const Way& way, AVPixelFormat format) {
    makeColourClips();
    double worst = 0;
    for (const char* name : kColourClips) {
        const std::string path = fixture(std::string("colour/") + name);
        std::ifstream ref(path + ".means");
        if (!ref) continue;  // a clip the fixture script does not make
        std::vector<FramePtr> frames = decodeAll(path, 64);
        std::unique_ptr<Converter> conv;
        for (const FramePtr& f : frames) {
            double want[3];
            if (!(ref >> want[0] >> want[1] >> want[2])) break;
            const sorv::PictureTags tags = sorv::tagsOfFrame(f.get(), nullptr);
            if (!conv) conv = std::make_unique<Converter>(way, f.get(), tags, 32, 32, format);
            const AVFrame* out = conv->convert(f.get());
            double sum[3] = {0, 0, 0};
            for (int y = 0; y < 32; ++y) {
                const uint8_t* p = out->data[0] + static_cast<std::ptrdiff_t>(y) * out->linesize[0];
                for (int x = 0; x < 32; ++x, p += 4) {
                    // R, G, B of the pixel
                    sum[0] += format == AV_PIX_FMT_BGRA ? p[2] : p[0];
                    sum[1] += p[1];
                    sum[2] += format == AV_PIX_FMT_BGRA ? p[0] : p[2];
                }
            }
            for (int c = 0; c < 3; ++c) worst = std::max(worst, std::fabs(sum[c] / 1024.0 - want[c]));
        }
    }
    return worst;
}

constexpr size_t kPictures = 12;

const std::vector<FramePtr>& clipPictures() {
    static const std::vector<FramePtr> frames = decodeAll(sorv_bench::clip1080pPath(), kPictures);
    return frames;
}

// ffmpeg's accurate reading of the clip's first pictures at the output's
// size, in the output's byte order.
const std::string& ffmpegReading(const Output& o) {
    static std::map<std::string, std::string> readings;
    std::string& bytes = readings[o.name];
    if (!bytes.empty()) return bytes;
    const std::string cmd = "ffmpeg -v error -i '" + sorv_bench::clip1080pPath() + "' -frames:v " +
                            std::to_string(kPictures) +
                            " -sws_flags bilinear+accurate_rnd+full_chroma_int -s " + std::to_string(o.width) + "x" +
                            std::to_string(o.height) + " -f rawvideo -pix_fmt " +
                            (o.format == AV_PIX_FMT_BGRA ? "bgra" : "rgba") + " -";
    FILE* pipe = popen(cmd.c_str(), "r");
    if (pipe == nullptr) std::abort();
    char chunk[65536];
    for (size_t n; (n = fread(chunk, 1, sizeof(chunk), pipe)) > 0;) bytes.append(chunk, n);
    if (pclose(pipe) != 0) std::abort();
    return bytes;
}

// Mean and largest difference of a colour sample from ffmpeg's reading.
std::pair<double, int> pixelsOff(const Way& way, const Output& o) {
    const std::string& want = ffmpegReading(o);
    const std::vector<FramePtr>& frames = clipPictures();
    const sorv::PictureTags tags = sorv::tagsOfFrame(frames[0].get(), nullptr);
    Converter conv(way, frames[0].get(), tags, o.width, o.height, o.format);
    const size_t size = static_cast<size_t>(o.width) * o.height * 4;
    double sum = 0;
    long count = 0;
    int worst = 0;
    for (size_t i = 0; i < frames.size() && (i + 1) * size <= want.size(); ++i) {
        const AVFrame* out = conv.convert(frames[i].get());
        const auto* ref = reinterpret_cast<const uint8_t*>(want.data() + i * size);
        for (int y = 0; y < o.height; ++y) {
            const uint8_t* p = out->data[0] + static_cast<std::ptrdiff_t>(y) * out->linesize[0];
            const uint8_t* r = ref + static_cast<size_t>(y) * o.width * 4;
            for (int x = 0; x < o.width * 4; ++x) {
                if (x % 4 == 3) continue;
                const int d = std::abs(p[x] - r[x]);
                sum += d;
                worst = std::max(worst, d);
                ++count;
            }
        }
    }
    return {count > 0 ? sum / count : 0.0, worst};
}

void BM_Scale(benchmark::State& state, const Way& way, const Output& o) {
    const std::vector<FramePtr>& frames = clipPictures();
    const sorv::PictureTags tags = sorv::tagsOfFrame(frames[0].get(), nullptr);
    Converter conv(way, frames[0].get(), tags, o.width, o.height, o.format);
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(conv.convert(frames[i].get())->data[0]);
        i = (i + 1) % frames.size();
    }
    state.SetItemsProcessed(state.iterations());
    const std::pair<double, int> px = pixelsOff(way, o);
    state.counters["means_off"] = meansOff(way, o.format);
    state.counters["px_off_mean"] = px.first;
    state.counters["px_off_max"] = px.second;
}

const bool registered = [] {
    // The yuvj formats of the JPEG-range clips draw a warning per context.
    av_log_set_level(AV_LOG_ERROR);
    for (const Output& o : kOutputs)
        for (const Way& w : kWays)
            benchmark::RegisterBenchmark((std::string("BM_Scale/") + o.name + "/" + w.name).c_str(), BM_Scale, w, o)
                ->Unit(benchmark::kMillisecond);
    return true;
}();

}  // namespace

BENCHMARK_MAIN();
