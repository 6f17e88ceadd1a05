/*
 * Hands out 64-byte-aligned blocks wrapped as ExecuteBuffer records and recycles them: get reuses
 * a free block of the exact size or allocates one, and each record's deleter passes the block to
 * put, or frees it once the pool is gone; the free list is shared under m_mutex.
 */
#include "BufferPool.h"

#include <cstring>
#include <new>

namespace sorv {

uint8_t* BufferPool::allocate(size_t size) {
    return static_cast<uint8_t*>(::operator new[](size, std::align_val_t(kAlign)));
}

// Must pair with allocate, since a block from the aligned new[] is freed only by the aligned
// delete[].
void BufferPool::release(uint8_t* block) { ::operator delete[](block, std::align_val_t(kAlign)); }

std::shared_ptr<BufferPool> BufferPool::create(size_t maxFree) {
    // The constructor is private, so make_shared cannot reach it; a pool must live in a shared_ptr
    // for weak_from_this in get to work.
    return std::shared_ptr<BufferPool>(new BufferPool(maxFree));
}

BufferPool::~BufferPool() {
    for (Block& b : m_free) release(b.data);
}

ExecuteBuffer::Ptr BufferPool::get(int len, int padding) {
    const size_t bytes = len > 0 ? static_cast<size_t>(len) : 0;
    const size_t pad = padding > 0 ? static_cast<size_t>(padding) : 0;
    // Example: len 100 and padding 16 give 116 bytes, while a zero total becomes 1 so every record
    // has a real block.
    size_t size = bytes + pad > 0 ? bytes + pad : 1;
    uint8_t* block = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (size_t i = 0; i < m_free.size(); ++i) {
            if (m_free[i].size == size) {
                block = m_free[i].data;
                m_free.erase(m_free.begin() + static_cast<long>(i));
                break;
            }
        }
    }
    if (block == nullptr) block = allocate(size);
    if (pad > 0) std::memset(block + bytes, 0, pad);
    std::weak_ptr<BufferPool> pool = weak_from_this();
    ExecuteBuffer* rec = nullptr;
    try {
        rec = new ExecuteBuffer(block, len > 0 ? len : 0);
    } catch (...) {
        release(block);
        throw;
    }
    // The deleter owns the block from here on, also if the control block
    // cannot be made (shared_ptr then runs it).
    ExecuteBuffer::Ptr ptr(rec, [pool, block, size](ExecuteBuffer* b) {
        uint8_t* data = block;
        delete b;
        if (auto p = pool.lock()) p->put(data, size);
        else release(data);
    });
    ptr->setPlain();
    ptr->m_padding = static_cast<int>(pad);
    return ptr;
}

void BufferPool::put(uint8_t* block, size_t size) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_free.size() < m_maxFree) {
            m_free.push_back({block, size});
            return;
        }
    }
    release(block);
}

}  // namespace sorv
