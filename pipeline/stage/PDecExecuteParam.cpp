/*
 * Connects the decode routine to the stage graph. Reads pop frames in order through takePacket,
 * which skips frames that failed upstream, queues the first "pts" stamp and picks the packet.
 * Writes either keep the routine's pictures in m_mapOutputs for onFinish or, outside graph mode,
 * hand them back at once. onFinish gathers the kept outputs, runs the post-processing hook, sends
 * the result under m_iFinishFrame and then clears the map.
 */
#include "PDecExecuteParam.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "StageInput.h"
#include "sorv_log.h"

namespace sorv {

PDecExecuteParam::PDecExecuteParam(bool pipeline, int tag, std::string url,
                                   std::map<std::string, std::string>& config, std::shared_ptr<Routine> routine,
                                   bool outputPts, bool outputUrl)
    : DecExecuteParam(),
      Connector(tag, EP_TYPE_DECODE),
      m_bPipeline(pipeline),
      m_bOutputUrl(outputUrl),
      m_bUrlSent(false),
      m_spRoutine(std::move(routine)),
      m_spCallback(Callback::getCallback(config)),
      m_iNextFrame(0),
      m_strSourceUrl(std::move(url)) {
    // m_bOutputPts is not this class's own member, so it cannot be set in the initializer list.
    m_bOutputPts = outputPts;
}

PDecExecuteParam::~PDecExecuteParam() { shutdown(); }

ExecuteParam* PDecExecuteParam::getExecuteParam() { return this; }

bool PDecExecuteParam::takePacket(BufferMap& inputs, ExecuteBuffer::Ptr& packet) {
    BufferMap popped;
    if (!popUnlessEnded(*this, m_bInputEnded, m_iNextFrame, popped)) return false;
    std::string reason;
    if (frameFailure(popped, reason)) {
        // A frame that failed in a stage before holds no packet: nothing of
        // it is decoded (the decoder's pictures are numbered on their own).
        ++m_iNextFrame;
        return true;
    }
    inputs = Callback::preProcessOrCopy(m_spCallback, popped, m_iNextFrame);
    if (m_bOutputPts) {
        for (auto& e : inputs) {
            // Only the first name containing "pts", in the map's order, is read. Its first 8 bytes
            // are taken as a signed 64-bit stamp; a shorter buffer is logged and not queued.
            if (e.first.find("pts") == std::string::npos) continue;
            const ExecuteBuffer::Ptr& b = e.second;
            if (b && b->m_buf && b->m_len >= static_cast<int>(sizeof(int64_t))) {
                int64_t pts;
                std::memcpy(&pts, b->m_buf, sizeof(pts));
                onPtsRecieved(static_cast<long>(pts));
            } else {
                SORV_LOG_ERROR("Time stamp %s of frame %d holds fewer than 8 bytes\n", e.first.c_str(), m_iNextFrame);
            }
            break;
        }
    }
    // The packet is the first entry whose name lacks "pts"; any further entries are left unused.
    for (auto& e : inputs) {
        if (e.first.find("pts") != std::string::npos) continue;
        packet = e.second;
        break;
    }
    // The frame has left the connector either way: a frame without a usable
    // packet is skipped, so the next read does not wait for it again.
    ++m_iNextFrame;
    // A packet with a length but no bytes is dropped; one with neither bytes nor length is still
    // returned.
    if (!packet || (!packet->m_buf && packet->m_len > 0)) {
        SORV_LOG_WARNING("Frame %d carries no packet\n", m_iNextFrame - 1);
        packet.reset();
    }
    return true;
}

void* PDecExecuteParam::readInputBuffer(std::string& key, int& len, void* dst) {
    if (key.find("packet") == std::string::npos) return nullptr;
    BufferMap inputs;
    ExecuteBuffer::Ptr packet;
    if (!takePacket(inputs, packet)) {
        len = -1;
        return nullptr;
    }
    if (!packet) return nullptr;
    // The copy is the smaller of the packet's length and the caller's room, never negative: a
    // 5000-byte packet read with len 4096 copies and reports 4096. The frame is already consumed
    // when a null dst makes this return null.
    int n = std::max(0, std::min(packet->m_len, len));
    if (n > 0) {
        if (!dst) return nullptr;
        std::memcpy(dst, packet->m_buf, static_cast<size_t>(n));
    }
    len = n;
    return packet->m_buf;
}

ExecuteBuffer::Ptr PDecExecuteParam::readInputBuffer(std::string& key, bool& eos) {
    if (key.find("packet") == std::string::npos) return nullptr;
    BufferMap inputs;
    ExecuteBuffer::Ptr packet;
    if (!takePacket(inputs, packet)) {
        eos = true;
        return nullptr;
    }
    return packet;
}

void PDecExecuteParam::writeOutputBuffer(std::string& key, void* data, int len) {
    if (graphMode()) {
        std::lock_guard<std::recursive_mutex> lock(m_mtxBuffers);
        m_mapOutputs[key] = makeInPlaceBuffer(data, len);
        return;
    }
    // Outside graph mode these two keys are neither retrieved nor released; any other key goes
    // back to the routine at once.
    if (key == "pts" || key == "origin_resolution") return;
    int ignored = 0;
    m_fnRetrieve(data, ignored);
    m_fnRelease(data);
}

void PDecExecuteParam::writeOutputBuffer(std::string& key, ExecuteBuffer::Ptr buf) {
    if (!graphMode()) return;  // dropping `buf` runs its deleter if this was the last holder
    std::lock_guard<std::recursive_mutex> lock(m_mtxBuffers);
    m_mapOutputs[key] = std::move(buf);
}

void PDecExecuteParam::onFinish() {
    if (!graphMode()) return;
    // An "eos" output discards everything else written for the frame and sends only the end
    // marker.
    if (m_mapOutputs.count("eos")) {
        BufferMap eos{{"eos", nullptr}};
        m_mapOutputs.clear();
        send(m_iFinishFrame, eos);
        return;
    }
    BufferMap outgoing;
    for (auto& e : m_mapOutputs) {
        if (e.first.find("output") != std::string::npos) outgoing.insert(e);
    }
    if (m_bOutputPts) {
        auto it = m_mapOutputs.find("pts");
        if (it != m_mapOutputs.end()) {
            outgoing.insert(*it);
        } else {
            SORV_LOG_WARNING("can't find pts in frame %d\n", m_iFinishFrame);
        }
    }
    // The url goes out with the first frame sent after construction and never again; the source
    // "packet" is never sent as a url.
    if (m_bOutputUrl && !m_bUrlSent && m_strSourceUrl != "packet") {
        outgoing.emplace("url", createExecuteBufFromString(m_strSourceUrl));
        m_bUrlSent = true;
    }
    auto res = m_mapOutputs.find("origin_resolution");
    if (res != m_mapOutputs.end()) outgoing.insert(*res);

    BufferMap result = Callback::postProcessOrCopy(m_spCallback, outgoing, m_iFinishFrame);
    send(m_iFinishFrame, result);
    m_mapOutputs.clear();
}

void PDecExecuteParam::onPtsRecieved(long pts) {
    if (pts < 0) {
        SORV_LOG_ERROR("Invalid pts received: %ld\n", pts);
        return;
    }
    // First element <= pts in a descending list.
    auto pos = std::lower_bound(m_vPts.begin(), m_vPts.end(), pts, std::greater<long>());
    m_vPts.insert(pos, pts);
}

long PDecExecuteParam::retrievePts() {
    if (m_vPts.empty()) return -1;
    long pts = m_vPts.back();
    m_vPts.pop_back();
    return pts;
}

}  // namespace sorv
