#include "VideoEncoder.h"

#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>

extern "C" {
#include <libavutil/opt.h>
}

#include "AvError.h"
#include "Picture.h"
#include "PictureColour.h"
#include "ProgramParam.h"
#include "sorv_log.h"

namespace sorv {

namespace {

// Why `url` cannot be created: a missing folder is named, else FFmpeg's text.
std::string createFailure(const std::string& url, int rc) {
    const size_t slash = url.find_last_of('/');
    if (slash != std::string::npos && slash > 0 && url.find("://") == std::string::npos) {
        const std::string folder = url.substr(0, slash);
        struct stat st;
        if (::stat(folder.c_str(), &st) != 0) return "its folder " + folder + " does not exist";
        if (!S_ISDIR(st.st_mode)) return folder + " is not a folder";
    }
    return avErrorText(rc);
}

// The file a url names on this machine, or empty for a url of another
// protocol.
std::string localPath(const std::string& url) {
    if (url.compare(0, 5, "file:") == 0) return url.substr(5);
    return url.find("://") == std::string::npos ? url : "";
}

// Whether the muxer `format` writes one codec's stream as it is, with no
// container around it, so that a file of another codec would be named
// after what it does not hold (H.264 in "out.yuv"). Such a muxer takes any
// codec FFmpeg gives it.
bool isRawStreamOf(const AVOutputFormat* format) {
    static const char* const kRawStreams[] = {"rawvideo", "mjpeg", "mpjpeg", "h261", "h263", "h264", "hevc", "m4v",
                                              "mpeg1video", "mpeg2video", "cavsvideo", "dirac", "dnxhd", "obu",
                                              "vc1", "avs2", "avs3"};
    for (const char* name : kRawStreams) {
        if (std::strcmp(format->name, name) == 0) return true;
    }
    return false;
}

// Whether the muxer `format` places frames by their order and its rate
// alone (AVI has no time stamps: its header's rate is the stream's time
// base, and a frame lasting several units is followed by empty chunks).
bool timesByRate(const AVOutputFormat* format) { return std::strcmp(format->name, "avi") == 0; }

}  // namespace

VideoEncoder::~VideoEncoder() {
    // A run that stopped before the end of its input (at its repeat count)
    // leaves pictures in the encoder: they still go into the file.
    if (!m_finished && (m_headerWritten || (m_mux != nullptr && !m_openFailed))) {
        std::vector<AVPacket*> held;
        finish(held);
        for (AVPacket* pkt : held) av_packet_free(&pkt);
    }
    closeOutput();
    av_packet_free(&m_pkt);
    av_frame_free(&m_frame);
    av_frame_free(&m_input);
    avcodec_free_context(&m_ctx);
}

bool VideoEncoder::open(const EncProgramParam& p, int inputFormat, int threads, const std::string& preset) {
    if (inputFormat != YUV420P && inputFormat != NV12) {
        SORV_LOG_ERROR("Encoder input format %d is not supported\n", inputFormat);
        return false;
    }
    long bytes = sorv::pictureBytes(inputFormat, p.m_iWidth, p.m_iHeight);
    if (bytes <= 0) {
        SORV_LOG_ERROR("Encoder needs an even picture size, got %dx%d: set the encode width and height\n",
                       p.m_iWidth, p.m_iHeight);
        return false;
    }
    // The configuration's codec types ("h264", "h265") and FFmpeg's own
    // encoder names.
    std::string name = p.m_strCodecName;
    const AVCodec* codec = nullptr;
    if (name.empty() || name == "h264" || name == "H264" || name == "avc") codec = avcodec_find_encoder_by_name("libx264");
    if (name == "h265" || name == "H265" || name == "hevc") codec = avcodec_find_encoder_by_name("libx265");
    if (codec == nullptr && !name.empty()) codec = avcodec_find_encoder_by_name(name.c_str());
    if (codec == nullptr) {
        SORV_LOG_ERROR("No encoder named %s\n", name.empty() ? "libx264" : name.c_str());
        return false;
    }
    m_codec = codec;
    m_ctx = avcodec_alloc_context3(codec);
    m_frame = av_frame_alloc();
    m_pkt = av_packet_alloc();
    if (m_ctx == nullptr || m_frame == nullptr || m_pkt == nullptr) return false;
    // Each part of the rate has its own default: 25 / 1.
    AVRational fps{0, 1};
    av_reduce(&fps.num, &fps.den, p.m_iFramerateNum > 0 ? p.m_iFramerateNum : 25,
              p.m_iFramerateDenom > 0 ? p.m_iFramerateDenom : 1, INT_MAX);
    // A time base's numerator defaults to 1; without a denominator it is
    // one frame.
    AVRational timeBase = av_inv_q(fps);
    if (p.m_iTimebaseDenom > 0 &&
        !exactTimeBase(p.m_iTimebaseNum > 0 ? p.m_iTimebaseNum : 1, p.m_iTimebaseDenom, fps, timeBase))
        return false;
    if (p.m_iTimebaseNum > 0 && p.m_iTimebaseDenom <= 0) {
        SORV_LOG_WARNING("Encode timebaseNum %d without timebaseDen is left out: the time base is one frame, %d/%d\n",
                         p.m_iTimebaseNum, timeBase.num, timeBase.den);
    }
    m_ctx->width = p.m_iWidth;
    m_ctx->height = p.m_iHeight;
    m_ctx->framerate = fps;
    m_ctx->time_base = timeBase;
    m_frameTicks = av_rescale_q(1, av_inv_q(fps), timeBase);
    m_ctx->pix_fmt = pixelFormatOf(inputFormat);
    m_ctx->gop_size = p.m_iGopSize > 0 ? p.m_iGopSize : 12;
    m_ctx->max_b_frames = p.m_iMaxBFrames > 0 ? p.m_iMaxBFrames : 0;
    if (p.m_iBitrate > 0) m_ctx->bit_rate = p.m_iBitrate;
    if (p.m_iRefFramesNum > 0) m_ctx->refs = p.m_iRefFramesNum;
    m_ctx->thread_count = threads > 0 ? threads : 1;
    const std::string encoder = codec->name;
    if (encoder == "libx264" || encoder == "libx265") {
        av_opt_set(m_ctx->priv_data, "preset", preset.c_str(), 0);
        if (m_ctx->max_b_frames == 0) av_opt_set(m_ctx->priv_data, "tune", "zerolatency", 0);
    }
    if (encoder == "libx265") {
        // libx265 writes its own lines to standard error, past FFmpeg's log
        // callback: its level follows the log mask as FFmpeg's lines do.
        const char* level = LogUtils::enabled(LOG_MASK_INFO)      ? "info"
                            : LogUtils::enabled(LOG_MASK_WARNING) ? "warning"
                            : LogUtils::enabled(LOG_MASK_ERROR)   ? "error"
                                                                  : "none";
        av_opt_set(m_ctx->priv_data, "x265-params", (std::string("log-level=") + level).c_str(), 0);
    }
    m_inputFormat = inputFormat;
    m_pictureBytes = static_cast<int>(bytes);
    return true;
}

bool VideoEncoder::exactTimeBase(int num, int den, AVRational fps, AVRational& timeBase) {
    // A frame lasts fps.den / fps.num s, that is fps.den * den / (fps.num * num) units of num/den s.
    const int64_t ticksNum = static_cast<int64_t>(fps.den) * den;
    const int64_t ticksDen = static_cast<int64_t>(fps.num) * num;
    if (ticksNum % ticksDen == 0) {
        av_reduce(&timeBase.num, &timeBase.den, num, den, INT_MAX);
        return true;
    }
    // The nearest time base in which a frame lasts a whole number of units:
    // frames stay one frame apart, and the file plays at the rate asked.
    const int64_t ticks = std::max<int64_t>(1, (ticksNum + ticksDen / 2) / ticksDen);
    if (static_cast<int64_t>(fps.num) * ticks > INT_MAX) {
        SORV_LOG_ERROR("Encode time base %d/%d cannot carry %d/%d fps, and no time base near it can: give one in "
                       "which a frame lasts a whole number of units, such as 1/%d\n",
                       num, den, fps.num, fps.den, fps.num);
        return false;
    }
    av_reduce(&timeBase.num, &timeBase.den, fps.den, static_cast<int64_t>(fps.num) * ticks, INT_MAX);
    char lasts[32];
    std::snprintf(lasts, sizeof(lasts), "%.4g", static_cast<double>(ticksNum) / static_cast<double>(ticksDen));
    SORV_LOG_WARNING("Encode time base %d/%d cannot carry %d/%d fps: a frame would last %s of its units; %d/%d, "
                     "in which a frame lasts %lld unit%s, is used instead\n",
                     num, den, fps.num, fps.den, lasts, timeBase.num, timeBase.den, static_cast<long long>(ticks),
                     ticks == 1 ? "" : "s");
    return true;
}

bool VideoEncoder::openOutput(const std::string& url, const std::string& muxer, const std::atomic<bool>* stop) {
    int rc = avformat_alloc_output_context2(&m_mux, nullptr, muxer.empty() ? nullptr : muxer.c_str(), url.c_str());
    if (rc < 0 || m_mux == nullptr) {
        SORV_LOG_ERROR("No container format for %s%s%s: %s\n", url.c_str(), muxer.empty() ? "" : " by the name ",
                       muxer.c_str(), rc < 0 ? avErrorText(rc).c_str() : "unknown name or extension");
        return false;
    }
    if (m_mux->oformat->flags & AVFMT_GLOBALHEADER) m_ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    m_wait.watch(url, stop, true);
    m_mux->interrupt_callback = m_wait.callback();
    const std::string local = localPath(url);
    if (!(m_mux->oformat->flags & AVFMT_NOFILE)) {
        if (local.empty()) {
            rc = avio_open2(&m_mux->pb, url.c_str(), AVIO_FLAG_WRITE, &m_mux->interrupt_callback, nullptr);
        } else if ((rc = m_file.open(url, local)) >= 0) {
            m_mux->pb = m_file.pb();
        }
    }
    if (rc < 0) {
        SORV_LOG_ERROR("Cannot create %s: %s\n", url.c_str(),
                       !m_file.refusal().empty() ? m_file.refusal().c_str()
                       : m_wait.gaveUp()         ? m_wait.reason(rc).c_str()
                                                 : createFailure(url, rc).c_str());
        closeOutput();
        return false;
    }
    if (!(m_mux->oformat->flags & AVFMT_NOFILE)) m_createdFile = local;
    // A container that cannot hold the codec fails here, before any picture.
    // The header itself is written once the codec is open (with the first
    // picture), since some containers (Matroska, MP4) take the codec's own
    // header data into theirs.
    const int holds = avformat_query_codec(m_mux->oformat, m_codec->id, FF_COMPLIANCE_NORMAL);
    if (isRawStreamOf(m_mux->oformat) && m_mux->oformat->video_codec != m_codec->id) {
        SORV_LOG_ERROR("Cannot write the header of %s: its container (%s) is a bare %s stream, which would hold %s "
                       "video under a name that says otherwise; name the file after its codec (for %s: .%s) or give "
                       "a container (.mp4, .mkv, or mux=)\n",
                       url.c_str(), m_mux->oformat->name, avcodec_get_name(m_mux->oformat->video_codec),
                       avcodec_get_name(m_codec->id), avcodec_get_name(m_codec->id), avcodec_get_name(m_codec->id));
        discardOutput();
        return false;
    }
    if (holds == 0) {
        SORV_LOG_ERROR("Cannot write the header of %s: its container (%s) cannot hold %s video\n", url.c_str(),
                       m_mux->oformat->name, avcodec_get_name(m_codec->id));
        discardOutput();
        return false;
    }
    // A container that does not say: a header without the codec's data.
    if (holds < 0 && (rc = trialHeader()) < 0) {
        SORV_LOG_ERROR("Cannot write the header of %s: its container (%s) refuses %s video: %s\n", url.c_str(),
                       m_mux->oformat->name, avcodec_get_name(m_codec->id), avErrorText(rc).c_str());
        discardOutput();
        return false;
    }
    return true;
}

int VideoEncoder::trialHeader() const {
    if (m_mux->oformat->flags & AVFMT_NOFILE) return 0;
    AVFormatContext* trial = nullptr;
    int rc = avformat_alloc_output_context2(&trial, m_mux->oformat, nullptr, nullptr);
    if (rc < 0) return rc;
    AVStream* stream = avformat_new_stream(trial, nullptr);
    rc = stream == nullptr ? AVERROR(ENOMEM) : avcodec_parameters_from_context(stream->codecpar, m_ctx);
    if (rc >= 0) {
        stream->time_base = m_ctx->time_base;
        rc = avio_open_dyn_buf(&trial->pb);
    }
    if (rc >= 0) {
        rc = avformat_write_header(trial, nullptr);
        uint8_t* bytes = nullptr;
        avio_close_dyn_buf(trial->pb, &bytes);
        av_free(bytes);
        trial->pb = nullptr;
    }
    avformat_free_context(trial);
    return rc;
}

bool VideoEncoder::begin(const PictureTags& tags) {
    if (avcodec_is_open(m_ctx)) return true;
    if (m_openFailed) return false;
    m_tags = tags;
    setEncoderColours(m_ctx, tags);
    if (!openCodec()) return false;
    if (m_mux == nullptr) return true;
    m_stream = avformat_new_stream(m_mux, nullptr);
    if (m_stream == nullptr || avcodec_parameters_from_context(m_stream->codecpar, m_ctx) < 0) {
        m_openFailed = true;
        SORV_LOG_ERROR("Cannot add a video stream to %s\n", m_mux->url ? m_mux->url : "the output");
        return false;
    }
    m_stream->time_base = timesByRate(m_mux->oformat) ? av_inv_q(m_ctx->framerate) : m_ctx->time_base;
    if (tags.hasDisplay()) {
        uint8_t* display = av_stream_new_side_data(m_stream, AV_PKT_DATA_DISPLAYMATRIX, sizeof(tags.display));
        if (display != nullptr) std::memcpy(display, tags.display, sizeof(tags.display));
    }
    m_wait.start();
    const int rc = avformat_write_header(m_mux, nullptr);
    if (rc < 0 || m_wait.gaveUp()) {
        m_openFailed = true;
        SORV_LOG_ERROR("Cannot write the header of %s: %s\n", m_mux->url ? m_mux->url : "the output",
                       writeFailure(rc).c_str());
        discardOutput();
        return false;
    }
    m_headerWritten = true;
    return true;
}

bool VideoEncoder::openCodec() {
    if (avcodec_is_open(m_ctx)) return true;
    if (m_openFailed) return false;
    // Described before the attempt: a failed avcodec_open2 clears the
    // context's codec and private options.
    std::string settings = std::to_string(m_ctx->width) + "x" + std::to_string(m_ctx->height) + " pictures, " +
                           std::to_string(m_ctx->framerate.num) + "/" + std::to_string(m_ctx->framerate.den) +
                           " fps, GOP " + std::to_string(m_ctx->gop_size) + ", " +
                           std::to_string(m_ctx->max_b_frames) + " B-frames";
    if (m_ctx->refs > 0) settings += ", " + std::to_string(m_ctx->refs) + " reference frames";
    if (m_ctx->bit_rate > 0) settings += ", " + std::to_string(m_ctx->bit_rate) + " bits per second";
    const int rc = avcodec_open2(m_ctx, m_codec, nullptr);
    if (rc >= 0) return true;
    m_openFailed = true;
    SORV_LOG_ERROR("Cannot open encoder %s with %s: %s (the encoder refuses these settings)\n", m_codec->name,
                   settings.c_str(), avErrorText(rc).c_str());
    return false;
}

bool VideoEncoder::drain(std::vector<AVPacket*>& out) {
    for (;;) {
        int rc = avcodec_receive_packet(m_ctx, m_pkt);
        if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return true;
        if (rc < 0) {
            SORV_LOG_ERROR("Encoding failed: %s\n", avErrorText(rc).c_str());
            return false;
        }
        if (m_mux != nullptr) {
            AVPacket* copy = av_packet_clone(m_pkt);
            if (copy == nullptr) return false;
            // One frame's duration, so that the container keeps the last frame.
            if (copy->duration <= 0) copy->duration = m_frameTicks;
            av_packet_rescale_ts(copy, m_ctx->time_base, m_stream->time_base);
            copy->stream_index = m_stream->index;
            m_wait.start();
            rc = av_interleaved_write_frame(m_mux, copy);
            av_packet_free(&copy);
            // A write given up may still report success: its bytes were not
            // all taken.
            if (rc < 0 || m_wait.gaveUp()) {
                SORV_LOG_ERROR("Cannot write an encoded frame to %s: %s\n", m_mux->url ? m_mux->url : "the output",
                               writeFailure(rc).c_str());
                return false;
            }
        }
        out.push_back(av_packet_clone(m_pkt));
        av_packet_unref(m_pkt);
    }
}

bool VideoEncoder::encode(const uint8_t* picture, std::vector<AVPacket*>& out) {
    if (!begin(PictureTags())) return false;
    compactPlanes(const_cast<uint8_t*>(picture), m_inputFormat, m_ctx->width, m_ctx->height, m_frame->data,
                  m_frame->linesize);
    return sendFrame(out);
}

bool VideoEncoder::encode(const PictureView& picture, std::vector<AVPacket*>& out) {
    const AVPixelFormat wanted = pixelFormatOf(m_inputFormat);
    // The first picture's tags are the output's: what it is encoded as.
    if (!begin(convertedTags(picture.tags, picture.pixfmt, wanted))) return false;
    if (picture.width == m_ctx->width && picture.height == m_ctx->height && picture.pixfmt == wanted &&
        picture.tags.matrix == m_tags.matrix && picture.tags.range == m_tags.range) {
        for (int i = 0; i < 4; ++i) {
            m_frame->data[i] = const_cast<uint8_t*>(picture.planes[i]);
            m_frame->linesize[i] = picture.pitches[i];
        }
        return sendFrame(out);
    }
    if (!m_scaler.prepare(picture.width, picture.height, picture.pixfmt, picture.tags, m_ctx->width, m_ctx->height,
                          wanted, m_tags)) {
        SORV_LOG_ERROR("Encoder cannot convert %dx%d pictures to its %dx%d input: %s\n", picture.width,
                       picture.height, m_ctx->width, m_ctx->height, m_scaler.refusal().c_str());
        return false;
    }
    if (m_input == nullptr) {
        if (m_inputMemory) {
            m_input = m_inputMemory(m_ctx->width, m_ctx->height, wanted);
        } else if ((m_input = av_frame_alloc()) != nullptr) {
            m_input->width = m_ctx->width;
            m_input->height = m_ctx->height;
            m_input->format = wanted;
            if (av_frame_get_buffer(m_input, 0) < 0) av_frame_free(&m_input);
        }
    }
    // The converted picture is sent as it is (the codec copies a picture it
    // is not given a reference to).
    if (m_input == nullptr || !m_scaler.scale(picture.planes, picture.pitches, m_input->data, m_input->linesize,
                                              picture.padded, !m_inputMemory)) {
        SORV_LOG_ERROR("Encoder has no memory to convert a %dx%d picture into\n", picture.width, picture.height);
        return false;
    }
    for (int i = 0; i < 4; ++i) {
        m_frame->data[i] = m_input->data[i];
        m_frame->linesize[i] = m_input->linesize[i];
    }
    return sendFrame(out);
}

bool VideoEncoder::sendFrame(std::vector<AVPacket*>& out) {
    if (m_finished || !avcodec_is_open(m_ctx)) return false;
    m_frame->format = m_ctx->pix_fmt;
    m_frame->width = m_ctx->width;
    m_frame->height = m_ctx->height;
    // Pictures are one frame apart at the configured frame rate, in units of
    // the time base (in which a frame lasts a whole number of units).
    m_frame->pts = m_nextPts;
    m_nextPts += m_frameTicks;
    int rc = avcodec_send_frame(m_ctx, m_frame);
    for (int i = 0; i < 4; ++i) m_frame->data[i] = nullptr;
    if (rc < 0) {
        SORV_LOG_ERROR("Encoder refused a picture: %s\n", avErrorText(rc).c_str());
        return false;
    }
    return drain(out);
}

bool VideoEncoder::finish(std::vector<AVPacket*>& out) {
    if (m_finished) return true;
    // An output that received no picture still becomes a whole file.
    bool ok = m_mux == nullptr || begin(PictureTags());
    m_finished = true;
    if (avcodec_is_open(m_ctx)) {
        avcodec_send_frame(m_ctx, nullptr);
        ok = drain(out);
    }
    return closeOutput() && ok;
}

void VideoEncoder::discardOutput() {
    closeOutput();
    if (m_createdFile.empty()) return;
    if (std::remove(m_createdFile.c_str()) == 0) {
        SORV_LOG_INFO("Removed %s: its encode failed\n", m_createdFile.c_str());
        m_file.removed();
    }
    m_createdFile.clear();
}

std::string VideoEncoder::writeFailure(int rc) const {
    return m_file.refusal().empty() ? m_wait.reason(rc) : m_file.refusal();
}

bool VideoEncoder::closeOutput() {
    if (m_mux == nullptr) return true;
    int rc = 0;
    m_wait.start();
    if (m_headerWritten) rc = av_write_trailer(m_mux);
    if (!(m_mux->oformat->flags & AVFMT_NOFILE) && m_mux->pb != nullptr) {
        avio_flush(m_mux->pb);
        if (rc >= 0 && m_mux->pb->error < 0) rc = m_mux->pb->error;
        if (m_mux->pb == m_file.pb()) {
            m_file.close();
            m_mux->pb = nullptr;
        } else {
            avio_closep(&m_mux->pb);
        }
    }
    const bool ok = rc >= 0 && !m_wait.gaveUp();
    if (!ok && m_headerWritten) {
        SORV_LOG_ERROR("Cannot finish %s: %s\n", m_mux->url ? m_mux->url : "the output", writeFailure(rc).c_str());
    }
    m_headerWritten = false;
    avformat_free_context(m_mux);
    m_mux = nullptr;
    m_stream = nullptr;
    return ok;
}

}  // namespace sorv
