// Helpers shared by the stage tests: byte buffers with recognisable
// contents, a recorder of what a stage sends, and a fake routine handle
// table whose retrieve/release calls can be counted.
#pragma once

#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "Connector.h"
#include "ExecuteBuffer.h"

namespace stage_test {

// An owned buffer of `len` bytes, byte i = (seed + i) & 0xff.
inline sorv::ExecuteBuffer::Ptr pattern(int len, int seed = 0) {
    std::vector<uint8_t> bytes(static_cast<size_t>(len));
    for (int i = 0; i < len; ++i) bytes[static_cast<size_t>(i)] = static_cast<uint8_t>(seed + i);
    return sorv::makeOwnedCopy(bytes.data(), len);
}

// A w x h YUV420P picture laid out as a decoder's own (YuvPlanes.h): pitch
// w, `extraRows` luma rows below the picture, then U and V a quarter of the
// luma region apart; every byte of the picture is (i * 11 + 3) & 0xff for
// its index i in the compact picture, which `compact` receives.
inline sorv::ExecuteBuffer::Ptr yuvWithChromaApart(int w, int h, int extraRows, std::vector<uint8_t>& compact) {
    const int luma = w * (h + extraRows);
    const int len = luma + luma / 4 + (w / 2) * (h / 2);
    std::vector<uint8_t> bytes(static_cast<size_t>(len), 0xee);
    compact.clear();
    auto put = [&](int at, int n) {
        for (int i = 0; i < n; ++i) {
            const uint8_t v = static_cast<uint8_t>((compact.size() * 11 + 3) & 0xff);
            bytes[static_cast<size_t>(at + i)] = v;
            compact.push_back(v);
        }
    };
    put(0, w * h);
    put(luma, (w / 2) * (h / 2));
    put(luma + luma / 4, (w / 2) * (h / 2));
    sorv::ExecuteBuffer::Ptr buf = sorv::makeOwnedCopy(bytes.data(), len);
    buf->m_arrSize[0] = w;
    buf->m_arrSize[1] = h * 3 / 2;
    buf->m_arrSize[2] = 1;
    buf->m_arrStride[0] = 1;
    buf->m_arrStride[1] = w;
    buf->m_arrStride[2] = luma;
    buf->m_format = sorv::YUV420P;
    return buf;
}

// An owned 8-byte buffer holding `value`.
inline sorv::ExecuteBuffer::Ptr int64Buffer(int64_t value) { return sorv::makeOwnedCopy(&value, sizeof(value)); }

// An empty record that sets `died` when its last holder lets go.
inline sorv::ExecuteBuffer::Ptr watched(bool& died) {
    return sorv::ExecuteBuffer::Ptr(new sorv::ExecuteBuffer(nullptr, 0), [&died](sorv::ExecuteBuffer* b) {
        died = true;
        delete b;
    });
}

inline int64_t readInt64(const sorv::ExecuteBuffer::Ptr& buf) {
    int64_t v = 0;
    std::memcpy(&v, buf->m_buf, sizeof(v));
    return v;
}

inline std::string text(const sorv::ExecuteBuffer::Ptr& buf) {
    return std::string(static_cast<const char*>(buf->m_buf), static_cast<size_t>(buf->m_len));
}

// Records every frame a connector sends, through its output callback.
struct Recorder {
    struct Sent {
        int tag;
        int frame;
        sorv::BufferMap buffers;
    };
    explicit Recorder(sorv::Connector& c) {
        c.registerOutputCB([this](int tag, int frame, sorv::BufferMap map) {
            std::lock_guard<std::mutex> lock(mutex);
            sent.push_back({tag, frame, std::move(map)});
        });
    }
    std::vector<Sent> frames() {
        std::lock_guard<std::mutex> lock(mutex);
        return sent;
    }
    std::mutex mutex;
    std::vector<Sent> sent;
};

// Routine handles: each handle is the address of an entry of `packets`;
// retrieve gives its bytes, release counts the call.
struct Handles {
    std::deque<std::vector<uint8_t>> packets;  // stable addresses
    std::map<void*, int> released;
    std::map<void*, int> retrieved;

    void* add(int len, int seed) {
        packets.emplace_back(static_cast<size_t>(len));
        for (int i = 0; i < len; ++i) packets.back()[static_cast<size_t>(i)] = static_cast<uint8_t>(seed + i);
        return &packets.back();
    }
    sorv::RetrieveFunc retrieve() {
        return [this](void* h, int& len) -> void* {
            ++retrieved[h];
            auto* p = static_cast<std::vector<uint8_t>*>(h);
            len = static_cast<int>(p->size());
            return p->data();
        };
    }
    sorv::ReleaseFunc release() {
        return [this](void* h) { ++released[h]; };
    }
};

}  // namespace stage_test
