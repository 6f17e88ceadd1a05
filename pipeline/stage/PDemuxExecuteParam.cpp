/*
 * Turns the demux routine's per-frame outputs into sent frames. When nothing is sent,
 * releaseOutputs gives every held handle back. In graph mode, onFinish resolves each packet handle
 * through the routine's retrieve function into a buffer that calls the release function later. It
 * also wraps the time stamp, adds the url once, runs the post-processing hook and sends the frame
 * under m_iFrameCount.
 */
#include "PDemuxExecuteParam.h"

#include <functional>

#include "sorv_log.h"

namespace sorv {

namespace {

// The time stamp the routine handed over as an array of 8 bytes.
ExecuteBuffer::Ptr makePtsBuffer(const ExecuteBuffer& routineOut) {
    // A shorter hand-over is reported as what it is, so no reader goes past it.
    const int len = (routineOut.m_len >= 0 && routineOut.m_len < 8) ? routineOut.m_len : 8;
    return makeOwnedArrayBuffer(static_cast<uint8_t*>(routineOut.m_buf), len);
}

}  // namespace

PDemuxExecuteParam::PDemuxExecuteParam(bool pipeline, int tag, std::string url,
                                       std::map<std::string, std::string>& config, std::shared_ptr<Routine> routine,
                                       bool outputPts, bool outputUrl)
    : DemuxExecuteParam(),
      Connector(tag, EP_TYPE_DEMUX),
      m_bPipeline(pipeline),
      m_bOutputUrl(outputUrl),
      m_bUrlSent(false),
      m_spRoutine(std::move(routine)),
      m_spCallback(Callback::getCallback(config)),
      m_strSourceUrl(std::move(url)) {
    m_bOutputPts = outputPts;
}

PDemuxExecuteParam::~PDemuxExecuteParam() { shutdown(); }

ExecuteParam* PDemuxExecuteParam::getExecuteParam() { return this; }

void PDemuxExecuteParam::releaseOutputs() {
    for (auto& e : m_mapOutputs) {
        if (!e.second || e.first == "eos") continue;
        if (e.first == "pts") {
            delete[] static_cast<uint8_t*>(e.second->m_buf);
        } else if (m_fnRelease) {
            m_fnRelease(e.second->m_buf);
        }
    }
    m_mapOutputs.clear();
}

void PDemuxExecuteParam::onFinish() {
    if (!graphMode()) {
        releaseOutputs();
        return;
    }
    if (m_mapOutputs.count("eos")) {
        releaseOutputs();
        BufferMap eos{{"eos", nullptr}};
        // The end marker reuses the current frame number; m_iFrameCount is not advanced.
        send(m_iFrameCount, eos);
        return;
    }
    if (!m_fnRelease) {
        SORV_LOG_ERROR("Demux routine of stage %d gave no release function; packets stay with it\n", getTag());
    }
    for (auto& e : m_mapOutputs) {
        // Refuse before anything is taken over, so the routine's records
        // stay as they were.
        if (e.second && e.first != "pts" && !m_fnRetrieve) throw std::bad_function_call();
    }
    BufferMap target;
    for (auto& e : m_mapOutputs) {
        if (!e.second) continue;
        if (e.first == "pts") {
            target["pts"] = makePtsBuffer(*e.second);
            continue;
        }
        void* handle = e.second->m_buf;
        int len = 0;
        void* data = m_fnRetrieve(handle, len);  // an empty callable throws std::bad_function_call
        ExecuteBuffer::Ptr out = makeReleaseBuffer(data, len, m_fnRelease, handle);
        out->setPlain();
        out->m_arrStride[1] = len;
        // Every non-"pts" entry lands under the one key "output", so a later entry in map order
        // replaces an earlier one in target.
        target["output"] = std::move(out);
    }
    if (m_bOutputUrl && !m_bUrlSent) {
        target["url"] = createExecuteBufFromString(m_strSourceUrl);
        m_bUrlSent = true;
    }
    BufferMap outgoing = Callback::postProcessOrCopy(m_spCallback, target, m_iFrameCount);
    // Clearing target and m_mapOutputs drops the stage's own references before the frame is sent.
    target.clear();
    m_mapOutputs.clear();
    send(m_iFrameCount, outgoing);
    ++m_iFrameCount;
}

}  // namespace sorv
