#include "EncodeRoutines.h"

#include "DeviceSupport.h"
#include "ExecuteParam.h"
#include "Picture.h"
#include "ProgramParam.h"
#include "sorv_log.h"

namespace sorv {

EncodeRoutine::EncodeRoutine(DeviceParam& param, DeviceType type, const char* name) : Routine(param), m_name(name) {
    m_eType = type;
}

EncodeRoutine::~EncodeRoutine() = default;

void* EncodeRoutine::packetBytes(void* handle, int& len) {
    AVPacket* pkt = static_cast<AVPacket*>(handle);
    len = pkt != nullptr ? pkt->size : 0;
    return pkt != nullptr ? pkt->data : nullptr;
}

void EncodeRoutine::freePacket(void* handle) {
    AVPacket* pkt = static_cast<AVPacket*>(handle);
    av_packet_free(&pkt);
}

bool EncodeRoutine::loadProgram(std::shared_ptr<ProgramParam> program) {
    if (m_spLoaded && m_spLoaded->isSame(program)) return true;
    auto* enc = dynamic_cast<EncProgramParam*>(program.get());
    if (enc == nullptr) {
        SORV_LOG_ERROR("%s needs encode program parameters\n", m_name);
        return false;
    }
    auto encoder = std::make_unique<VideoEncoder>();
    if (!encoder->open(*enc, configInt("INPUT_FORMAT", YUV420P), configInt("THREADS", 1),
                       configString("PRESET", "veryfast")))
        return false;
    if (!enc->m_strUrl.empty() && !encoder->openOutput(enc->m_strUrl, enc->m_strMuxer)) return false;
    m_picture.assign(static_cast<size_t>(encoder->pictureBytes()), 0);
    m_encoder = std::move(encoder);
    m_spLoaded = program;
    m_iOutFrame = 0;
    m_bEnded = false;
    return true;
}

void EncodeRoutine::handOn(EncExecuteParam* ep, std::vector<AVPacket*>& packets) {
    for (AVPacket* pkt : packets) {
        if (pkt == nullptr) continue;
        std::string key = "output";
        const int frame = m_iOutFrame++;
        ep->writeOutputBuffer(key, pkt, pkt->size, frame, 0);
        ep->onFinish(frame, 0);
    }
    packets.clear();
}

int EncodeRoutine::executeProgram(std::shared_ptr<ProgramParam> program, ExecuteParam* param) {
    auto* ep = dynamic_cast<EncExecuteParam*>(param);
    if (ep == nullptr) {
        SORV_LOG_ERROR("%s needs an encode execute parameter\n", m_name);
        return ROUTINE_STATUS_ERROR;
    }
    if (!m_spLoaded && !loadProgram(program)) return ROUTINE_STATUS_ERROR;
    if (!ep->m_fnRetrieve) ep->m_fnRetrieve = packetBytes;
    if (!ep->m_fnRelease) ep->m_fnRelease = freePacket;
    if (m_bEnded) return ROUTINE_STATUS_EOS;

    std::string key = "frame";
    int len = static_cast<int>(m_picture.size());
    void* got = ep->readInputBuffer(key, len, m_picture.data());
    std::vector<AVPacket*> packets;
    if (got == nullptr && len == -1) return finishStream(ep, true);
    if (got == nullptr) return ROUTINE_STATUS_OK;
    if (len != static_cast<int>(m_picture.size())) {
        SORV_LOG_ERROR("%s: input picture of %d bytes, expected %d; frame skipped\n", m_name, len,
                       static_cast<int>(m_picture.size()));
        return ROUTINE_STATUS_OK;
    }
    bool ok = m_encoder->encode(m_picture.data(), packets);
    handOn(ep, packets);
    // An encoder or file that fails ends the stream, so the stages behind
    // still receive its end.
    return ok ? ROUTINE_STATUS_OK : finishStream(ep, false);
}

int EncodeRoutine::finishStream(EncExecuteParam* ep, bool ok) {
    std::vector<AVPacket*> packets;
    ok = m_encoder->finish(packets) && ok;
    handOn(ep, packets);
    m_bEnded = true;
    std::string eos = "eos";
    ep->writeOutputBuffer(eos, nullptr, 0, m_iOutFrame, 0);
    ep->onFinish(m_iOutFrame, 0);
    return ok ? ROUTINE_STATUS_EOS : ROUTINE_STATUS_ERROR;
}

CPUEncRoutine::CPUEncRoutine(DeviceParam& param) : EncodeRoutine(param, DEVICE_CPU, "CPU encode routine") {}

void* CPUEncRoutine::retrieveBuffer(void* handle, int& len) { return packetBytes(handle, len); }

void CPUEncRoutine::releaseBuffer(void* handle) { freePacket(handle); }

bool CPUEncRoutine::init_ffmpeg() { return true; }

bool CPUEncRoutine::init_encoder() { return isLoaded(); }

GenXMsdkEncRoutine::GenXMsdkEncRoutine(DeviceParam& param)
    : EncodeRoutine(param, DEVICE_GPU_GENX, "GenX media SDK encode routine") {}

bool GenXMsdkEncRoutine::loadProgram(std::shared_ptr<ProgramParam> program) {
    if (!acquireDevice(DEVICE_GPU_GENX, m_name)) return false;
    return EncodeRoutine::loadProgram(program);
}

void* GenXMsdkEncRoutine::retrieveBuffer(void* handle, int& len) { return packetBytes(handle, len); }

void GenXMsdkEncRoutine::releaseBuffer(void* handle) { freePacket(handle); }

GenXEncFFmpegRoutine::GenXEncFFmpegRoutine(DeviceParam& param)
    : EncodeRoutine(param, DEVICE_GPU_GENX, "GenX FFmpeg encode routine") {}

bool GenXEncFFmpegRoutine::loadProgram(std::shared_ptr<ProgramParam> program) {
    if (!acquireDevice(DEVICE_GPU_GENX, m_name)) return false;
    return EncodeRoutine::loadProgram(program);
}

bool GenXEncFFmpegRoutine::init_ffmpeg() { return true; }

bool GenXEncFFmpegRoutine::init_encoder() { return isLoaded(); }

}  // namespace sorv
