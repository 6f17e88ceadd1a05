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

    // A record over `len` bytes (contents undefined) with sizes {len, 1, 1},
    // strides {1, 1, 1}, format UNKNOWN and no handle. Thread-safe.
    ExecuteBuffer::Ptr get(int len);

private:
    explicit BufferPool(size_t maxFree) : m_maxFree(maxFree) {}
    void put(uint8_t* block, size_t size);

    struct Block {
        uint8_t* data;
        size_t size;
    };
    std::mutex m_mutex;
    std::vector<Block> m_free;
    size_t m_maxFree;
};

}  // namespace sorv
