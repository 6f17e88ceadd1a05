#include "DecodeRoutines.h"

#include <cstring>

#include "DemuxedPackets.h"
#include "DeviceSupport.h"
#include "ExecuteParam.h"
#include "FirstOpen.h"
#include "NetworkWait.h"
#include "ProgramParam.h"
#include "sorv_log.h"

namespace sorv {
namespace {

// The stage's retrieve and release functions: a surface is the picture's
// ExecuteBuffer record (the routine writes owned pictures, so there is
// nothing to map or unmap): its bytes, with `len` set to its row pitch.
void* retrievePicture(void* surface, int& len) {
    const auto* picture = static_cast<const ExecuteBuffer*>(surface);
    len = picture != nullptr ? picture->m_arrStride[1] : 0;
    return picture != nullptr ? picture->m_buf : nullptr;
}
void releasePicture(void*) {}

void writeFrameOutput(ExecuteParam* ep, const std::string& name, ExecuteBuffer::Ptr buf, int frame) {
    std::string key = name;
    ep->writeOutputBuffer(key, std::move(buf), frame, 0);
}

}  // namespace

DecodeRoutine::DecodeRoutine(DeviceParam& param, DeviceType type, const char* name) : Routine(param), m_name(name) {
    m_eType = type;
}

DecodeRoutine::~DecodeRoutine() { av_packet_free(&m_pkt); }

bool DecodeRoutine::loadProgram(std::shared_ptr<ProgramParam> program) {
    keepToConfiguredCpus();  // before the codec starts its threads
    if (m_spLoaded && m_spLoaded->isSame(program)) return true;
    auto* dec = dynamic_cast<DecProgramParam*>(program.get());
    if (dec == nullptr) {
        SORV_LOG_ERROR("%s needs decode program parameters\n", m_name);
        return false;
    }
    std::unique_ptr<MediaSource> source;
    const AVCodecParameters* par = nullptr;
    // The streams of a run that read one network input wait for the first
    // to learn its size, which the decoder has judged before it decodes.
    std::unique_ptr<FirstOpen> turn;
    if (!dec->m_noDemux && urlKindOf(dec->m_strUrl) == UrlKind::Network) {
        turn = std::make_unique<FirstOpen>(dec->m_strUrl, &m_bInterrupted);
        if (!turn->mayOpen()) return false;
    }
    if (!dec->m_noDemux) {
        source = std::make_unique<MediaSource>();
        if (!source->open(dec->m_strUrl, configInt("LOOP", 0), false, &m_bInterrupted)) return false;
        par = source->codecParameters();
    }
    auto decoder = std::make_unique<VideoDecoder>();
    if (!decoder->open(par, configString("CODEC", ""), configInt("THREADS", 1), dec->m_vOutput)) return false;
    if (source) decoder->setTiming(source->timeBase(), source->frameRate());
    if (turn) turn->opened();
    if (m_pkt == nullptr && (m_pkt = av_packet_alloc()) == nullptr) return false;
    m_source = std::move(source);
    m_decoder = std::move(decoder);
    m_spLoaded = program;
    m_iOutFrame = 0;
    m_iPackets = 0;
    m_iPass = 0;
    m_stream.reset();
    m_iSkipped = 0;
    m_iDamaged = 0;
    m_bInputEnded = false;
    m_bFailed = false;
    m_bEnded = false;
    return true;
}

void DecodeRoutine::sendPicture(DecExecuteParam* ep, std::vector<DecodedOutput>& outputs, int64_t pts) {
    const int frame = m_iOutFrame++;
    for (DecodedOutput& o : outputs) writeFrameOutput(ep, o.name, std::move(o.buffer), frame);
    writeFrameOutput(ep, "pts", makeOwnedCopy(&pts, 8), frame);
    int32_t res[2] = {m_decoder->width(), m_decoder->height()};
    writeFrameOutput(ep, "origin_resolution", makeOwnedCopy(res, 8), frame);
    ep->onFinish(frame, 0);
}

bool DecodeRoutine::feed(DecExecuteParam* ep) {
    std::string why;
    if (m_source) {
        int got = m_source->read(m_pkt);
        if (got <= 0) {
            // A source that fails (logged) ends the stream in an error, after
            // the pictures already decoded.
            m_bFailed = got < 0;
            m_bInputEnded = true;
            m_decoder->sendEnd();
            return true;
        }
        // A new pass over the input starts the stream again.
        if (m_source->pass() != m_iPass) {
            m_iPass = m_source->pass();
            m_decoder->startAgain();
        }
        if (!m_decoder->send(m_pkt, why)) {
            SORV_LOG_WARNING("%s: packet %lld (byte %lld) of %s cannot be decoded and is skipped: %s\n", m_name,
                             static_cast<long long>(m_iPackets), static_cast<long long>(m_pkt->pos),
                             m_source->url().c_str(), why.c_str());
            ++m_iSkipped;
        }
        ++m_iPackets;
        return true;
    }
    std::string key = "packet";
    bool eos = false;
    ExecuteBuffer::Ptr in = ep->readInputBuffer(key, eos);
    // The stage keeps the time stamp that came with the packet in its list;
    // taken out right after every read, the list holds only this packet's.
    // It travels with the packet through the decoder, which gives it back
    // with the packet's picture: a packet that gives no picture (damaged)
    // takes its time stamp with it instead of leaving it to the next one.
    int64_t pts = AV_NOPTS_VALUE;
    for (int i = 0; i < kMaxPtsPerRead; ++i) {
        const long stagePts = ep->retrievePts();
        if (stagePts < 0) break;
        if (pts == AV_NOPTS_VALUE) pts = stagePts;
    }
    if (eos) {
        m_bInputEnded = true;
        m_decoder->sendEnd();
        return true;
    }
    // A frame without a packet (or a stage outside graph mode) gives
    // nothing to decode this time.
    if (!in || in->m_buf == nullptr || in->m_len <= 0) return false;
    // A packet of a demux routine is decoded as its container describes it
    // (codec, parameter sets, frames marked to be discarded); bytes from
    // elsewhere go to the decoder of the configuration's codec.
    StreamParameters stream;
    const bool demuxed = DemuxedPackets::find(in->m_buf, in->m_len, m_pkt, stream);
    if (demuxed && m_iPackets == 0 && !useStream(stream)) {
        m_bFailed = true;
        m_bInputEnded = true;
        return true;
    }
    // The packets of the demux stage's next pass over its input (a loop)
    // come with stream parameters of their own: the stream starts again.
    if (demuxed && m_stream && stream != m_stream) m_decoder->startAgain();
    if (demuxed) m_stream = stream;
    bool sent;
    if (demuxed) {
        // The stage's time stamp is the packet's; a packet the stage has
        // none for (one before 0, which the demux routine does not send)
        // keeps its own.
        if (pts != AV_NOPTS_VALUE) m_pkt->pts = pts;
        sent = m_decoder->send(m_pkt, why);
        av_packet_unref(m_pkt);
    } else {
        sent = m_decoder->send(static_cast<const uint8_t*>(in->m_buf), in->m_len, pts, why);
    }
    if (!sent) {
        SORV_LOG_WARNING("%s: packet %lld (%d bytes) cannot be decoded and is skipped: %s\n", m_name,
                         static_cast<long long>(m_iPackets), in->m_len, why.c_str());
        ++m_iSkipped;
    }
    ++m_iPackets;
    return true;
}

bool DecodeRoutine::useStream(const StreamParameters& stream) {
    const auto* dec = static_cast<const DecProgramParam*>(m_spLoaded.get());
    auto decoder = std::make_unique<VideoDecoder>();
    if (!decoder->open(stream->par, "", configInt("THREADS", 1), dec->m_vOutput)) {
        SORV_LOG_ERROR("%s cannot decode the packets of its demux stage (see the error before)\n", m_name);
        return false;
    }
    decoder->setTiming(stream->timeBase, stream->frameRate);
    m_decoder = std::move(decoder);
    return true;
}

int DecodeRoutine::finishStream(DecExecuteParam* ep) {
    m_bEnded = true;
    const std::string input = m_source ? m_source->url() : std::string("its stage");
    const std::string cut = m_source ? m_source->cutShort() : std::string();
    // Pictures a decoder that recovers did not show after damage are
    // dropped ones too.
    const int32_t withheld = static_cast<int32_t>(m_decoder ? m_decoder->withheld() : 0);
    m_iDamaged += withheld;
    m_iSkipped += withheld;
    if (m_iDamaged > 0) {
        SORV_LOG_WARNING("%s: %d damaged pictures of %s were dropped (damaged, or decoded after a damaged or "
                         "missing one)\n",
                         m_name, static_cast<int>(m_iDamaged), input.c_str());
    }
    // A stream that gave no picture has failed, whatever the reason.
    if (m_iOutFrame == 0 && !m_bFailed) {
        if (!cut.empty()) {
            SORV_LOG_ERROR("%s: no picture decoded: %s is cut short (%s) before its first whole picture\n", m_name,
                           input.c_str(), cut.c_str());
        } else if (m_iPackets == 0) {
            SORV_LOG_ERROR("%s: no picture decoded: %s gave no video packet\n", m_name, input.c_str());
        } else {
            SORV_LOG_ERROR("%s: no picture decoded from the %lld packets %s gave (%d skipped, see the warnings)\n",
                           m_name, static_cast<long long>(m_iPackets), input.c_str(), static_cast<int>(m_iSkipped));
        }
        m_bFailed = true;
    } else if (!cut.empty()) {
        SORV_LOG_WARNING("%s: %s is cut short (%s): %d pictures were read from it\n", m_name, input.c_str(),
                         cut.c_str(), m_iOutFrame);
    } else if (m_source && !m_source->unsized().empty()) {
        SORV_LOG_WARNING("%s: %s may not be whole (%s): %d pictures were read from it, to its present end\n", m_name,
                         input.c_str(), m_source->unsized().c_str(), m_iOutFrame);
    }
    if (m_iSkipped > 0) writeFrameOutput(ep, "skipped", makeOwnedCopy(&m_iSkipped, 4), m_iOutFrame);
    writeFrameOutput(ep, "eos", nullptr, m_iOutFrame);
    ep->onFinish(m_iOutFrame, 0);
    return m_bFailed ? ROUTINE_STATUS_ERROR : ROUTINE_STATUS_EOS;
}

int DecodeRoutine::executeProgram(std::shared_ptr<ProgramParam> program, ExecuteParam* param) {
    PlacedWork work(*this);
    auto* ep = dynamic_cast<DecExecuteParam*>(param);
    if (ep == nullptr) {
        SORV_LOG_ERROR("%s needs a decode execute parameter\n", m_name);
        return ROUTINE_STATUS_ERROR;
    }
    if (!m_spLoaded && !loadProgram(program)) return ROUTINE_STATUS_ERROR;
    if (!ep->m_fnRetrieve) ep->m_fnRetrieve = retrievePicture;
    if (!ep->m_fnRelease) ep->m_fnRelease = releasePicture;
    if (m_bEnded) return m_bFailed ? ROUTINE_STATUS_ERROR : ROUTINE_STATUS_EOS;

    std::vector<DecodedOutput> outputs;
    int64_t pts = 0;
    std::string damage;
    int failures = 0;
    for (;;) {
        switch (m_decoder->receive(outputs, pts, damage)) {
            case VideoDecoder::Received::Picture:
                sendPicture(ep, outputs, pts);
                return ROUTINE_STATUS_OK;
            case VideoDecoder::Received::Damaged:
                // Not a failure in a row: a stream joined between two key
                // frames gives damaged pictures until the next one.
                ++m_iSkipped;
                if (++m_iDamaged <= kDamagedWarnings) {
                    const std::string stamp =
                        pts == AV_NOPTS_VALUE ? "no time stamp" : "time stamp " + std::to_string(pts);
                    SORV_LOG_WARNING("%s: a picture of %s (%s, after picture %d) is damaged and dropped: %s%s\n",
                                     m_name, m_source ? m_source->url().c_str() : "its stage", stamp.c_str(),
                                     m_iOutFrame - 1, damage.c_str(),
                                     m_iDamaged == kDamagedWarnings ? " (further ones are counted at the end)" : "");
                }
                continue;
            case VideoDecoder::Received::Drained:
                return finishStream(ep);
            case VideoDecoder::Received::Unusable:
                m_bFailed = true;
                return finishStream(ep);
            case VideoDecoder::Received::Failed:
                ++m_iSkipped;
                if (++failures < kMaxFailures) continue;
                SORV_LOG_ERROR("%s: %d pictures in a row cannot be decoded; the stream ends after picture %d\n",
                               m_name, failures, m_iOutFrame - 1);
                m_bFailed = true;
                return finishStream(ep);
            case VideoDecoder::Received::NeedInput:
                break;
        }
        // The decoder wants more than the end of the input: it has nothing
        // left to give.
        if (m_bInputEnded) return finishStream(ep);
        if (!feed(ep)) return ROUTINE_STATUS_OK;
    }
}

CpuDecodeRoutine::CpuDecodeRoutine(DeviceParam& param) : DecodeRoutine(param, DEVICE_CPU, "CPU decode routine") {}

GenXDecodeRoutine::GenXDecodeRoutine(DeviceParam& param)
    : DecodeRoutine(param, DEVICE_GPU_GENX, "GenX decode routine") {}

bool GenXDecodeRoutine::loadProgram(std::shared_ptr<ProgramParam> program) {
    if (!acquireDevice(DEVICE_GPU_GENX, m_name)) return false;
    return DecodeRoutine::loadProgram(program);
}

void* GenXDecodeRoutine::getSessionHandle() { return this; }

}  // namespace sorv
