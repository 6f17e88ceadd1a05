/*
 * Encodes the stage's pictures, one per execution, and hands each ready packet on as a handle.
 * loadProgram opens a VideoEncoder, plus its output file when the program has a url.
 * executeProgram loads on first use, reads one picture, encodes it from its view or from raw
 * bytes, and passes the packets through handOn; finishStream drains and closes the stream once.
 * m_iOutFrame numbers packets across executions, and m_bEnded makes every execution after the end
 * return EOS. The GenX routines only add a device check before the shared load.
 */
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

// A null handle gives a null pointer and length 0.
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
    // Loading the same program again keeps the open encoder, its file and its packet count.
    if (m_spLoaded && m_spLoaded->isSame(program)) return true;
    auto* enc = dynamic_cast<EncProgramParam*>(program.get());
    if (enc == nullptr) {
        SORV_LOG_ERROR("%s needs encode program parameters\n", m_name);
        return false;
    }
    // The new encoder replaces m_encoder only once both open steps have succeeded, so a failed
    // load leaves the earlier program loaded.
    auto encoder = std::make_unique<VideoEncoder>();
    if (!encoder->open(*enc, configInt("INPUT_FORMAT", YUV420P), configInt("THREADS", 1),
                       configString("PRESET", "veryfast")))
        return false;
    if (!enc->m_strUrl.empty() && !encoder->openOutput(enc->m_strUrl, enc->m_strMuxer, &m_bInterrupted)) return false;
    m_encoder = std::move(encoder);
    m_spLoaded = program;
    // A new program restarts packet numbering and clears the end, so a new stream can be encoded.
    m_iOutFrame = 0;
    m_bEnded = false;
    m_bScaleNoticed = false;
    return true;
}

void EncodeRoutine::handOn(EncExecuteParam* ep, std::vector<AVPacket*>& packets) {
    for (AVPacket* pkt : packets) {
        if (pkt == nullptr) continue;
        std::string key = "output";
        // Packets are numbered by this counter, not by the input frame: three packets after five
        // earlier ones get 5, 6 and 7.
        const int frame = m_iOutFrame++;
        ep->writeOutputBuffer(key, pkt, pkt->size, frame, 0);
        ep->onFinish(frame, 0);
    }
    // The vector is emptied, but the handed-on packets are not freed here; that is left to
    // m_fnRelease.
    packets.clear();
}

int EncodeRoutine::executeProgram(std::shared_ptr<ProgramParam> program, ExecuteParam* param) {
    PlacedWork work(*this);
    auto* ep = dynamic_cast<EncExecuteParam*>(param);
    if (ep == nullptr) {
        SORV_LOG_ERROR("%s needs an encode execute parameter\n", m_name);
        return ROUTINE_STATUS_ERROR;
    }
    // Only the first execution loads, so a different program passed later is not loaded here.
    if (!m_spLoaded && !loadProgram(program)) return ROUTINE_STATUS_ERROR;
    // Empty callbacks get the static functions, which need no routine object.
    if (!ep->m_fnRetrieve) ep->m_fnRetrieve = packetBytes;
    if (!ep->m_fnRelease) ep->m_fnRelease = freePacket;
    // Once ended, each execution returns EOS before reading any input.
    if (m_bEnded) return ROUTINE_STATUS_EOS;

    std::string key = "frame";
    bool eos = false;
    ExecuteBuffer::Ptr picture = ep->readInputBuffer(key, eos);
    if (eos) return finishStream(ep, true);
    // A frame without a picture gives nothing to encode this time.
    if (!picture) return ROUTINE_STATUS_OK;
    PictureView view;
    const bool described = viewPicture(*picture, view);
    // A picture without a readable description is accepted only when its byte count equals one
    // configured picture.
    if (!described && (picture->m_buf == nullptr || picture->m_len != m_encoder->pictureBytes())) {
        SORV_LOG_ERROR("%s: the input picture (%d bytes, sizes %dx%dx%d, format %d) is not a picture it can read; "
                       "it encodes %dx%d pictures\n",
                       m_name, picture->m_len, picture->m_arrSize[0], picture->m_arrSize[1], picture->m_arrSize[2],
                       picture->m_format, m_encoder->width(), m_encoder->height());
        return finishStream(ep, false);
    }
    // A size mismatch is logged once per loaded program; later mismatches are scaled silently.
    if (described && !m_bScaleNoticed && (view.width != m_encoder->width() || view.height != m_encoder->height())) {
        m_bScaleNoticed = true;
        SORV_LOG_INFO("%s: %dx%d pictures are scaled to the configured %dx%d\n", m_name, view.width, view.height,
                      m_encoder->width(), m_encoder->height());
    }
    std::vector<AVPacket*> packets;
    // Bytes without a description are exactly one picture of the configured
    // size and input format (a hook's output): taken as such.
    const bool ok = described ? m_encoder->encode(view, packets)
                              : m_encoder->encode(static_cast<const uint8_t*>(picture->m_buf), packets);
    handOn(ep, packets);
    // An encoder or file that fails ends the stream, so the stages behind
    // still receive its end.
    return ok ? ROUTINE_STATUS_OK : finishStream(ep, false);
}

int EncodeRoutine::finishStream(EncExecuteParam* ep, bool ok) {
    std::vector<AVPacket*> packets;
    // finish runs even when ok is already false, so the encoder is still drained; the result is ok
    // only if both held.
    ok = m_encoder->finish(packets) && ok;
    if (!ok) m_encoder->discardOutput();
    handOn(ep, packets);
    m_bEnded = true;
    std::string eos = "eos";
    // "eos" takes the number after the last packet, for example 8 after packets 5 to 7.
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
    // Without the GenX device the load fails before any encoder is opened.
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
