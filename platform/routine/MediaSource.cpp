#include "MediaSource.h"

#include "sorv_log.h"

namespace sorv {

MediaSource::~MediaSource() { close(); }

void MediaSource::close() {
    av_bsf_free(&m_bsf);
    avformat_close_input(&m_fmt);
    m_stream = -1;
}

bool MediaSource::open(const std::string& url, int passes, bool annexB) {
    close();
    if (url.empty()) {
        SORV_LOG_ERROR("No url to open\n");
        return false;
    }
    int rc = avformat_open_input(&m_fmt, url.c_str(), nullptr, nullptr);
    if (rc < 0) {
        SORV_LOG_ERROR("Cannot open %s (error %d)\n", url.c_str(), rc);
        return false;
    }
    if ((rc = avformat_find_stream_info(m_fmt, nullptr)) < 0) {
        SORV_LOG_ERROR("Cannot read stream information of %s (error %d)\n", url.c_str(), rc);
        close();
        return false;
    }
    m_stream = av_find_best_stream(m_fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (m_stream < 0) {
        SORV_LOG_ERROR("No video stream in %s\n", url.c_str());
        close();
        return false;
    }
    AVStream* st = m_fmt->streams[m_stream];
    const char* filter = nullptr;
    if (st->codecpar->codec_id == AV_CODEC_ID_H264) filter = "h264_mp4toannexb";
    else if (st->codecpar->codec_id == AV_CODEC_ID_HEVC) filter = "hevc_mp4toannexb";
    const AVBitStreamFilter* bsf = annexB && filter != nullptr ? av_bsf_get_by_name(filter) : nullptr;
    if (bsf != nullptr && (av_bsf_alloc(bsf, &m_bsf) < 0 ||
        avcodec_parameters_copy(m_bsf->par_in, st->codecpar) < 0 ||
        (m_bsf->time_base_in = st->time_base, av_bsf_init(m_bsf) < 0))) {
        SORV_LOG_ERROR("Cannot prepare the packets of %s\n", url.c_str());
        close();
        return false;
    }
    m_passesLeft = passes > 1 ? passes - 1 : 0;
    m_ptsOffset = 0;
    m_lastEnd = 0;
    m_inputEnded = false;
    return true;
}

const AVCodecParameters* MediaSource::codecParameters() const {
    if (m_bsf != nullptr) return m_bsf->par_out;
    return m_stream >= 0 ? m_fmt->streams[m_stream]->codecpar : nullptr;
}

AVRational MediaSource::timeBase() const {
    return m_stream >= 0 ? m_fmt->streams[m_stream]->time_base : AVRational{1, 90000};
}

int MediaSource::readRaw(AVPacket* pkt) {
    for (;;) {
        int rc = av_read_frame(m_fmt, pkt);
        if (rc == AVERROR_EOF) {
            if (m_passesLeft <= 0) return 0;
            --m_passesLeft;
            m_ptsOffset = m_lastEnd;
            if (av_seek_frame(m_fmt, m_stream, 0, AVSEEK_FLAG_BACKWARD) < 0) {
                SORV_LOG_ERROR("Cannot rewind the stream for its next pass\n");
                return -1;
            }
            continue;
        }
        if (rc < 0) {
            SORV_LOG_ERROR("Stream read error %d\n", rc);
            return -1;
        }
        if (pkt->stream_index == m_stream) return 1;
        av_packet_unref(pkt);
    }
}

int MediaSource::read(AVPacket* pkt) {
    if (m_fmt == nullptr) return -1;
    av_packet_unref(pkt);
    int got = m_bsf != nullptr ? readFiltered(pkt) : readRaw(pkt);
    if (got == 1) {
        if (pkt->pts == AV_NOPTS_VALUE) pkt->pts = pkt->dts;
        if (pkt->pts != AV_NOPTS_VALUE) {
            pkt->pts += m_ptsOffset;
            if (pkt->dts != AV_NOPTS_VALUE) pkt->dts += m_ptsOffset;
            int64_t end = pkt->pts + (pkt->duration > 0 ? pkt->duration : 1);
            if (end > m_lastEnd) m_lastEnd = end;
        }
    }
    return got;
}

int MediaSource::readFiltered(AVPacket* pkt) {
    for (;;) {
        int rc = av_bsf_receive_packet(m_bsf, pkt);
        if (rc == 0) return 1;
        if (rc == AVERROR_EOF) return 0;
        if (rc != AVERROR(EAGAIN)) {
            SORV_LOG_ERROR("Packet filter error %d\n", rc);
            return -1;
        }
        if (m_inputEnded) return 0;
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
        } else if (av_bsf_send_packet(m_bsf, raw) < 0) {
            av_packet_free(&raw);
            SORV_LOG_ERROR("Packet filter refused a packet\n");
            return -1;
        }
        av_packet_free(&raw);
    }
}

}  // namespace sorv
