// Picture descriptions read from buffers (bounds against m_len) and the
// buffer pool whose buffers outlive it on other threads.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "BufferPool.h"
#include "Picture.h"
#include "YuvPlanes.h"

using namespace sorv;

TEST(Picture, ViewsOnlyPicturesThatLieWithinTheirBuffer) {
    struct Case {
        const char* what;
        int format, w, h;
        int len;       // m_len; -1: exactly the compact size
        int pitch;     // 0: compact
        bool ok;
    } cases[] = {
        {"compact RGB4", RGB4, 16, 8, -1, 0, true},
        {"RGB4 one byte short", RGB4, 16, 8, 16 * 8 * 4 - 1, 0, false},
        {"RGB4 padded rows", RGB4, 16, 8, 80 * 7 + 64, 80, true},
        {"RGB4 pitch below a row", RGB4, 16, 8, 4096, 60, false},
        {"compact RGBP", RGBP, 16, 8, -1, 0, true},
        {"RGBP one byte short", RGBP, 16, 8, 16 * 8 * 3 - 1, 0, false},
        {"compact YUV420P", YUV420P, 16, 8, -1, 0, true},
        {"YUV420P short", YUV420P, 16, 8, 16 * 8, 0, false},
        {"NV12", NV12, 16, 8, -1, 0, true},
        {"odd YUV size", YUV420P, 15, 8, 4096, 0, false},
        {"unknown format", 42, 16, 8, 4096, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> bytes(8192);
        ExecuteBuffer buf(bytes.data(), 0);
        describePicture(buf, c.format == 42 ? RGB4 : c.format, c.w, c.h);
        if (c.format == 42) buf.m_format = 42;
        long compact = pictureBytes(c.format, c.w, c.h);
        buf.m_len = c.len >= 0 ? c.len : static_cast<int>(compact);
        if (c.pitch > 0) buf.m_arrStride[1] = c.pitch;
        PictureView view;
        EXPECT_EQ(viewPicture(buf, view), c.ok);
        if (c.ok) {
            EXPECT_EQ(view.width, c.w);
            EXPECT_EQ(view.height, c.h);
        }
    }
    ExecuteBuffer null(nullptr, 100);
    describePicture(null, RGB4, 5, 5);
    PictureView view;
    EXPECT_FALSE(viewPicture(null, view));
}

// YUV pictures whose chroma planes lie apart from the luma plane (a
// decoder's own picture, rows below the picture in between): where the
// planes are read, and the bounds against m_len.
TEST(Picture, YuvChromaPlanesMayLieApartFromTheLumaPlane) {
    struct Case {
        const char* what;
        int format;
        int pitch, chroma;  // m_arrStride[1], m_arrStride[2]
        int len;
        bool ok, apart;
        int u, v;  // plane offsets from m_buf (v: -1 for NV12)
    } cases[] = {
        {"compact YUV420P", YUV420P, 16, 1, 16 * 8 * 3 / 2, true, false, 128, 160},
        {"padded rows", YUV420P, 32, 1, 32 * 8 * 3 / 2, true, false, 256, 320},
        {"chroma apart", YUV420P, 16, 16 * 10, 160 + 40 + 32, true, true, 160, 200},
        {"chroma apart, V one byte short", YUV420P, 16, 16 * 10, 160 + 40 + 31, false, true, 0, 0},
        {"NV12 chroma apart", NV12, 16, 16 * 10, 160 + 64, true, true, 160, -1},
        {"NV12 one byte short", NV12, 16, 16 * 10, 160 + 63, false, true, 0, 0},
        {"offset inside the luma plane: compact", YUV420P, 16, 100, 16 * 8 * 3 / 2, true, false, 128, 160},
    };
    std::vector<uint8_t> bytes(4096);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ExecuteBuffer buf(bytes.data(), c.len);
        describePicture(buf, c.format, 16, 8);
        buf.m_arrStride[1] = c.pitch;
        buf.m_arrStride[2] = c.chroma;
        YuvPlanes yuv;
        ASSERT_EQ(yuvPlanes(buf, yuv), c.ok);
        PictureView view;
        EXPECT_EQ(viewPicture(buf, view), c.ok);
        if (!c.ok) continue;
        EXPECT_EQ(yuv.chromaApart, c.apart);
        EXPECT_EQ(yuv.compactBytes, 16 * 8 * 3 / 2);
        EXPECT_EQ(view.planes[1], bytes.data() + c.u);
        if (c.v >= 0) EXPECT_EQ(view.planes[2], bytes.data() + c.v);
        EXPECT_EQ(view.pitches[1], c.format == NV12 ? c.pitch : c.pitch / 2);
    }
}

TEST(BufferPool, BuffersOutliveThePoolAndReturnFromAnyThread) {
    std::vector<ExecuteBuffer::Ptr> out;
    {
        auto pool = BufferPool::create(2);
        for (int i = 0; i < 4; ++i) {
            out.push_back(pool->get(1000));
            EXPECT_EQ(out.back()->m_len, 1000);
            EXPECT_EQ(reinterpret_cast<uintptr_t>(out.back()->m_buf) % BufferPool::kAlign, 0u);
            EXPECT_EQ(out.back()->m_arrSize[0], 1000);
        }
        // Returned blocks are reused.
        void* first = out[0]->m_buf;
        out[0].reset();
        ExecuteBuffer::Ptr again = pool->get(1000);
        EXPECT_EQ(again->m_buf, first);
        out[0] = again;
        // Two buffers go back from other threads while the pool lives.
        std::thread a([b = std::move(out[1])]() mutable { b.reset(); });
        std::thread c([b = std::move(out[2])]() mutable { b.reset(); });
        a.join();
        c.join();
    }
    // The pool is gone; the remaining buffers are still usable and free
    // their memory themselves.
    for (auto& b : out) {
        if (b) std::memset(b->m_buf, 7, static_cast<size_t>(b->m_len));
    }
    std::thread t([&out] { out.clear(); });
    t.join();
}
