/*
 * Runs the CPU demux stage. loadProgram opens a MediaSource and snapshots its codec parameters.
 * Each executeProgram reads one packet, files it with that snapshot in DemuxedPackets, and hands
 * the AVPacket itself to the stage as its handle. retrievePacket and releasePacket later resolve
 * and end that handle. m_pass follows the source's pass counter, and m_bEnded latches the end.
 */
#include "DemuxRoutine.h"

#include <cstring>

#include "DemuxedPackets.h"
#include "ExecuteParam.h"
#include "ProgramParam.h"
#include "sorv_log.h"

namespace sorv {

// A null handle yields length 0 and a null address instead of a dereference.
void* retrievePacket(void* handle, int& len) {
    AVPacket* pkt = static_cast<AVPacket*>(handle);
    if (pkt == nullptr) {
        len = 0;
        return nullptr;
    }
    len = pkt->size;
    return pkt->data;
}

void releasePacket(void* handle) {
    AVPacket* pkt = static_cast<AVPacket*>(handle);
    // Withdrawal must come first: the directory is keyed by pkt->data, which av_packet_free
    // clears, so freeing first would leave an entry that find could still reference.
    DemuxedPackets::withdraw(pkt);
    av_packet_free(&pkt);
}

CpuDemuxRoutine::CpuDemuxRoutine(DeviceParam& param) : Routine(param) { m_eType = DEVICE_CPU; }

CpuDemuxRoutine::~CpuDemuxRoutine() = default;

bool CpuDemuxRoutine::loadProgram(std::shared_ptr<ProgramParam> program) {
    if (m_spLoaded && m_spLoaded->isSame(program)) return true;
    auto* demux = dynamic_cast<DemuxProgramParam*>(program.get());
    if (demux == nullptr) {
        SORV_LOG_ERROR("Demux routine needs demux program parameters\n");
        return false;
    }
    // Source and parameters are built in locals and committed only when both succeed, so a failed
    // reload keeps the previous source.
    auto source = std::make_unique<MediaSource>();
    if (!source->open(demux->m_strUrl, configInt("LOOP", 0), true, &m_bInterrupted)) return false;
    StreamParameters stream =
        copyStreamParameters(source->codecParameters(), source->timeBase(), source->frameRate());
    if (!stream) return false;
    m_source = std::move(source);
    m_stream = std::move(stream);
    m_spLoaded = program;
    m_pass = 0;
    m_bEnded = false;
    return true;
}

int CpuDemuxRoutine::executeProgram(std::shared_ptr<ProgramParam> program, ExecuteParam* param) {
    PlacedWork work(*this);
    auto* ep = dynamic_cast<DemuxExecuteParam*>(param);
    if (ep == nullptr) {
        SORV_LOG_ERROR("Demux routine needs a demux execute parameter\n");
        return ROUTINE_STATUS_ERROR;
    }
    if (!m_spLoaded && !loadProgram(program)) return ROUTINE_STATUS_ERROR;
    if (!ep->m_fnRetrieve) ep->m_fnRetrieve = retrievePacket;
    if (!ep->m_fnRelease) ep->m_fnRelease = releasePacket;
    // Once ended, further calls return EOS at once, without writing "eos" or calling onFinish
    // again.
    if (m_bEnded) return ROUTINE_STATUS_EOS;

    AVPacket* pkt = av_packet_alloc();
    if (pkt == nullptr) return ROUTINE_STATUS_ERROR;
    int got = m_source->read(pkt);
    // An input that ends before any packet is an error, not an end. got becomes -1, which skips
    // the warnings below and makes the return ROUTINE_STATUS_ERROR.
    if (got == 0 && m_source->packetsRead() == 0) {
        if (!m_source->cutShort().empty()) {
            SORV_LOG_ERROR("Cannot demux %s: it is cut short (%s) before its first whole video packet\n",
                           m_source->url().c_str(), m_source->cutShort().c_str());
        } else {
            SORV_LOG_ERROR("Cannot demux %s: its video stream has no packets\n", m_source->url().c_str());
        }
        got = -1;
    }
    if (got == 0 && !m_source->cutShort().empty()) {
        // A file that ends early: what was read of it goes on.
        SORV_LOG_WARNING("Demux routine: %s is cut short (%s): %lld video packets were read from it\n",
                         m_source->url().c_str(), m_source->cutShort().c_str(),
                         static_cast<long long>(m_source->packetsRead()));
    } else if (got == 0 && !m_source->unsized().empty()) {
        SORV_LOG_WARNING("Demux routine: %s may not be whole (%s): %lld video packets were read from it, to its "
                         "present end\n",
                         m_source->url().c_str(), m_source->unsized().c_str(),
                         static_cast<long long>(m_source->packetsRead()));
    }
    // Both the end and a read failure write "eos" and finish, so the stage sees the end either
    // way; only the status tells them apart.
    if (got <= 0) {
        av_packet_free(&pkt);
        m_bEnded = true;
        std::string eos = "eos";
        ep->writeOutputBuffer(eos, nullptr, 0);
        ep->onFinish();
        return got == 0 ? ROUTINE_STATUS_EOS : ROUTINE_STATUS_ERROR;
    }
    // With LOOP = 2, when pass() moves from 0 to 1, a fresh snapshot is copied, so second-pass
    // packets carry parameters distinct from the first pass.
    if (m_source->pass() != m_pass) {
        // The input starts again: its packets are a new stream's.
        StreamParameters again =
            copyStreamParameters(m_source->codecParameters(), m_source->timeBase(), m_source->frameRate());
        if (!again) {
            av_packet_free(&pkt);
            return ROUTINE_STATUS_ERROR;
        }
        m_stream = std::move(again);
        m_pass = m_source->pass();
    }
    // Filed before it is written out, so a decode routine receiving the bytes can already find it.
    DemuxedPackets::file(pkt, m_stream);
    std::string key = "packet";
    ep->writeOutputBuffer(key, pkt, pkt->size);
    // The decode stage keeps only time stamps from 0 on (and calls another
    // an error); a packet before the start (one an edit list or a negative
    // start has the decoder discard, or show before 0) keeps its own, which
    // the decode routine finds with the packet.
    if (pkt->pts != AV_NOPTS_VALUE && pkt->pts >= 0) {
        // The value is copied in host byte order into a buffer handed over to the stage.
        uint8_t* pts = new uint8_t[8];
        int64_t value = pkt->pts;
        std::memcpy(pts, &value, 8);
        std::string ptsKey = "pts";
        ep->writeOutputBuffer(ptsKey, pts, 8);
    }
    ep->onFinish();
    return ROUTINE_STATUS_OK;
}

}  // namespace sorv
