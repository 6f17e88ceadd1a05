// The execute parameters: the object a routine is handed to read its inputs,
// write its outputs under names and finish frames. The base holds the buffer
// maps and the default behaviour; the stage-kind bases add what the routines
// of that kind expect; the stage classes add a Connector and move buffers
// through the stage graph.
//
// The routine library is built against these declarations: the member order
// and the order of the virtual operations are an interface with it. The
// definitions are inline (ExecuteParam-inl.h), so every library that uses
// these classes carries them itself.
//
// Threading: the stage's reading thread calls the reads; the routine's
// completion side calls the writes and the finishes. m_mtxBuffers (recursive)
// guards m_mapOutputs and m_mapPendingOutputs in the base writes and in
// onFinish(int, int), and stays held while the stage's onFinish() runs inside
// it. m_mapInputs is not guarded.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "ExecuteBuffer.h"

namespace sorv {

// Makes a routine handle's bytes addressable: returns their address and sets
// the int to their length (packets, encoded frames) or row pitch (surfaces).
using RetrieveFunc = std::function<void*(void*, int&)>;

class ExecuteParam {
public:
    ExecuteParam() = default;
    ExecuteParam(const ExecuteParam&) = delete;
    ExecuteParam& operator=(const ExecuteParam&) = delete;

    // Releases the three maps (running the deleters no one else holds).
    virtual ~ExecuteParam();

    // Stores an in-place record (dst, len) under key in m_mapInputs and
    // returns dst. No lock.
    virtual void* readInputBuffer(std::string& key, int& len, void* dst);
    // Base: returns an empty pointer and leaves eos untouched.
    virtual ExecuteBuffer::Ptr readInputBuffer(std::string& key, bool& eos);
    // Under m_mtxBuffers: an in-place record (data, len) replaces key in
    // m_mapOutputs. The bytes are not copied.
    virtual void writeOutputBuffer(std::string& key, void* data, int len);
    // Frame-addressed write: the output joins the pending outputs of
    // (frame, index), finished later by onFinish(frame, index).
    virtual void writeOutputBuffer(std::string& key, void* data, int len, int frame, int index);
    // Under m_mtxBuffers: buf replaces key in m_mapOutputs.
    virtual void writeOutputBuffer(std::string& key, ExecuteBuffer::Ptr buf);
    // Frame-addressed form of the above.
    virtual void writeOutputBuffer(std::string& key, ExecuteBuffer::Ptr buf, int frame, int index);
    // Owned copy of text up to its first NUL, NUL-terminated; m_len excludes
    // the NUL; a plain byte buffer.
    virtual ExecuteBuffer::Ptr createExecuteBufFromString(std::string text);
    // Takes ownership of data (from new[], or null) without copying; a plain
    // byte buffer.
    virtual ExecuteBuffer::Ptr createExecuteBufFromBuffer(void* data, int len);
    // Base: does nothing. A stage sends what m_mapOutputs holds.
    virtual void onFinish();
    // Under m_mtxBuffers: m_mapOutputs becomes the pending outputs of
    // (frame, index), m_iFinishFrame/m_iFinishIndex are set, onFinish() runs,
    // then the pending entry and m_mapOutputs are cleared.
    virtual void onFinish(int frame, int index);

    // Key of (frame, index) in m_mapPendingOutputs: index in the upper and
    // frame in the lower 32 bits.
    static int64_t pendingKey(int frame, int index) {
        return (static_cast<int64_t>(static_cast<uint32_t>(index)) << 32) |
               static_cast<int64_t>(static_cast<uint32_t>(frame));
    }

    int m_iFrame = 0;        // frame the current execution works on
    int m_iFinishFrame = 0;  // frame of the last onFinish(int, int)
    int m_iFinishIndex = 0;  // index of the last onFinish(int, int)
    std::recursive_mutex m_mtxBuffers;
    BufferMap m_mapInputs;
    BufferMap m_mapOutputs;  // outputs of the frame being produced
    std::map<int64_t, BufferMap> m_mapPendingOutputs;
};

class DecExecuteParam : public ExecuteParam {
public:
    // Base: does nothing.
    virtual void onPtsRecieved(long pts);
    // Base: returns -1.
    virtual long retrievePts();

    RetrieveFunc m_fnRetrieve;  // set by the routine
    ReleaseFunc m_fnRelease;    // set by the routine
    bool m_bOutputPts = false;
};

class DemuxExecuteParam : public ExecuteParam {
public:
    int m_iFrameCount = 0;  // frame number of the stage's next output
    bool m_bOutputPts = false;
    RetrieveFunc m_fnRetrieve;
    ReleaseFunc m_fnRelease;
};

class EncExecuteParam : public ExecuteParam {
public:
    RetrieveFunc m_fnRetrieve;
    ReleaseFunc m_fnRelease;
};

class VppExecuteParam : public ExecuteParam {
public:
    RetrieveFunc m_fnRetrieve;
    ReleaseFunc m_fnRelease;
};

class GenericExecuteParam : public ExecuteParam {
public:
    // Base: returns 0.
    virtual int processBuffer(int frame);
    // Base: does nothing.
    virtual void finishFrame(int frame);
};

}  // namespace sorv

#include "ExecuteParam-inl.h"
