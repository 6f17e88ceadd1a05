/*
 * A decode sample's parameter object that feeds a pipeline through readInputBuffer, using queues
 * other threads fill. receiveFrameNo queues frame numbers and receivePacket queues packets.
 * Readers block on a condition variable until an item of the kind they asked for is queued.
 * onFinish hands the "dec_output_" surfaces to each registered callback, then retrieves each one,
 * optionally dumps it and releases it. The static retrieveData and releaseData take this object as
 * their param and forward to its stored functions.
 */
#include "TestExecuteParam.h"

#include <cstdio>
#include <cstring>

namespace decode_sample {

// Counts DecodeFrameCallback calls across the process; each new value is queued as the next frame
// number.
int g_frameNo = 0;

TestExecuteParam::TestExecuteParam(sorv::DeviceType device, std::string url, bool dump,
                                   std::vector<DecodeFrameCallbackFn> callbacks, std::vector<void*> userData,
                                   std::vector<sorv::DecOutput> outputs, std::deque<int> frameNumbers)
    : m_eDevice(device),
      m_strUrl(std::move(url)),
      m_bDump(dump),
      m_vCallbacks(std::move(callbacks)),
      m_vUserData(std::move(userData)),
      m_vOutputs(std::move(outputs)),
      m_pFrameNumbers(std::move(frameNumbers)) {
    // Keyed by the byte size of a 4-byte-per-pixel picture, so 1920x1080 maps to 8294400. Outputs
    // of equal size overwrite each other.
    for (const auto& o : m_vOutputs) m_mOutputSize[static_cast<int64_t>(o.m_iWidth) * o.m_iHeight * 4] = o;
    if (m_eDevice == sorv::DEVICE_GPU_ZEB) m_vScratch.resize(0x100000);
}

TestExecuteParam::~TestExecuteParam() {
    // Packets still queued at destruction were never read; their owners release them here.
    for (Packet& p : m_vPackets) {
        if (p.packet != nullptr && p.release != nullptr) p.release(p.packet, p.user);
    }
}

void TestExecuteParam::receiveFrameNo(const int* numbers, int count) {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (int i = 0; i < count; ++i) m_pFrameNumbers.push_back(numbers[i]);
    // Wakes one reader blocked on a frame number in readInputBuffer.
    m_frameAdded.notify_one();
}

void TestExecuteParam::receivePacket(void** packets, RetrieveData retrieve, ReleaseData release, void* user,
                                     int count) {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (int i = 0; i < count; ++i) m_vPackets.push_back(Packet{user, release, retrieve, packets[i]});
    m_packetAdded.notify_one();
}

void* TestExecuteParam::readInputBuffer(std::string& key, int& len, void* dst) {
    std::unique_lock<std::mutex> lock(m_mutex);
    // Keys are matched by substring. A key that names neither frame numbers nor packets returns
    // null at once.
    if (key.find("frame_number") != std::string::npos) {
        m_frameAdded.wait(lock, [this] { return !m_pFrameNumbers.empty(); });
        m_iFrame = m_pFrameNumbers.front();
        m_pFrameNumbers.pop_front();
        return nullptr;
    }
    if (key.find("packet") == std::string::npos) return nullptr;
    m_packetAdded.wait(lock, [this] { return !m_vPackets.empty(); });
    // The front packet is only peeked, and is popped only after a successful copy.
    const Packet p = m_vPackets.front();
    if (p.packet == nullptr || p.retrieve == nullptr) return nullptr;
    int size = 0;
    void* data = p.retrieve(p.packet, size, p.user);
    if (size < 0 || (data == nullptr && size > 0)) return nullptr;
    // On a size-only query or a too-small buffer, the packet stays queued and len carries its
    // size. For example, a 5000-byte packet with len 4096 returns null with len 5000.
    if (size > len || (dst == nullptr && size > 0)) {
        len = size;  // the caller asks again with room for it
        return nullptr;
    }
    if (size > 0) std::memcpy(dst, data, static_cast<size_t>(size));
    len = size;
    m_vPackets.pop_front();
    // The release runs after the lock is dropped, so a release that queues through this object
    // does not block on m_mutex.
    lock.unlock();
    if (p.release != nullptr) p.release(p.packet, p.user);
    return dst;
}

void TestExecuteParam::onFinish() {
    auto skipped = m_mapOutputs.find("skipped");
    // The first 4 bytes of the "skipped" output hold an int32 count. A shorter buffer leaves
    // m_iSkipped unchanged.
    if (skipped != m_mapOutputs.end() && skipped->second && skipped->second->m_len >= 4) {
        int32_t n = 0;
        std::memcpy(&n, skipped->second->m_buf, 4);
        m_iSkipped = n;
    }
    std::vector<void*> surfaces;
    for (auto& e : m_mapOutputs) {
        // rfind at position 0 tests for the "dec_output_" prefix.
        if (e.first.rfind("dec_output_", 0) == 0 && e.second) surfaces.push_back(e.second.get());
    }
    for (size_t i = 0; i < m_vCallbacks.size(); ++i) {
        m_vCallbacks[i](m_iFinishFrame, surfaces.data(), static_cast<int>(surfaces.size()), retrieveData, releaseData,
                        this, i < m_vUserData.size() ? m_vUserData[i] : nullptr);
    }
    for (void* surface : surfaces) {
        int rowLength = 0;
        void* data = retrieveData(surface, rowLength, this);
        if (!data) {
            std::printf("---------retrieveData return nullptr--------\n");
        } else if (m_bDump) {
            dump(static_cast<const unsigned char*>(data), rowLength);
        }
        releaseData(surface, this);
    }
}

void* TestExecuteParam::retrieveData(void* surface, int& len, void* param) {
    auto* p = static_cast<TestExecuteParam*>(param);
    if (p == nullptr || !p->m_fnRetrieve) return nullptr;
    return p->m_fnRetrieve(surface, len);
}

void TestExecuteParam::releaseData(void* surface, void* param) {
    auto* p = static_cast<TestExecuteParam*>(param);
    if (p != nullptr && p->m_fnRelease) p->m_fnRelease(surface);
}

void TestExecuteParam::dump(const unsigned char* data, int rowLength) {
    // The map is ordered by byte size. The smallest output whose width times 4 equals rowLength is
    // written, and no match writes nothing. For example, rowLength 7680 matches width 1920.
    for (const auto& entry : m_mOutputSize) {
        const sorv::DecOutput& o = entry.second;
        if (static_cast<int64_t>(o.m_iWidth) * 4 != rowLength) continue;
        char name[64];
        std::snprintf(name, sizeof(name), "dump_%lld_%dx%d", static_cast<long long>(entry.first), o.m_iWidth,
                      o.m_iHeight);
        // Append mode: each finished frame adds its rows to the same file.
        FILE* f = std::fopen(name, "ab+");
        if (!f) {
            std::fprintf(stderr, "Fail to open %s!\n", name);
            return;
        }
        for (int row = 0; row < o.m_iHeight; ++row) {
            std::fwrite(data + static_cast<size_t>(row) * rowLength, 1, static_cast<size_t>(rowLength), f);
        }
        std::fflush(f);
        std::fclose(f);
        return;
    }
}

void DecodeFrameCallback(int frameNo, void** surfaces, int count, RetrieveData retrieve, ReleaseData release,
                         void* param, void* user) {
    if (!param) return;
    // The frameNo and surfaces passed in are ignored. The queued numbers are 1, 2, 3 and so on,
    // counted over every call.
    ++g_frameNo;
    static_cast<TestExecuteParam*>(param)->receiveFrameNo(&g_frameNo, 1);
}

}  // namespace decode_sample
