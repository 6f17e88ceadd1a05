/*
 * Feeds the encode routine pictures popped from the connector and sends its packets on. Two read
 * paths keep their own frame counters. A read with a destination copies the first input of the
 * next non-failed frame and packs its rows. A read without one (readHandle) returns the frame's
 * "input" handle and holds the frame's buffers in m_mapHeldFrames under m_iFrame until onFinish or
 * an end of stream releases them. onFinish turns each output handle into a buffer released through
 * the routine's release function, or passes the routine's bytes through in place, and sends it
 * under m_iFinishFrame.
 */
#include "PEncExecuteParam.h"

#include <cstdint>
#include <cstring>
#include <functional>

#include "StageInput.h"
#include "YuvPlanes.h"
#include "sorv_log.h"

namespace sorv {

PEncExecuteParam::PEncExecuteParam(bool pipeline, int tag, std::string /*unused*/,
                                   std::map<std::string, std::string>& config, std::shared_ptr<Routine> routine)
    : EncExecuteParam(),
      Connector(tag, EP_TYPE_ENCODE),
      m_bPipeline(pipeline),
      m_spRoutine(std::move(routine)),
      m_spCallback(Callback::getCallback(config)),
      m_iNextFrame(0),
      m_iNextHandleFrame(0) {}

PEncExecuteParam::~PEncExecuteParam() { shutdown(); }

ExecuteParam* PEncExecuteParam::getExecuteParam() { return this; }

void* PEncExecuteParam::copyPicture(const ExecuteBuffer& pic, int& len, void* dst) {
    // A YUV picture whose chroma planes lie apart from its luma plane (a
    // decoder's own picture) is copied plane by plane, so the copy is the
    // same compact picture the rows of any other give.
    YuvPlanes yuv;
    if (yuvPlanes(pic, yuv) && yuv.chromaApart) {
        if (yuv.compactBytes > len) {
            SORV_LOG_ERROR("Encode input picture of %lld bytes does not fit %d bytes\n",
                           static_cast<long long>(yuv.compactBytes), len);
            return nullptr;
        }
        copyYuvCompact(yuv, static_cast<uint8_t*>(dst));
        len = static_cast<int>(yuv.compactBytes);
        return dst;
    }
    const int64_t w = pic.m_arrSize[0];
    const int64_t rows = pic.m_arrSize[1];
    const int64_t stride = pic.m_arrStride[1];
    // Example: width 100, 3 rows and stride 128 need (3-1)*128+100 = 356 source bytes and 300
    // destination bytes; a single row may have any stride.
    const int64_t total = w * rows;
    // Every row must lie inside the picture's buffer and the packed picture
    // inside the caller's `len` bytes.
    const bool shapeOk = w >= 0 && rows >= 0 && (rows <= 1 || stride >= w);
    const bool srcOk = total == 0 || (pic.m_buf && (rows - 1) * stride + w <= pic.m_len);
    if (!shapeOk || !srcOk || total > len) {
        SORV_LOG_ERROR("Encode input of %lld x %lld bytes (stride %lld, buffer %d) does not fit %d bytes\n",
                       static_cast<long long>(w), static_cast<long long>(rows), static_cast<long long>(stride),
                       pic.m_len, len);
        return nullptr;
    }
    const char* src = static_cast<const char*>(pic.m_buf);
    char* out = static_cast<char*>(dst);
    // Rows are packed back to back, dropping the stride padding.
    for (int64_t r = 0; r < rows && w > 0; ++r) {
        std::memcpy(out + r * w, src + r * stride, static_cast<size_t>(w));
    }
    len = static_cast<int>(total);
    return dst;
}

bool PEncExecuteParam::popPicture(int& frame, BufferMap& popped) {
    // A frame that failed in a stage before is no picture: it is not
    // encoded, and the encoder's packets, numbered on their own, carry
    // nothing of it.
    for (std::string reason;; ++frame) {
        popped.clear();
        // frame is advanced past each failed frame, so the caller's counter ends on the frame
        // returned.
        if (!popUnlessEnded(*this, m_bInputEnded, frame, popped)) return false;
        noticeTaken(frame, popped);
        if (!frameFailure(popped, reason)) return true;
    }
}

bool PEncExecuteParam::takeFirstInput(ExecuteBuffer::Ptr& first) {
    BufferMap popped;
    if (!popPicture(m_iNextFrame, popped)) return false;
    BufferMap inputs = Callback::preProcessOrCopy(m_spCallback, popped, m_iNextFrame);
    ++m_iNextFrame;
    // Only the first entry in map order is used. Empty inputs leave first null, and the frame is
    // consumed all the same.
    if (!inputs.empty()) first = inputs.begin()->second;
    return true;
}

void* PEncExecuteParam::readInputBuffer(std::string& key, int& len, void* dst) {
    // A null destination selects the handle read, which keeps its own counter apart from
    // m_iNextFrame.
    if (!dst) return readHandle(len);
    if (key.find("frame") == std::string::npos) return nullptr;
    ExecuteBuffer::Ptr first;
    if (!takeFirstInput(first)) {
        len = -1;
        return nullptr;
    }
    return first ? copyPicture(*first, len, dst) : nullptr;
}

ExecuteBuffer::Ptr PEncExecuteParam::readInputBuffer(std::string& key, bool& eos) {
    if (key.find("frame") == std::string::npos) return nullptr;
    ExecuteBuffer::Ptr first;
    if (!takeFirstInput(first)) eos = true;
    return first;
}

void* PEncExecuteParam::readHandle(int& len) {
    m_mapFrameInputs.clear();
    BufferMap popped;
    if (!popPicture(m_iNextHandleFrame, popped)) {
        len = -1;
        return nullptr;
    }
    ++m_iNextHandleFrame;
    // Inputs are filed under m_iFrame, not under the popped frame's number. releaseHeld finds them
    // by that number, and until then they keep the buffer behind the returned handle alive.
    BufferMap inputs = Callback::preProcessOrCopy(m_spCallback, popped, m_iFrame);
    for (auto& e : inputs) m_mapFrameInputs[e.first] = e.second;
    {
        std::lock_guard<std::mutex> lock(m_mtxFrames);
        BufferMap& held = m_mapHeldFrames[m_iFrame];
        for (auto& e : inputs) held.insert(e);
    }
    // m_mapFrameInputs holds weak references. A frame with no "input" entry gets an empty one
    // inserted and returns null.
    ExecuteBuffer::Ptr input = m_mapFrameInputs["input"].lock();
    return input ? input->m_handle : nullptr;
}

void PEncExecuteParam::releaseHeld(int frame) {
    std::map<int, BufferMap> dropped;
    // dropped is declared before the lock, so it is destroyed after the mutex is released and the
    // buffers' deleters run outside it.
    std::lock_guard<std::mutex> lock(m_mtxFrames);
    // A negative frame drops every held frame.
    if (frame < 0) {
        dropped.swap(m_mapHeldFrames);
    } else {
        auto it = m_mapHeldFrames.find(frame);
        if (it != m_mapHeldFrames.end()) {
            dropped[frame].swap(it->second);
            m_mapHeldFrames.erase(it);
        }
    }
}

void PEncExecuteParam::releaseOutputs() {
    for (auto& e : m_mapOutputs) {
        if (e.second && e.first != "eos" && m_fnRelease) m_fnRelease(e.second->m_buf);
    }
    m_mapOutputs.clear();
}

void PEncExecuteParam::onFinish() {
    if (!graphMode()) {
        releaseOutputs();
        releaseHeld(m_iFinishFrame);
        return;
    }
    if (m_mapOutputs.count("eos")) {
        releaseOutputs();
        releaseHeld(-1);  // no frame is finished after the end of the stream
        BufferMap eos{{"eos", nullptr}};
        send(m_iFinishFrame, eos);
        return;
    }
    // With a release function but no retrieve function, the finish refuses before any output is
    // taken over.
    if (m_fnRelease && !m_fnRetrieve && !m_mapOutputs.empty()) throw std::bad_function_call();

    BufferMap target;
    for (auto& e : m_mapOutputs) {
        if (!e.second) continue;
        ExecuteBuffer::Ptr out;
        if (!m_fnRelease) {
            // The routine keeps its bytes: pass them through as they are.
            out = makeInPlaceBuffer(e.second->m_buf, e.second->m_len);
        } else {
            void* handle = e.second->m_buf;
            int len = 0;
            void* data = m_fnRetrieve(handle, len);
            out = makeReleaseBuffer(data, len, m_fnRelease, handle);
        }
        out->setPlain();
        out->m_arrStride[1] = out->m_len;
        // As in the demux stage, each entry replaces the previous "output".
        target["output"] = std::move(out);
    }
    BufferMap outgoing = Callback::postProcessOrCopy(m_spCallback, target, m_iFinishFrame);
    target.clear();
    m_mapOutputs.clear();
    // The frame's held inputs are let go before its packet is sent.
    releaseHeld(m_iFinishFrame);
    send(m_iFinishFrame, outgoing);
}

}  // namespace sorv
