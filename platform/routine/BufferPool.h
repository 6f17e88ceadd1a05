// Owned byte buffers for pictures and tensors that leave a routine. The last
// holder of a buffer gives its memory back to the pool it came from, or frees
// it when the pool is gone, so buffers may outlive the routine that made them
// and travel to any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "ExecuteBuffer.h"

namespace sorv {

class BufferPool : public std::enable_shared_from_this<BufferPool> {
public:
    // A pool that keeps at most `maxFree` returned blocks for reuse.
    static std::shared_ptr<BufferPool> create(size_t maxFree = 8);
    ~BufferPool();

    // Alignment of every buffer's first byte (what SIMD code and FFmpeg's
    // decoders ask of picture planes).
    static constexpr size_t kAlign = 64;

    // A record over `len` bytes (contents undefined, the first byte aligned
    // to kAlign) with sizes {len, 1, 1}, strides {1, 1, 1}, format UNKNOWN
    // and no handle; `padding` cleared bytes follow them, told in
    // m_padding. Thread-safe.
    ExecuteBuffer::Ptr get(int len, int padding = 0);

private:
    explicit BufferPool(size_t maxFree) : m_maxFree(maxFree) {}
    void put(uint8_t* block, size_t size);
    static uint8_t* allocate(size_t size);
    static void release(uint8_t* block);

    struct Block {
        uint8_t* data;
        size_t size;
    };
    std::mutex m_mutex;
    std::vector<Block> m_free;
    size_t m_maxFree;
};

}  // namespace sorv
