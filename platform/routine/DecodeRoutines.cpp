#include "DecodeRoutines.h"

#include <cstring>

#include "DeviceSupport.h"
#include "ExecuteParam.h"
#include "ProgramParam.h"
#include "sorv_log.h"

namespace sorv {
namespace {

// Non-graph decode stages retrieve and release pictures written by address;
// this routine writes owned buffers, so the two only need to be harmless.
void* retrieveNothing(void* handle, int& len) {
    len = 0;
    return handle;
}
void releaseNothing(void*) {}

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
    if (m_spLoaded && m_spLoaded->isSame(program)) return true;
    auto* dec = dynamic_cast<DecProgramParam*>(program.get());
    if (dec == nullptr) {
        SORV_LOG_ERROR("%s needs decode program parameters\n", m_name);
        return false;
    }
    std::unique_ptr<MediaSource> source;
    const AVCodecParameters* par = nullptr;
    if (!dec->m_noDemux) {
        source = std::make_unique<MediaSource>();
        if (!source->open(dec->m_strUrl, configInt("LOOP", 0), false)) return false;
        par = source->codecParameters();
    }
    auto decoder = std::make_unique<VideoDecoder>();
    if (!decoder->open(par, configString("CODEC", ""), configInt("THREADS", 1), dec->m_vOutput)) return false;
    if (m_pkt == nullptr && (m_pkt = av_packet_alloc()) == nullptr) return false;
    m_source = std::move(source);
    m_decoder = std::move(decoder);
    m_spLoaded = program;
    m_iOutFrame = 0;
    m_bEnded = false;
    return true;
}

bool DecodeRoutine::sendPictures(DecExecuteParam* ep) {
    std::vector<DecodedOutput> outputs;
    int64_t pts = 0;
    for (;;) {
        int got = m_decoder->receive(outputs, pts);
        // A picture that cannot be decoded is skipped (logged by the decoder);
        // the stream goes on.
        if (got <= 0) return true;
        const int frame = m_iOutFrame++;
        for (DecodedOutput& o : outputs) writeFrameOutput(ep, o.name, std::move(o.buffer), frame);
        long stagePts = ep->retrievePts();
        int64_t value = stagePts >= 0 ? static_cast<int64_t>(stagePts) : pts;
        writeFrameOutput(ep, "pts", makeOwnedCopy(&value, 8), frame);
        int32_t res[2] = {m_decoder->width(), m_decoder->height()};
        writeFrameOutput(ep, "origin_resolution", makeOwnedCopy(res, 8), frame);
        ep->onFinish(frame, 0);
    }
}

int DecodeRoutine::finishStream(DecExecuteParam* ep) {
    m_decoder->sendEnd();
    bool ok = sendPictures(ep);
    m_bEnded = true;
    writeFrameOutput(ep, "eos", nullptr, m_iOutFrame);
    ep->onFinish(m_iOutFrame, 0);
    return ok ? ROUTINE_STATUS_EOS : ROUTINE_STATUS_ERROR;
}

int DecodeRoutine::executeProgram(std::shared_ptr<ProgramParam> program, ExecuteParam* param) {
    auto* ep = dynamic_cast<DecExecuteParam*>(param);
    if (ep == nullptr) {
        SORV_LOG_ERROR("%s needs a decode execute parameter\n", m_name);
        return ROUTINE_STATUS_ERROR;
    }
    if (!m_spLoaded && !loadProgram(program)) return ROUTINE_STATUS_ERROR;
    if (!ep->m_fnRetrieve) ep->m_fnRetrieve = retrieveNothing;
    if (!ep->m_fnRelease) ep->m_fnRelease = releaseNothing;
    if (m_bEnded) return ROUTINE_STATUS_EOS;

    if (m_source) {
        int got = m_source->read(m_pkt);
        if (got < 0) {
            // A source that fails ends the stream for the stages behind too.
            finishStream(ep);
            return ROUTINE_STATUS_ERROR;
        }
        if (got == 0) return finishStream(ep);
        if (m_pkt->pts != AV_NOPTS_VALUE && m_pkt->pts >= 0) ep->onPtsRecieved(static_cast<long>(m_pkt->pts));
        m_decoder->send(m_pkt);
    } else {
        std::string key = "packet";
        bool eos = false;
        ExecuteBuffer::Ptr in = ep->readInputBuffer(key, eos);
        if (eos) return finishStream(ep);
        // A frame without a packet (or a stage outside graph mode) gives
        // nothing to decode this time.
        if (!in || in->m_buf == nullptr || in->m_len <= 0) return ROUTINE_STATUS_OK;
        m_decoder->send(static_cast<const uint8_t*>(in->m_buf), in->m_len, AV_NOPTS_VALUE);
    }
    return sendPictures(ep) ? ROUTINE_STATUS_OK : ROUTINE_STATUS_ERROR;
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
