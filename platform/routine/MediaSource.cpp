#include "MediaSource.h"

#include <sys/stat.h>

#include <cstring>

#include "AvError.h"
#include "CutShort.h"
#include "LocalInput.h"
#include "PipeInput.h"
#include "sorv_log.h"

namespace sorv {

namespace {

// Why `url` could not be opened, in the words a user can act on.
std::string openFailure(const std::string& url, int rc) {
    struct stat st;
    if (::stat(url.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return "it is a folder, not a file";
        if (S_ISREG(st.st_mode) && st.st_size == 0) return "the file is empty";
    }
    return avErrorText(rc);
}

// "1 audio stream" or "2 audio streams and 1 subtitle stream": what a file
// without video holds.
std::string streamSummary(const AVFormatContext* fmt) {
    int counts[AVMEDIA_TYPE_NB] = {0};
    int other = 0;
    for (unsigned i = 0; i < fmt->nb_streams; ++i) {
        int type = fmt->streams[i]->codecpar->codec_type;
        if (type >= 0 && type < AVMEDIA_TYPE_NB) ++counts[type];
        else ++other;
    }
    std::string text;
    for (int type = 0; type < AVMEDIA_TYPE_NB; ++type) {
        if (counts[type] == 0) continue;
        const char* name = av_get_media_type_string(static_cast<AVMediaType>(type));
        if (!text.empty()) text += " and ";
        text += std::to_string(counts[type]) + " " + (name ? name : "other") +
                (counts[type] > 1 ? " streams" : " stream");
    }
    if (other > 0) text += (text.empty() ? "" : " and ") + std::to_string(other) + " other";
    return text.empty() ? "no streams" : text;
}

// The file a local url names.
std::string localFile(const std::string& url) { return url.compare(0, 5, "file:") == 0 ? url.substr(5) : url; }

// Whether `name` holds a character that a picture sequence's pattern uses.
bool looksLikePattern(const std::string& name) { return name.find_first_of("%*?[") != std::string::npos; }

// For an input that names a network protocol ("scheme://"), the protocols
// FFmpeg may open for it and for what it leads to (a playlist's entries, a
// redirect): network ones only, so that a remote playlist never reaches a
// local file, a pipe or a file descriptor.
void restrictToNetwork(const std::string& url, AVDictionary** opts) {
    const size_t scheme = url.find("://");
    if (scheme == std::string::npos || scheme == 0 || url.compare(0, scheme, "file") == 0) return;
    av_dict_set(opts, "protocol_whitelist",
                "http,https,tcp,tls,udp,rtp,srtp,rtmp,rtmps,rtmpt,rtmpts,rtsp,rtsps,crypto,data,httpproxy", 0);
}

}  // namespace

MediaSource::~MediaSource() { close(); }

void MediaSource::close() {
    av_packet_free(&m_held);
    av_packet_free(&m_lastRaw);
    m_bHeld = false;
    av_bsf_free(&m_bsf);
    avformat_close_input(&m_fmt);
    m_pipe.reset();  // after the reader, whose context it owns
    m_stream = -1;
}

bool MediaSource::openInput() {
    m_stream = -1;
    if ((m_fmt = avformat_alloc_context()) == nullptr) {
        SORV_LOG_ERROR("Cannot open %s: out of memory\n", m_strUrl.c_str());
        return false;
    }
    m_fmt->interrupt_callback = m_wait.callback();
    m_wait.start();
    auto refuse = [this](const std::string& why) {
        SORV_LOG_ERROR("Cannot open %s: %s\n", m_strUrl.c_str(), why.c_str());
        avformat_free_context(m_fmt);
        m_fmt = nullptr;
        return false;
    };
    if (m_kind == UrlKind::LocalFile) {
        const std::string refused = refusedLocalReader(m_strUrl, m_wait.callback());
        if (!refused.empty()) return refuse(refused);
    }
    if (m_kind == UrlKind::LocalFile && looksLikePattern(localFile(m_strUrl))) {
        // FFmpeg's picture reader opens the file only when it reads it, and
        // then says no more than "Input/output error".
        struct stat st;
        if (::stat(localFile(m_strUrl).c_str(), &st) != 0) {
            return refuse("no file matches it (a name with %d or * in it names the one file of exactly that name, "
                          "not a sequence of pictures)");
        }
    }
    // A pipe is read once, through PipeInput: its reader is told by its
    // first bytes, which stay in the context for the reader to read again.
    const AVInputFormat* format = nullptr;
    if (m_kind == UrlKind::Pipe) {
        AVIOContext* pb = m_pipe ? m_pipe->context(m_wait.callback()) : nullptr;
        if (pb == nullptr) return refuse("out of memory");
        const int rc = av_probe_input_buffer2(pb, &format, "", nullptr, 0, 0);
        if (rc < 0 || format == nullptr) {
            if (m_wait.gaveUp()) return refuse(m_wait.reason(rc));
            if (m_pipe->bytesRead() == 0) return refuse("nothing came through it (its writer ended without writing)");
            return refuse("its reader cannot be told from its first bytes: " + avErrorText(rc));
        }
        const std::string refused = refusedReader(format);
        if (!refused.empty()) return refuse(refused);
        m_fmt->pb = pb;
    }
    AVDictionary* opts = nullptr;
    if (m_kind == UrlKind::Network) restrictToNetwork(m_strUrl, &opts);
    else restrictToItself(m_kind, m_strUrl, &opts);
    int rc = avformat_open_input(&m_fmt, m_strUrl.c_str(), format, &opts);
    av_dict_free(&opts);
    if (rc < 0) {
        // A wait given up is said as such, whatever error FFmpeg made of it;
        // so is a local file cut short (an MP4 whose index was at its end),
        // and a pipe that ended so, in the same words as a file of its bytes.
        std::string cut;
        if (m_kind == UrlKind::LocalFile) cut = cutShortReason(m_strUrl);
        else if (m_kind == UrlKind::Pipe && m_pipe && m_pipe->ended()) cut = m_pipe->cutShort(nullptr);
        SORV_LOG_ERROR("Cannot open %s: %s\n", m_strUrl.c_str(),
                       m_wait.gaveUp()  ? m_wait.reason(rc).c_str()
                       : !cut.empty() ? ("it is cut short: " + cut + " (" + avErrorText(rc) + ")").c_str()
                                      : openFailure(m_strUrl, rc).c_str());
        return false;
    }
    // The stream's display matrix (rotation) rides on its first packet to
    // the decoder, by url and behind a demux stage alike.
    av_format_inject_global_side_data(m_fmt);
    m_wait.start();
    if ((rc = avformat_find_stream_info(m_fmt, nullptr)) < 0 || m_wait.gaveUp()) {
        // Given up in the middle, the probe may still report success.
        SORV_LOG_ERROR("Cannot read the streams of %s: %s\n", m_strUrl.c_str(), m_wait.reason(rc).c_str());
        avformat_close_input(&m_fmt);
        return false;
    }
    m_bTransport = std::strcmp(m_fmt->iformat->name, "mpegts") == 0;
    m_stream = av_find_best_stream(m_fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (m_stream < 0) {
        SORV_LOG_ERROR("Cannot decode %s: it has no video stream (it holds %s)\n", m_strUrl.c_str(),
                       streamSummary(m_fmt).c_str());
        avformat_close_input(&m_fmt);
        m_stream = -1;
        return false;
    }
    return true;
}

bool MediaSource::open(const std::string& url, int passes, bool annexB, const std::atomic<bool>* stop) {
    close();
    m_strUrl = url;
    m_kind = urlKindOf(url);
    if (url.empty()) {
        SORV_LOG_ERROR("No input to open: the url is empty\n");
        return false;
    }
    // What a local path names is told before anything opens it: a named
    // pipe is read once, as a stream; a device or a socket not at all.
    std::string why;
    if (m_kind == UrlKind::LocalFile) {
        const LocalPathKind path = localPathKind(url);
        if (path == LocalPathKind::Other) {
            SORV_LOG_ERROR("Cannot open %s: it is %s, not a file or a named pipe\n", url.c_str(),
                           otherKindName(url).c_str());
            return false;
        }
        if (path == LocalPathKind::NamedPipe) {
            m_pipe = std::make_unique<PipeInput>();
            if (!m_pipe->openNamed(url, why)) {
                SORV_LOG_ERROR("Cannot open the named pipe %s: %s\n", url.c_str(), why.c_str());
                close();
                return false;
            }
            m_kind = UrlKind::Pipe;
        }
    } else if (m_kind == UrlKind::Pipe) {
        m_pipe = std::make_unique<PipeInput>();
        m_pipe->useDescriptor(url);
    }
    m_wait.watch(m_kind, stop, false);
    if (!openInput()) {
        close();
        return false;
    }
    AVStream* st = m_fmt->streams[m_stream];
    const char* filter = nullptr;
    if (st->codecpar->codec_id == AV_CODEC_ID_H264) filter = "h264_mp4toannexb";
    else if (st->codecpar->codec_id == AV_CODEC_ID_HEVC) filter = "hevc_mp4toannexb";
    const AVBitStreamFilter* bsf = annexB && filter != nullptr ? av_bsf_get_by_name(filter) : nullptr;
    int rc = 0;
    if (bsf != nullptr && ((rc = av_bsf_alloc(bsf, &m_bsf)) < 0 ||
        (rc = avcodec_parameters_copy(m_bsf->par_in, st->codecpar)) < 0 ||
        (m_bsf->time_base_in = st->time_base, (rc = av_bsf_init(m_bsf)) < 0))) {
        SORV_LOG_ERROR("Cannot prepare the packets of %s: %s\n", url.c_str(), avErrorText(rc).c_str());
        close();
        return false;
    }
    m_passesLeft = passes > 1 ? passes - 1 : 0;
    m_ptsOffset = 0;
    m_lastEnd = 0;
    m_iPackets = 0;
    m_inputEnded = false;
    m_bEndChecked = false;
    m_cutShort.clear();
    m_unsized.clear();
    return true;
}

bool MediaSource::rewind() {
    if (m_kind == UrlKind::Pipe) {
        SORV_LOG_ERROR("Cannot read %s again for its next pass: a pipe is read once\n", m_strUrl.c_str());
        return false;
    }
    m_wait.start();
    if (av_seek_frame(m_fmt, m_stream, 0, AVSEEK_FLAG_BACKWARD) >= 0 && !m_wait.gaveUp()) return true;
    if (m_wait.gaveUp()) {
        SORV_LOG_ERROR("Cannot read %s again for its next pass: %s\n", m_strUrl.c_str(),
                       m_wait.reason(AVERROR_EXIT).c_str());
        return false;
    }
    // Raw streams (.h264, .hevc) cannot seek: the next pass reads the input
    // from a fresh start instead.
    avformat_close_input(&m_fmt);
    const int stream = m_stream;
    if (!openInput()) {
        SORV_LOG_ERROR("Cannot read %s again for its next pass (see the error before)\n", m_strUrl.c_str());
        return false;
    }
    if (m_stream != stream) {
        SORV_LOG_ERROR("Cannot read %s again for its next pass: its video stream moved from #%d to #%d\n",
                       m_strUrl.c_str(), stream, m_stream);
        avformat_close_input(&m_fmt);
        m_stream = -1;
        return false;
    }
    return true;
}

const AVCodecParameters* MediaSource::codecParameters() const {
    if (m_bsf != nullptr) return m_bsf->par_out;
    return m_stream >= 0 ? m_fmt->streams[m_stream]->codecpar : nullptr;
}

AVRational MediaSource::timeBase() const {
    return m_stream >= 0 ? m_fmt->streams[m_stream]->time_base : AVRational{1, 90000};
}

AVRational MediaSource::frameRate() const {
    if (m_stream < 0) return AVRational{0, 0};
    const AVStream* st = m_fmt->streams[m_stream];
    if (st->avg_frame_rate.num > 0 && st->avg_frame_rate.den > 0) return st->avg_frame_rate;
    if (st->r_frame_rate.num > 0 && st->r_frame_rate.den > 0) return st->r_frame_rate;
    return AVRational{0, 0};
}

void MediaSource::checkEnd() {
    if (m_bEndChecked) return;
    m_bEndChecked = true;
    if (m_kind == UrlKind::LocalFile) {
        m_cutShort = cutShortReason(m_strUrl, &m_unsized);
    } else if (m_pipe) {
        m_cutShort = m_pipe->cutShort(&m_unsized);
    } else {
        m_cutShort = streamShortfall();
    }
}

std::string MediaSource::streamShortfall() const {
    // A network stream tells its end only where its protocol or its
    // container does: the length an HTTP server announced, the transport
    // packets of a transport stream. (A pipe's container is followed
    // through every byte it gives: PipeInput.)
    if (m_kind == UrlKind::LocalFile || m_fmt == nullptr || m_fmt->pb == nullptr) return {};
    if (m_pipe) return m_pipe->cutShort(nullptr);
    const int64_t read = m_fmt->pb->pos;
    const int64_t announced = m_kind == UrlKind::Network ? avio_size(m_fmt->pb) : -1;
    if (announced > 0 && read < announced) {
        return "it closed after " + std::to_string(read) + " of the " + std::to_string(announced) +
               " bytes its server announced";
    }
    if (m_bTransport && read > 0 && read % 188 != 0 && read % 192 != 0) {
        return "it closed inside a transport packet (" + std::to_string(read) +
               " bytes are no whole number of 188-byte packets)";
    }
    return {};
}

bool MediaSource::lastOfCutTransport() {
    if (!m_bTransport || m_fmt->pb == nullptr || !avio_feof(m_fmt->pb)) return false;
    checkEnd();
    if (m_cutShort.empty()) return false;
    // Everything left is in the reader's hands: is there another packet?
    if (m_held == nullptr && (m_held = av_packet_alloc()) == nullptr) return false;
    for (;;) {
        m_wait.start();
        if (av_read_frame(m_fmt, m_held) < 0) return true;
        if (m_held->stream_index == m_stream) {
            m_bHeld = true;
            return false;
        }
        av_packet_unref(m_held);
    }
}

bool MediaSource::partialAtTheEnd(const AVPacket* pkt) {
    // At its end a transport stream hands out the part of its last packet it
    // holds as if it were whole: it is whole only when the stream ended
    // where it should. What is left of it would decode into a picture that
    // lacks its end, which not every decoder can tell, and nothing decoded
    // after it needs it: it is left out.
    // So is the packet a reader cut off at the end of an input cut short:
    // one FFmpeg marks corrupt (read short), or one whose bytes run on to
    // the input's last (not every reader marks a short read).
    bool cutOff = false;
    if (m_fmt->pb != nullptr && avio_feof(m_fmt->pb)) {
        const int64_t length = m_pipe ? m_pipe->bytesRead() : avio_size(m_fmt->pb);
        const bool toTheEnd = pkt->pos >= 0 && length > 0 && pkt->pos + pkt->size == length;
        if ((pkt->flags & AV_PKT_FLAG_CORRUPT) || toTheEnd) {
            checkEnd();
            cutOff = !m_cutShort.empty();
        }
    }
    if (!cutOff && !lastOfCutTransport()) return false;
    SORV_LOG_WARNING("Packet %lld (byte %lld) of %s is left out: the input ends inside it\n",
                     static_cast<long long>(m_iPackets), static_cast<long long>(pkt->pos), m_strUrl.c_str());
    return true;
}

bool MediaSource::readerMetTheCut(int rc) {
    // A network stream that breaks off fails its read (below), whatever its
    // container says.
    if (m_kind == UrlKind::Network || m_wait.gaveUp() || m_fmt->pb == nullptr || !avio_feof(m_fmt->pb)) return false;
    checkEnd();
    if (m_cutShort.empty()) return false;
    SORV_LOG_WARNING("Packet %lld of %s cannot be read where the input ends (%s): the input ends before it\n",
                     static_cast<long long>(m_iPackets), m_strUrl.c_str(), avErrorText(rc).c_str());
    return true;
}

int MediaSource::readRaw(AVPacket* pkt) {
    for (;;) {
        int rc = 0;
        if (m_bHeld) {
            av_packet_move_ref(pkt, m_held);
            m_bHeld = false;
        } else {
            m_wait.start();
            rc = av_read_frame(m_fmt, pkt);
        }
        // A wait given up may look like the end of the stream, or give the
        // part of a packet read before it: that packet is not whole and is
        // dropped, so no damaged picture comes of it.
        if (m_wait.gaveUp()) {
            av_packet_unref(pkt);
            rc = AVERROR_EXIT;
        }
        if (rc < 0 && rc != AVERROR_EOF && readerMetTheCut(rc)) rc = AVERROR_EOF;
        if (rc == AVERROR_EOF) {
            checkEnd();
            if (m_passesLeft <= 0) return 0;
            --m_passesLeft;
            ++m_pass;
            m_ptsOffset = m_lastEnd;
            if (!rewind()) return -1;
            continue;
        }
        if (rc < 0) {
            // An MP4 whose index follows its data can only be read by
            // seeking back to the data, which a pipe cannot.
            const bool unseekableMp4 = m_kind == UrlKind::Pipe && m_iPackets == 0 && !m_wait.gaveUp() &&
                                       std::strncmp(m_fmt->iformat->name, "mov", 3) == 0;
            const std::string shortfall = m_wait.gaveUp() ? std::string() : streamShortfall();
            SORV_LOG_ERROR("Cannot read packet %lld of %s: %s%s%s%s\n", static_cast<long long>(m_iPackets),
                           m_strUrl.c_str(), m_wait.reason(rc).c_str(),
                           unseekableMp4 ? " (an MP4 or QuickTime file read through a pipe must hold its index, the "
                                           "moov box, before its data: written with ffmpeg -movflags +faststart)"
                                         : "",
                           shortfall.empty() ? "" : ": ", shortfall.c_str());
            return -1;
        }
        if (pkt->stream_index == m_stream && !partialAtTheEnd(pkt)) {
            ++m_iPackets;
            return 1;
        }
        av_packet_unref(pkt);
    }
}

int MediaSource::read(AVPacket* pkt) {
    if (m_fmt == nullptr) return -1;
    av_packet_unref(pkt);
    int got = m_bsf != nullptr ? readFiltered(pkt) : readRaw(pkt);
    if (got == 1) {
        // A packet without a time stamp keeps none: its picture's is the
        // decoder's to find (packets in decoding order carry decoding time
        // stamps, which are no presentation times).
        if (pkt->pts != AV_NOPTS_VALUE) pkt->pts += m_ptsOffset;
        if (pkt->dts != AV_NOPTS_VALUE) pkt->dts += m_ptsOffset;
        const int64_t at = pkt->pts != AV_NOPTS_VALUE ? pkt->pts : pkt->dts;
        if (at != AV_NOPTS_VALUE) {
            int64_t end = at + (pkt->duration > 0 ? pkt->duration : 1);
            if (end > m_lastEnd) m_lastEnd = end;
        }
    }
    return got;
}

int MediaSource::readFiltered(AVPacket* pkt) {
    // A packet the filter cannot read is given as it was read, marked
    // corrupt, so that its decoder knows what was lost there (once: a second
    // refusal of the same packet has nothing more to give).
    auto damaged = [&](int rc) {
        if (m_lastRaw->data == nullptr) return false;
        SORV_LOG_WARNING("Packet %lld (byte %lld) of %s is damaged: %s\n", static_cast<long long>(m_iPackets - 1),
                         static_cast<long long>(m_lastRaw->pos), m_strUrl.c_str(), avErrorText(rc).c_str());
        av_packet_unref(pkt);
        av_packet_move_ref(pkt, m_lastRaw);
        pkt->flags |= AV_PKT_FLAG_CORRUPT;
        return true;
    };
    if (m_lastRaw == nullptr && (m_lastRaw = av_packet_alloc()) == nullptr) return -1;
    for (;;) {
        int rc = av_bsf_receive_packet(m_bsf, pkt);
        if (rc == 0) return 1;
        if (rc == AVERROR_EOF) return 0;
        // A refusal with nothing left to give goes on to the next packet
        // read, so that a filter refusing over and over cannot hold us here.
        if (rc != AVERROR(EAGAIN) && damaged(rc)) return 1;
        if (m_inputEnded) return 0;
        av_packet_unref(m_lastRaw);
        AVPacket* raw = av_packet_alloc();
        if (raw == nullptr) return -1;
        int got = readRaw(raw);
        if (got < 0) {
            av_packet_free(&raw);
            return -1;
        }
        if (got == 0) {
            m_inputEnded = true;
            av_bsf_send_packet(m_bsf, nullptr);
        } else if (av_packet_ref(m_lastRaw, raw) < 0) {
            av_packet_free(&raw);
            return -1;
        } else if ((rc = av_bsf_send_packet(m_bsf, raw)) < 0) {
            av_packet_free(&raw);
            if (damaged(rc)) return 1;
            continue;
        }
        av_packet_free(&raw);
    }
}

}  // namespace sorv
