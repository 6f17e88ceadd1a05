#include "VideoDecoder.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "AvError.h"
#include "BufferNames.h"
#include "DecoderFrames.h"
#include "Picture.h"
#include "PictureColour.h"
#include "sorv_log.h"

namespace sorv {

namespace {

// Whether the decoder of `codec` conceals the damage it finds and reports
// the picture as damaged (decode_error_flags): H.264 and the MPEG family,
// whose error resilience does both.
bool concealsAndReports(AVCodecID codec) {
    switch (codec) {
        case AV_CODEC_ID_H264: case AV_CODEC_ID_MPEG1VIDEO: case AV_CODEC_ID_MPEG2VIDEO: case AV_CODEC_ID_MPEG4:
        case AV_CODEC_ID_H263: case AV_CODEC_ID_H263P: case AV_CODEC_ID_H263I: case AV_CODEC_ID_FLV1:
        case AV_CODEC_ID_MSMPEG4V1: case AV_CODEC_ID_MSMPEG4V2: case AV_CODEC_ID_MSMPEG4V3: case AV_CODEC_ID_WMV1:
        case AV_CODEC_ID_WMV2: case AV_CODEC_ID_WMV3: case AV_CODEC_ID_VC1: case AV_CODEC_ID_RV10:
        case AV_CODEC_ID_RV20: case AV_CODEC_ID_RV30: case AV_CODEC_ID_RV40: case AV_CODEC_ID_SVQ3:
            return true;
        default:
            return false;
    }
}

// The codec of `par` as a user knows it: its name, or the container's
// codec tag when FFmpeg does not know the codec.
std::string codecDescription(const AVCodecParameters* par) {
    if (par->codec_id != AV_CODEC_ID_NONE) return avcodec_get_name(par->codec_id);
    if (par->codec_tag == 0) return "unknown to FFmpeg";
    char tag[AV_FOURCC_MAX_STRING_SIZE] = {0};
    av_fourcc_make_string(tag, par->codec_tag);
    return std::string("unknown to FFmpeg (tag ") + tag + ")";
}

}  // namespace

VideoDecoder::~VideoDecoder() {
    if (m_pictureCheck) m_pictureCheck(this, 0);
    for (AVFrame* frame : m_held) av_frame_free(&frame);
    for (AVFrame* frame : m_spare) av_frame_free(&frame);
    forgetSinceKey();
    av_packet_free(&m_pkt);
    av_frame_free(&m_frame);
    avcodec_free_context(&m_ctx);  // its threads have ended: nothing reports any more
    m_reports.stop();
}

bool VideoDecoder::open(const AVCodecParameters* par, const std::string& codecName, int threads,
                        const std::vector<DecOutput>& outputs) {
    const AVCodec* codec = nullptr;
    if (par != nullptr) codec = avcodec_find_decoder(par->codec_id);
    else if (!codecName.empty()) codec = avcodec_find_decoder_by_name(codecName.c_str());
    else codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    if (codec == nullptr) {
        const std::string wanted = par != nullptr ? codecDescription(par) : (codecName.empty() ? "h264" : codecName);
        SORV_LOG_ERROR("No decoder for codec %s\n", wanted.c_str());
        return false;
    }
    m_ctx = avcodec_alloc_context3(codec);
    m_frame = av_frame_alloc();
    m_pkt = av_packet_alloc();
    if (m_ctx == nullptr || m_frame == nullptr || m_pkt == nullptr) return false;
    if (par != nullptr && avcodec_parameters_to_context(m_ctx, par) < 0) {
        SORV_LOG_ERROR("The stream's codec parameters do not suit decoder %s\n", codec->name);
        return false;
    }
    m_ctx->thread_count = threads > 0 ? threads : 1;
    m_ctx->thread_type = FF_THREAD_FRAME;
    // The other decoders give a damaged picture without a word, unless
    // asked to check what they cheaply can (checksums, the bounds of the
    // bitstream and its buffers): what they find they then report
    // (DecoderReports). VP8, VP9, AV1, HEVC and FFV1 still find little in
    // damaged picture data. No decoder is asked to fail a damaged packet
    // (AV_EF_EXPLODE): on FFmpeg's frame threads FFmpeg 5.1 ends the
    // process (an assertion of its decode.c) when a decoder fails a packet
    // after it has set its picture, as the MPEG-4 Part 2 decoder does, and
    // the H.264 decoder fails every later packet; and on one thread a
    // decoder that fails a packet may lose pictures it held back, which on
    // several threads it hands out (HEVC): so the same pictures are judged
    // on every thread count, by what the decoder reports.
    if (!concealsAndReports(codec->id)) m_ctx->err_recognition |= AV_EF_CRCCHECK | AV_EF_BITSTREAM | AV_EF_BUFFER;
    // The decoder's own threads (libdav1d's) decode packets after the call
    // that sent them: what they say names no packet.
    m_reportsUnnamed = m_ctx->thread_count > 1 && (codec->capabilities & AV_CODEC_CAP_OTHER_THREADS);
    // The H.264 decoder tracks recovery points: it shows no picture before
    // it has reached one (DamageJudge).
    m_judge = DamageJudge(codec->id == AV_CODEC_ID_H264);
    m_givenByDts = codec->id == AV_CODEC_ID_H264;
    // On frame threads it may say what is wrong with a packet after a key
    // frame sent later has gone to it (each thread decodes a packet while
    // the next are sent): it is then started afresh there after all, so that
    // it recovers where it would on one thread.
    const bool frameThreads = m_ctx->thread_count > 1 && (codec->capabilities & AV_CODEC_CAP_FRAME_THREADS);
    m_keepAfterKey = codec->id == AV_CODEC_ID_H264 && frameThreads ? static_cast<size_t>(m_ctx->thread_count) + 1 : 0;
    // Its decoder does not see a reference picture lost before B-frames
    // (H264FrameGaps); the other decoders report a missing reference as
    // they find it, or not at all.
    if (codec->id == AV_CODEC_ID_H264) {
        m_frameGaps = std::make_unique<H264FrameGaps>();
        if (m_ctx->extradata != nullptr)
            m_frameGaps->setExtradata(m_ctx->extradata, static_cast<size_t>(m_ctx->extradata_size));
    }
    m_pool = BufferPool::create(16);
    // The pool names this decoder to its reports (the context's opaque,
    // which FFmpeg copies to its frame threads' contexts).
    m_ctx->opaque = m_pool.get();
    m_reports.listen(m_pool.get(), !m_reportsUnnamed);
    // A YUV420P output may be the decoder's own picture: it then decodes
    // into blocks that can be handed on as they are.
    bool byReference = outputs.empty();
    for (const DecOutput& o : outputs) byReference = byReference || o.m_iFormat == YUV420P || o.m_iFormat == UNKNOWN;
    if (byReference) decodeIntoBlocks(m_ctx, m_pool.get());
    int rc = avcodec_open2(m_ctx, codec, nullptr);
    if (rc < 0) {
        SORV_LOG_ERROR("Cannot open decoder %s: %s\n", codec->name, avErrorText(rc).c_str());
        return false;
    }
    std::vector<DecOutput> wanted = outputs;
    if (wanted.empty()) wanted.emplace_back(0, 0, YUV420P);
    for (size_t i = 0; i < wanted.size(); ++i) {
        const DecOutput& w = wanted[i];
        // YUV pictures are cut to even sides: a side of 1 would leave none.
        const bool yuv = w.m_iFormat == UNKNOWN || w.m_iFormat == YUV420P || w.m_iFormat == NV12;
        if (pixelFormatOf(w.m_iFormat) == AV_PIX_FMT_NONE || w.m_iWidth < 0 || w.m_iHeight < 0 ||
            w.m_iWidth > kMaxOutputSide || w.m_iHeight > kMaxOutputSide ||
            (yuv && (w.m_iWidth == 1 || w.m_iHeight == 1))) {
            SORV_LOG_ERROR("Unsupported decode output %d: %dx%d format %d (sides from 0, the picture's own, to %d; "
                           "at least 2 for YUV formats)\n",
                           static_cast<int>(i), w.m_iWidth, w.m_iHeight, w.m_iFormat, kMaxOutputSide);
            return false;
        }
        Output o;
        o.layout = wanted[i];
        m_outputs.push_back(std::move(o));
    }
    // A size the stream's parameters give is judged now, before a picture
    // of it is decoded.
    if (par != nullptr && par->width > 0 && par->height > 0 &&
        (!outputsFit(par->width, par->height) || !picturesAllowed(par->width, par->height))) {
        return false;
    }
    return true;
}

bool VideoDecoder::send(const uint8_t* data, int size, int64_t pts, std::string& why) {
    av_packet_unref(m_pkt);
    if (size <= 0 || data == nullptr) return true;
    int rc = av_new_packet(m_pkt, size);
    if (rc < 0) {
        why = avErrorText(rc);
        return false;
    }
    std::memcpy(m_pkt->data, data, static_cast<size_t>(size));
    m_pkt->pts = pts;
    return send(m_pkt, why);
}

bool VideoDecoder::send(const AVPacket* pkt, std::string& why) {
    // A container's display matrix comes as side data of the stream's first
    // packet; it holds for every picture of the stream.
    size_t size = 0;
    const uint8_t* display = av_packet_get_side_data(pkt, AV_PKT_DATA_DISPLAYMATRIX, &size);
    if (display != nullptr && size >= sizeof(m_display)) {
        std::memcpy(m_display, display, sizeof(m_display));
        m_hasDisplay = true;
    }
    // A decoder that tracks recovery points starts afresh at the next one
    // after damage, as if the stream began there; the pictures it holds are
    // drained first.
    takeReports();
    // A reference picture lost before this packet, which its container
    // did not mark, counts as a gap the container marked after the packet
    // before (the decoder may not report it, or only pictures later).
    if (m_frameGaps) {
        size_t extradataSize = 0;
        const uint8_t* extradata = av_packet_get_side_data(pkt, AV_PKT_DATA_NEW_EXTRADATA, &extradataSize);
        if (extradata != nullptr) m_frameGaps->setExtradata(extradata, extradataSize);
    }
    const bool lostBefore = m_frameGaps && pkt->data != nullptr && pkt->size > 0 &&
                            m_frameGaps->lostBefore(pkt->data, static_cast<size_t>(pkt->size));
    const H264FrameGaps::Pictures read = m_frameGaps ? m_frameGaps->lastRead() : H264FrameGaps::Pictures();
    // Damage said late of a packet before the last key frame: the decoder
    // starts afresh at that key frame, as it would have had it been known.
    if (!m_sinceKey.empty()) {
        if (m_judge.wantsRestartBefore(m_sinceKeySeq)) decodeAgainFromKey();
        else if (m_sinceKey.size() >= m_keepAfterKey) forgetSinceKey();
    }
    if (lostBefore) m_judge.lostAfterNewest();
    // (Not at a key frame its container marks at a gap, or that follows
    // one: its own bytes may be lost, unknown to the decoder.)
    const bool key = (pkt->flags & AV_PKT_FLAG_KEY) != 0, suspect = (pkt->flags & AV_PKT_FLAG_CORRUPT) != 0;
    bool restarted = false;
    if (key) {
        forgetSinceKey();
        if (m_judge.wantsRestart(suspect)) {
            restart();
            restarted = true;
        }
    }
    return decode({const_cast<AVPacket*>(pkt), lostBefore, read},
                  key && !restarted && m_keepAfterKey > 0 && m_judge.restartable(suspect), why);
}

bool VideoDecoder::decode(const KeptPacket& packet, bool keep, std::string& why) {
    const AVPacket* pkt = packet.pkt;
    // A packet its container marks as perhaps not whole is decoded all the
    // same: where the decoder reports its picture whole, it is (a transport
    // stream marks the packet it reads when it finds a gap, before the
    // gap); where it gives none, the packet counts as lost. The pictures
    // decoded after it may be decoded from what the gap lost.
    // Its reorder delay (has_b_frames, which frame threads pass back as
    // they learn it) bounds what a missing reference takes with it.
    const int64_t seq = m_judge.sent((pkt->flags & AV_PKT_FLAG_CORRUPT) != 0, m_ctx->has_b_frames);
    // Its pictures, and those of the packets after it, wait unjudged while
    // the decoder may yet be restarted before it.
    if (keep) {
        m_sinceKeySeq = seq;
        m_judge.holdFrom(seq);
    }
    if (keep || !m_sinceKey.empty()) {
        AVPacket* copy = av_packet_clone(pkt);
        if (copy != nullptr) m_sinceKey.push_back({copy, packet.lostBefore, packet.read});
        else forgetSinceKey();  // no memory: as before
    }
    // A decoder started afresh where the stream does not: until it has
    // decoded an IDR picture, the stream's reference marking may name
    // pictures from before that point, which it never had. (Not only while
    // it decodes as many reference frames as the stream keeps: marking
    // operations that drop the newer references keep the older ones, and an
    // x264 stream's refresh or open group names them pictures later.)
    if (packet.read.idr) m_joined = false;
    if (m_joined) {
        if (m_joinedFrom == 0) m_joinedFrom = seq;
        m_joinedTo = seq;
    }
    // The packet's number comes back with its picture, whatever the order
    // the decoder shows them in, and with what the decoder says of it.
    m_ctx->reordered_opaque = seq;
    // The caller receives every picture before it sends again, so the
    // decoder has room for the packet; EAGAIN would only mean it does not.
    // An H.264 decoder's packets carry their numbers as decoding time stamps
    // too: a picture comes out with that of the packet as the decoder took
    // which it gave it (DamageJudge::pictureOut), and is stamped with the
    // packet's own (stampOf).
    const int64_t dts = pkt->dts;
    if (m_givenByDts) {
        // A picture is given as the decoder takes its packet or, on frame
        // threads, one of the packets its threads still hold: older numbers
        // name no picture's any more.
        if (m_sentDts.size() > static_cast<size_t>(m_ctx->thread_count) + DamageJudge::kMaxReorder)
            m_sentDts.pop_front();
        m_sentDts.emplace_back(seq, dts);
        packet.pkt->dts = seq;
    }
    int rc = avcodec_send_packet(m_ctx, pkt);
    packet.pkt->dts = dts;
    const size_t reports = takeReports();
    if (rc < 0 && rc != AVERROR_EOF) {
        why = avErrorText(rc);
        // Decoding on one thread, the packet itself failed; on several, the
        // error may be one of a packet sent before it, which its report
        // names (else it counts at the oldest packet without its picture).
        if (!(m_ctx->active_thread_type & FF_THREAD_FRAME)) m_judge.lost(seq);
        else if (reports == 0) m_judge.lostSomewhere();
        return false;
    }
    return true;
}

size_t VideoDecoder::takeReports() {
    const std::vector<DecoderReport> reports = m_reports.take();
    for (const DecoderReport& r : reports) {
        // A line said while the decoder opened names no packet.
        if (!m_reportsUnnamed && r.packet <= 0) continue;
        // Gaps in frame_num are no loss where the stream allows them: the
        // decoder says the same of a legal gap.
        if (r.kind == DecoderReport::Kind::FrameNumberGap && m_frameGaps && m_frameGaps->gapsAllowed()) continue;
        // What a decoder started afresh says of reference pictures from
        // before that point is no damage: any decoder joined there says it
        // (and, of its first picture, that the frame numbers before it are
        // missing, unless it is numbered 0).
        const bool joined = m_joinedFrom > 0 && r.packet >= m_joinedFrom && r.packet <= m_joinedTo;
        if (joined && (r.kind == DecoderReport::Kind::References ||
                       (r.kind == DecoderReport::Kind::FrameNumberGap && r.packet == m_joinedFrom)))
            continue;
        m_judge.reported(r.packet, r.what, r.kind == DecoderReport::Kind::Missing);
    }
    return reports.size();
}

void VideoDecoder::forgetSinceKey() {
    if (m_sinceKey.empty()) return;
    for (KeptPacket& k : m_sinceKey) av_packet_free(&k.pkt);
    m_sinceKey.clear();
    // No restart before that key frame: its pictures and those after it are
    // judged.
    m_judge.released();
}

void VideoDecoder::decodeAgainFromKey() {
    std::vector<KeptPacket> again;
    again.swap(m_sinceKey);
    drain();
    restartAt(m_sinceKeySeq, again);
}

void VideoDecoder::restartAt(int64_t key, std::vector<KeptPacket>& again) {
    // (What it gave as it took the key frame and later, or as it was
    // drained, waited unjudged: DamageJudge::holdFrom.)
    m_judge.restartingAt(key);
    flush();
    // What the decoder gave of the key frame and the packets after it
    // (held, unjudged) goes: it gives them again, from its restart.
    const std::vector<size_t> places = m_judge.forgetFrom(key);
    for (auto it = places.rbegin(); it != places.rend(); ++it) {
        AVFrame* frame = m_held[*it];
        m_held.erase(m_held.begin() + static_cast<std::ptrdiff_t>(*it));
        release(frame);
    }
    m_judge.restarted();
    startedAfresh();
    sendAgain(again);
}

bool VideoDecoder::drainKept() {
    std::vector<KeptPacket> again;
    again.swap(m_sinceKey);
    drain();
    if (m_judge.wantsRestartBefore(m_sinceKeySeq)) {
        restartAt(m_sinceKeySeq, again);
        return false;
    }
    for (KeptPacket& k : again) av_packet_free(&k.pkt);
    m_judge.released();
    return true;
}

void VideoDecoder::sendAgain(std::vector<KeptPacket>& packets) {
    for (KeptPacket& k : packets) {
        // (A gap before the key frame was marked when it was sent first.)
        if (k.lostBefore && &k != &packets.front()) m_judge.lostAfterNewest();
        std::string why;
        decode(k, false, why);
        // The caller receives between packets; here the pictures are held.
        for (int failures = 0; failures < 64;) {
            const int rc = avcodec_receive_frame(m_ctx, m_frame);
            const size_t reports = takeReports();
            if (rc == AVERROR_EOF || rc == AVERROR(EAGAIN)) break;
            if (rc < 0) {
                if (reports == 0) m_judge.lostSomewhere();
                ++failures;
            } else if (!hold()) {
                ++failures;
            }
        }
        av_packet_free(&k.pkt);
    }
    packets.clear();
}

void VideoDecoder::drain() {
    avcodec_send_packet(m_ctx, nullptr);
    // Every picture of the packets sent; a decoder that fails over and
    // over while it drains is flushed all the same.
    for (int failures = 0; failures < 64;) {
        const int rc = avcodec_receive_frame(m_ctx, m_frame);
        takeReports();
        if (rc == AVERROR_EOF || rc == AVERROR(EAGAIN)) break;
        if (rc < 0) {
            m_judge.lostSomewhere();
            ++failures;
        } else if (!hold()) {
            ++failures;
        }
    }
    m_judge.drained();
}

void VideoDecoder::restart() {
    m_judge.restartingAt(m_judge.nextPacket());
    drain();
    flush();
    m_judge.restarted();
    startedAfresh();
}

void VideoDecoder::flush() {
    avcodec_flush_buffers(m_ctx);
    m_sentDts.clear();
    m_lastStampPts = INT64_MIN;
    m_lastStampDts = INT64_MIN;
}

int64_t VideoDecoder::bestEffortStamp(int64_t pts, int64_t dts) {
    // FFmpeg's guess (its best_effort_timestamp): the presentation time
    // stamp unless those have gone wrong more often than the decoding time
    // stamps.
    if (dts != AV_NOPTS_VALUE) {
        m_faultyDts += dts <= m_lastStampDts;
        m_lastStampDts = dts;
    } else if (pts != AV_NOPTS_VALUE) {
        m_lastStampDts = pts;
    }
    if (pts != AV_NOPTS_VALUE) {
        m_faultyPts += pts <= m_lastStampPts;
        m_lastStampPts = pts;
    } else if (dts != AV_NOPTS_VALUE) {
        m_lastStampPts = dts;
    }
    return (m_faultyPts <= m_faultyDts || dts == AV_NOPTS_VALUE) && pts != AV_NOPTS_VALUE ? pts : dts;
}

void VideoDecoder::startedAfresh() {
    m_joined = true;
    m_joinedFrom = 0;
}

void VideoDecoder::sendEnd() {
    // What it says of the packets before the last key frame is known once
    // it has decoded them all.
    if (!m_sinceKey.empty() && drainKept()) return;  // drained: it gives no more pictures
    avcodec_send_packet(m_ctx, nullptr);
}

void VideoDecoder::startAgain() {
    if (m_sinceKey.empty() || !drainKept()) drain();
    flush();
    m_judge.startedAnew();
    startedAfresh();
    if (m_frameGaps) m_frameGaps->startAgain();
}

void VideoDecoder::setTiming(AVRational timeBase, AVRational frameRate) {
    m_timeBase = timeBase;
    m_frameRate = frameRate;
    if (m_ctx != nullptr && timeBase.num > 0 && timeBase.den > 0) m_ctx->pkt_timebase = timeBase;
}

int64_t VideoDecoder::frameDuration() const {
    AVRational rate = m_frameRate;
    if (rate.num <= 0 || rate.den <= 0) rate = m_ctx->framerate;
    if (m_timeBase.num > 0 && m_timeBase.den > 0) {
        if (rate.num <= 0 || rate.den <= 0) rate = AVRational{25, 1};
        return std::max<int64_t>(1, av_rescale_q(1, av_inv_q(rate), m_timeBase));
    }
    // Time stamps of unknown units: the step they were seen to take, else
    // a frame at 1/90000 s (MPEG's clock).
    if (m_seenStep > 0) return m_seenStep;
    if (rate.num <= 0 || rate.den <= 0) rate = AVRational{25, 1};
    return std::max<int64_t>(1, av_rescale_q(1, av_inv_q(rate), AVRational{1, 90000}));
}

int64_t VideoDecoder::stampOf(const AVFrame* frame) {
    int64_t pts = frame->best_effort_timestamp;
    if (pts != AV_NOPTS_VALUE && m_lastPts != AV_NOPTS_VALUE && pts > m_lastPts &&
        (m_seenStep == 0 || pts - m_lastPts < m_seenStep))
        m_seenStep = pts - m_lastPts;
    if (pts == AV_NOPTS_VALUE || (m_lastPts != AV_NOPTS_VALUE && pts <= m_lastPts))
        pts = m_lastPts == AV_NOPTS_VALUE ? 0 : m_lastPts + frameDuration();
    m_lastPts = pts;
    return pts;
}

namespace {

// What the decoder reports of a damaged picture ("it concealed errors in
// it"); empty when it reports nothing.
std::string damageOf(const AVFrame* frame) {
    std::string what;
    auto add = [&what](const char* text) { what += (what.empty() ? "" : ", ") + std::string(text); };
    const int flags = frame->decode_error_flags;
    if (flags & FF_DECODE_ERROR_INVALID_BITSTREAM) add("its data is invalid");
    if (flags & FF_DECODE_ERROR_MISSING_REFERENCE) add("a picture it refers to is missing");
    if (flags & FF_DECODE_ERROR_CONCEALMENT_ACTIVE) add("it concealed errors in it");
    if (flags & FF_DECODE_ERROR_DECODE_SLICES) add("parts of it could not be decoded");
    if ((frame->flags & AV_FRAME_FLAG_CORRUPT) && what.empty()) add("it is corrupt");
    if (what.empty() && flags != 0) add(("error flags " + std::to_string(flags)).c_str());
    return what;
}

}  // namespace

VideoDecoder::Received VideoDecoder::receive(std::vector<DecodedOutput>& outputs, int64_t& pts,
                                             std::string& damage) {
    for (;;) {
        // The oldest picture out, once the packets decoded before it have
        // told whether it may be decoded from a damaged one.
        std::string why;
        const DamageJudge::Verdict verdict = m_judge.front(why);
        if (verdict != DamageJudge::Verdict::Pending) {
            AVFrame* frame = m_held.front();
            m_held.pop_front();
            m_judge.take();
            if (verdict == DamageJudge::Verdict::Drop) {
                // Its own time stamp, for the message; the pictures handed on
                // are stamped without it.
                damage = why;
                pts = frame->best_effort_timestamp;
                release(frame);
                return Received::Damaged;
            }
            return handOn(frame, outputs, pts);
        }
        if (m_drained) return Received::Drained;
        const int rc = avcodec_receive_frame(m_ctx, m_frame);
        const size_t reports = takeReports();
        if (rc == AVERROR(EAGAIN)) return Received::NeedInput;
        if (rc == AVERROR_EOF) {
            m_drained = true;
            m_judge.drained();
            continue;
        }
        if (rc < 0) {
            SORV_LOG_WARNING("A picture cannot be decoded and is skipped: %s\n", avErrorText(rc).c_str());
            if (reports == 0) m_judge.lostSomewhere();
            return Received::Failed;
        }
        if (!hold()) return Received::Failed;
    }
}

bool VideoDecoder::hold() {
    AVFrame* held = nullptr;
    if (!m_spare.empty()) {
        held = m_spare.back();
        m_spare.pop_back();
    } else if ((held = av_frame_alloc()) == nullptr) {
        av_frame_unref(m_frame);
        m_judge.lostSomewhere();
        return false;
    }
    const int64_t seq = m_frame->reordered_opaque;
    const bool key = m_frame->key_frame != 0;
    int64_t given = DamageJudge::kUnnamed;
    if (m_givenByDts) {
        given = m_frame->pkt_dts == AV_NOPTS_VALUE ? DamageJudge::kDrained : m_frame->pkt_dts;
        // The packet's own decoding time stamp, and the time stamp FFmpeg
        // makes of it and the picture's.
        while (!m_sentDts.empty() && m_sentDts.front().first < given) m_sentDts.pop_front();
        m_frame->pkt_dts = !m_sentDts.empty() && m_sentDts.front().first == given ? m_sentDts.front().second
                                                                                  : AV_NOPTS_VALUE;
        m_frame->best_effort_timestamp = bestEffortStamp(m_frame->pts, m_frame->pkt_dts);
    }
    const std::string own = damageOf(m_frame);
    av_frame_move_ref(held, m_frame);
    m_held.push_back(held);
    m_judge.pictureOut(seq, key, own, given);
    return true;
}

void VideoDecoder::release(AVFrame* frame) {
    av_frame_unref(frame);
    m_spare.push_back(frame);
}

VideoDecoder::Received VideoDecoder::handOn(AVFrame* frame, std::vector<DecodedOutput>& outputs, int64_t& pts) {
    pts = stampOf(frame);
    if (!outputsFit(frame->width, frame->height) || !picturesAllowed(frame->width, frame->height)) {
        release(frame);
        return Received::Unusable;
    }
    const bool ok = convert(frame, outputs);
    release(frame);
    if (ok) return Received::Picture;
    return m_unusable ? Received::Unusable : Received::Failed;
}

void VideoDecoder::outputSize(const DecOutput& layout, int width, int height, int& w, int& h) {
    w = layout.m_iWidth > 0 ? layout.m_iWidth : width;
    h = layout.m_iHeight > 0 ? layout.m_iHeight : height;
    const int fmt = layout.m_iFormat == UNKNOWN ? YUV420P : layout.m_iFormat;
    if ((fmt == YUV420P || fmt == NV12) && ((w | h) & 1)) {
        w &= ~1;
        h &= ~1;
    }
}

bool VideoDecoder::outputsFit(int width, int height) const {
    for (size_t i = 0; i < m_outputs.size(); ++i) {
        int w = 0, h = 0;
        outputSize(m_outputs[i].layout, width, height, w, h);
        if (w > 0 && h > 0) continue;
        SORV_LOG_ERROR("Decode output %d cannot be made from the stream's %dx%d pictures: a YUV output's sides are "
                       "rounded down to even, which leaves %dx%d; give [Decode] out= a size of at least 2x2, for "
                       "example out=(2,2,3)\n",
                       static_cast<int>(i), width, height, w, h);
        return false;
    }
    return true;
}

bool VideoDecoder::picturesAllowed(int width, int height) {
    if (width == m_allowedWidth && height == m_allowedHeight) return true;
    if (!m_pictureCheck) m_pictureCheck = ErrorRecord::currentPictureCheck();
    if (!m_pictureCheck) return true;
    // The decoded picture and one picture per output.
    int64_t pixels = int64_t(width) * height;
    for (const Output& o : m_outputs) {
        int w = 0, h = 0;
        outputSize(o.layout, width, height, w, h);
        pixels += int64_t(w) * h;
    }
    const std::string refusal = m_pictureCheck(this, pixels);
    if (!refusal.empty()) {
        SORV_LOG_ERROR("The stream's %dx%d pictures are refused: %s\n", width, height, refusal.c_str());
        return false;
    }
    m_allowedWidth = width;
    m_allowedHeight = height;
    return true;
}

bool VideoDecoder::convert(const AVFrame* frame, std::vector<DecodedOutput>& outputs) {
    m_width = frame->width;
    m_height = frame->height;
    outputs.clear();
    const PictureTags tags = tagsOfFrame(frame, m_hasDisplay ? m_display : nullptr);
    for (size_t i = 0; i < m_outputs.size(); ++i) {
        Output& o = m_outputs[i];
        int w = 0, h = 0;
        outputSize(o.layout, frame->width, frame->height, w, h);
        const int fmt = o.layout.m_iFormat == UNKNOWN ? YUV420P : o.layout.m_iFormat;
        std::string name = decodeOutputName(w, h);
        for (const DecodedOutput& d : outputs) {
            if (d.name == name) {
                name += "_" + std::to_string(i);
                break;
            }
        }
        // The decoder's own picture needs no conversion: handed on as it is
        // when its memory allows.
        ExecuteBuffer::Ptr buf;
        if (fmt == YUV420P && w == frame->width && h == frame->height) buf = referencePicture(frame);
        if (buf) buf->m_tags = tags;
        else buf = convertInto(o, frame, tags, w, h, fmt, static_cast<int>(i));
        if (!buf) return false;
        outputs.push_back({name, std::move(buf)});
    }
    return true;
}

ExecuteBuffer::Ptr VideoDecoder::convertInto(Output& o, const AVFrame* frame, const PictureTags& tags, int w, int h,
                                             int fmt, int index) {
    long bytes = pictureBytes(fmt, w, h);
    if (bytes <= 0) {
        SORV_LOG_ERROR("Bad decode output size %dx%d\n", w, h);
        return nullptr;
    }
    const AVPixelFormat srcFmt = static_cast<AVPixelFormat>(frame->format);
    const PictureTags made = convertedTags(tags, srcFmt, pixelFormatOf(fmt));
    if (!o.scaler.prepare(frame->width, frame->height, srcFmt, tags, w, h, pixelFormatOf(fmt), made)) {
        SORV_LOG_ERROR("Decode output %d (%dx%d %s) cannot be made from the stream's %dx%d pictures: %s\n", index,
                       w, h, videoFormatName(fmt).c_str(), frame->width, frame->height, o.scaler.refusal().c_str());
        m_unusable = true;
        return nullptr;
    }
    // The decode stage's own pictures, with FFmpeg's input padding after
    // them, so that a conversion behind the stage reads them where they lie.
    ExecuteBuffer::Ptr buf = m_pool->get(static_cast<int>(bytes), Scaler::kSourcePadding);
    uint8_t* planes[4];
    int pitches[4];
    compactPlanes(static_cast<uint8_t*>(buf->m_buf), fmt, w, h, planes, pitches);
    if (!o.scaler.scale(frame->data, frame->linesize, planes, pitches, true)) return nullptr;
    describePicture(*buf, fmt, w, h);
    buf->m_tags = made;
    return buf;
}

}  // namespace sorv
