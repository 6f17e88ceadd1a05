// The decode sample's execute parameter: the decode routine reads frame
// numbers and packets from it and finishes every decoded frame into it; it
// hands the frame's pictures to the frame callbacks and can dump them.
//
// Threading: the routine's thread reads and finishes; any thread may queue
// frame numbers and packets. One mutex guards both queues, each with its
// own condition variable; a read blocks until its queue has an entry.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "ExecuteParam.h"
#include "type.h"

namespace decode_sample {

// How a caller or callback reaches the bytes behind a surface or packet:
// retrieve gives its data and sets `len` (a picture's row length, a
// packet's size); release gives it back. `param` is the execute parameter
// (surfaces) or the packet's user pointer (packets).
using RetrieveData = void* (*)(void* surface, int& len, void* param);
using ReleaseData = void (*)(void* surface, void* param);
// Called once per decoded frame with its pictures.
using DecodeFrameCallbackFn = void (*)(int frameNo, void** surfaces, int count, RetrieveData retrieve,
                                       ReleaseData release, void* param, void* user);

class TestExecuteParam : public sorv::DecExecuteParam {
public:
    TestExecuteParam(sorv::DeviceType device, std::string url, bool dump, std::vector<DecodeFrameCallbackFn> callbacks,
                     std::vector<void*> userData, std::vector<sorv::DecOutput> outputs,
                     std::deque<int> frameNumbers = {});
    // Packets still queued are released through their own release function.
    ~TestExecuteParam() override;

    // Queues frame numbers for the "frame_number" reads; wakes one reader.
    virtual void receiveFrameNo(const int* numbers, int count);
    // Queues `count` packets, each with the retrieve and release functions
    // and user pointer given; wakes one reader.
    virtual void receivePacket(void** packets, RetrieveData retrieve, ReleaseData release, void* user, int count);

    // "frame_number" (anywhere in `key`): waits for a queued number and
    // makes it the current frame (m_iFrame); null. Otherwise "packet":
    // waits for a queued packet; when its size exceeds `len` (or `dst` is
    // null), `len` becomes the size and null is returned with the packet
    // left first in the queue; else its bytes are copied into `dst`, `len`
    // becomes the size, the packet is released and removed, and `dst` is
    // returned. A null packet answers null and stays queued. Other keys:
    // null.
    void* readInputBuffer(std::string& key, int& len, void* dst) override;
    // Runs inside the base's onFinish(frame, index) with m_mapOutputs
    // holding the frame's outputs: calls every frame callback with the
    // frame's pictures, then dumps (when asked) and releases each picture.
    // The end of the stream records how many packets and pictures the
    // routine skipped.
    void onFinish() override;
    using sorv::DecExecuteParam::onFinish;

    // The picture's data and row length through the parameter's retrieve
    // function; null without a parameter or function.
    static void* retrieveData(void* surface, int& len, void* param);
    // Gives the picture back through the parameter's release function.
    static void releaseData(void* surface, void* param);

    // Packets and pictures the routine skipped (damaged input), known once
    // the stream has ended.
    int skipped() const { return m_iSkipped; }

private:
    struct Packet {
        void* user;
        ReleaseData release;
        RetrieveData retrieve;
        void* packet;
    };

    void dump(const unsigned char* data, int rowLength);

    sorv::DeviceType m_eDevice;
    std::string m_strUrl;
    bool m_bDump;
    std::vector<DecodeFrameCallbackFn> m_vCallbacks;
    std::vector<void*> m_vUserData;
    std::map<int64_t, sorv::DecOutput> m_mOutputSize;  // by w x h x 4; the later entry wins
    std::vector<sorv::DecOutput> m_vOutputs;
    std::deque<int> m_pFrameNumbers;
    std::deque<Packet> m_vPackets;
    std::mutex m_mutex;
    std::condition_variable m_frameAdded;
    std::condition_variable m_packetAdded;
    std::vector<unsigned char> m_vScratch;  // staging memory of the ZEB device only
    int m_iSkipped = 0;
};

// The sample's frame callback: queues the next frame number (g_frameNo + 1)
// on `param`.
void DecodeFrameCallback(int frameNo, void** surfaces, int count, RetrieveData retrieve, ReleaseData release,
                         void* param, void* user);

// Number of the frame to be decoded next.
extern int g_frameNo;

}  // namespace decode_sample
