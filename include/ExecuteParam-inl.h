// Inline definitions of the execute parameters declared in ExecuteParam.h.
// Everything is inline so that every library using these classes (libsorv_em,
// the task manager, the routine library) carries the same vtables and type
// information without linking the others.
#pragma once

#include <cstring>

namespace sorv {


inline ExecuteParam::~ExecuteParam() = default;

inline void* ExecuteParam::readInputBuffer(std::string& key, int& len, void* dst) {
    m_mapInputs[key] = makeInPlaceBuffer(dst, len);
    return dst;
}

inline ExecuteBuffer::Ptr ExecuteParam::readInputBuffer(std::string& key, bool& eos) { return nullptr; }

inline void ExecuteParam::writeOutputBuffer(std::string& key, void* data, int len) {
    std::lock_guard<std::recursive_mutex> lock(m_mtxBuffers);
    m_mapOutputs[key] = makeInPlaceBuffer(data, len);
}

inline void ExecuteParam::writeOutputBuffer(std::string& key, ExecuteBuffer::Ptr buf) {
    std::lock_guard<std::recursive_mutex> lock(m_mtxBuffers);
    m_mapOutputs[key] = std::move(buf);
}

namespace detail {
// Runs `write` with m_mapOutputs holding the pending outputs of (frame,
// index), then stores the result back as that frame's pending outputs.
template <class Write>
inline void writePending(ExecuteParam& p, int frame, int index, Write write) {
    std::lock_guard<std::recursive_mutex> lock(p.m_mtxBuffers);
    p.m_mapOutputs.clear();
    const int64_t key = ExecuteParam::pendingKey(frame, index);
    auto it = p.m_mapPendingOutputs.find(key);
    if (it != p.m_mapPendingOutputs.end()) p.m_mapOutputs = it->second;
    write();
    p.m_mapPendingOutputs[key] = p.m_mapOutputs;
}
}  // namespace detail

inline void ExecuteParam::writeOutputBuffer(std::string& key, void* data, int len, int frame, int index) {
    detail::writePending(*this, frame, index, [&] { writeOutputBuffer(key, data, len); });
}

inline void ExecuteParam::writeOutputBuffer(std::string& key, ExecuteBuffer::Ptr buf, int frame, int index) {
    detail::writePending(*this, frame, index, [&] { writeOutputBuffer(key, std::move(buf)); });
}

inline ExecuteBuffer::Ptr ExecuteParam::createExecuteBufFromString(std::string text) {
    const size_t n = strnlen(text.data(), text.size());
    uint8_t* bytes = new uint8_t[n + 1];
    std::memcpy(bytes, text.data(), n);
    bytes[n] = 0;
    return makeOwnedArrayBuffer(bytes, static_cast<int>(n));
}

inline ExecuteBuffer::Ptr ExecuteParam::createExecuteBufFromBuffer(void* data, int len) {
    return makeOwnedArrayBuffer(static_cast<uint8_t*>(data), len);
}

inline void ExecuteParam::onFinish() {}

inline void ExecuteParam::onFinish(int frame, int index) {
    std::lock_guard<std::recursive_mutex> lock(m_mtxBuffers);
    m_mapOutputs.clear();
    const int64_t key = pendingKey(frame, index);
    auto it = m_mapPendingOutputs.find(key);
    if (it != m_mapPendingOutputs.end()) m_mapOutputs = it->second;
    m_iFinishFrame = frame;
    m_iFinishIndex = index;
    onFinish();
    m_mapPendingOutputs.erase(key);
    m_mapOutputs.clear();
}

inline void DecExecuteParam::onPtsRecieved(long pts) {}

inline long DecExecuteParam::retrievePts() { return -1; }

inline int GenericExecuteParam::processBuffer(int frame) { return 0; }

inline void GenericExecuteParam::finishFrame(int frame) {}

}  // namespace sorv
