// The record in which every buffer travels through a pipeline, the buffer
// map that stages exchange, and the output callback of connectors.
//
// A record never owns its bytes by itself: what dies with the last shared
// pointer is decided by the deleter attached when the pointer was made. The
// make* helpers below are the one place where those deleters are built; the
// stages, the routine library and the Python bridge all use them.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "type.h"

namespace sorv {

// What a picture's bytes do not say by themselves: how its samples stand
// for colours, and how it is to be shown. The codes are those of ITU-T
// H.273 (the values of FFmpeg's AVCOL_* enumerations). They travel with
// the picture from the decoder through every conversion to the encoder,
// which writes them into its output.
//
// For a YUV picture `matrix` and `range` say how to read its samples
// (unspecified matrix: BT.601; unspecified range: limited). An RGB picture's
// samples are always full-range RGB; its `matrix` and `range` name the YUV
// form it came from (or is to be encoded in), so that a picture decoded to
// RGB and encoded again keeps its source's matrix and range.
struct PictureTags {
    int matrix = 2;     // matrix coefficients: 1 BT.709, 2 unspecified, 5 and 6 BT.601, 9 BT.2020
    int range = 0;      // 0 unspecified, 1 limited (16-235), 2 full
    int primaries = 2;  // colour primaries, 2 unspecified
    int transfer = 2;   // transfer characteristics, 2 unspecified
    // Display matrix of the picture (3x3, 16.16 and 2.30 fixed point, as an
    // MP4 track header holds it: a rotation or flip to apply when showing
    // it); all zero when the source has none.
    int32_t display[9] = {0, 0, 0, 0, 0, 0, 0, 0, 0};

    bool hasDisplay() const {
        for (int32_t v : display)
            if (v != 0) return true;
        return false;
    }
};

// Readable bytes after a picture that let FFmpeg's vector code read it
// where it lies (its input padding): whoever allocates a picture with them
// says so in m_padding, and the picture is then converted without a copy.
constexpr int kPicturePadding = 64;

struct ExecuteBuffer {
    using Ptr = std::shared_ptr<ExecuteBuffer>;

    void* m_buf;           // address of the bytes
    int m_len;             // length in bytes
    int m_arrSize[3];      // size of each of three dimensions
    int m_arrStride[3];    // stride of each dimension in bytes
    int m_format;          // a VideoFormat value
    void* m_handle;        // device handle (e.g. a video surface), or null
    PictureTags m_tags;    // a picture's colour and display tags (unspecified for other buffers)
    // Bytes after the first m_len that belong to the same allocation and may
    // be read, never written: FFmpeg's input padding, which lets its vector
    // code read a picture where it lies. Set only by whoever allocated them
    // (the decoder's own pictures, the agent's request images); 0 for every
    // other buffer.
    int m_padding;

    // Sizes and strides 0, format UNKNOWN, handle null, tags unspecified, no
    // padding. Owns nothing.
    ExecuteBuffer(void* data, int len)
        : m_buf(data), m_len(len), m_arrSize{0, 0, 0}, m_arrStride{0, 0, 0}, m_format(UNKNOWN),
          m_handle(nullptr), m_padding(0) {}

    // Sizes {m_len, 1, 1} and strides {1, 1, 1}: a plain byte buffer.
    void setPlain() {
        m_arrSize[0] = m_len;
        m_arrSize[1] = 1;
        m_arrSize[2] = 1;
        m_arrStride[0] = 1;
        m_arrStride[1] = 1;
        m_arrStride[2] = 1;
    }
};

// How a compact w x h picture is described (format, sizes, strides):
//
//   format           bytes (pixel order)     m_arrSize       m_arrStride
//   RGB4 / BGR4      B,G,R,X / R,G,B,X       {w, h, 4}       {4, 4w, 1}
//   RGBP / BGRP      planes R,G,B / B,G,R    {w, h, 3}       {1, w, w*h}
//   YUV420P          planes Y, U, V          {w, 3h/2, 1}    {1, w, 1}
//   NV12             plane Y, plane UV       {w, 3h/2, 1}    {1, w, 1}
//
// X is a fourth byte that carries no colour (the routines write 255, images
// read with OpenCV carry 0). The chroma planes of a YUV picture may lie apart from its luma plane
// (strides {1, w, c}, c above w*h): see YuvPlanes.h. UNKNOWN describes a
// YUV420P picture.
inline void describePicture(ExecuteBuffer& buf, int format, int width, int height) {
    buf.m_format = format == UNKNOWN ? YUV420P : format;
    switch (buf.m_format) {
        case RGB4:
        case BGR4:
            buf.m_arrSize[0] = width; buf.m_arrSize[1] = height; buf.m_arrSize[2] = 4;
            buf.m_arrStride[0] = 4; buf.m_arrStride[1] = width * 4; buf.m_arrStride[2] = 1;
            break;
        case RGBP:
        case BGRP:
            buf.m_arrSize[0] = width; buf.m_arrSize[1] = height; buf.m_arrSize[2] = 3;
            buf.m_arrStride[0] = 1; buf.m_arrStride[1] = width; buf.m_arrStride[2] = width * height;
            break;
        default:
            buf.m_arrSize[0] = width; buf.m_arrSize[1] = height * 3 / 2; buf.m_arrSize[2] = 1;
            buf.m_arrStride[0] = 1; buf.m_arrStride[1] = width; buf.m_arrStride[2] = 1;
            break;
    }
}

// Buffer name -> shared record, ordered byte-wise by name. Maps are copied
// freely; the records are shared, never copied.
using BufferMap = std::map<std::string, ExecuteBuffer::Ptr>;

// Called with the producing stage's tag, the frame number and the frame's
// buffer map.
using OutputCallback = std::function<void(int, int, BufferMap)>;

// Gives a routine handle back to its routine (ExecuteParam::m_fnRelease).
using ReleaseFunc = std::function<void(void*)>;

// In place: the deleter frees the record only; the bytes stay the writer's
// and must outlive every holder. Use only for buffers that do not leave the
// writer's call (a routine's reusable memory must never travel this way).
inline ExecuteBuffer::Ptr makeInPlaceBuffer(void* data, int len) {
    return ExecuteBuffer::Ptr(new ExecuteBuffer(data, len));
}

// Owned array: `data` must come from new[] (or be null); the last holder
// frees it with delete[], then the record. Sizes and strides describe a
// plain byte buffer. Never leaks `data`, also when an allocation throws.
inline ExecuteBuffer::Ptr makeOwnedArrayBuffer(uint8_t* data, int len) {
    std::unique_ptr<uint8_t[]> guard(data);
    ExecuteBuffer* rec = new ExecuteBuffer(data, len);
    guard.release();
    // If the control block cannot be made, shared_ptr runs the deleter.
    ExecuteBuffer::Ptr ptr(rec, [](ExecuteBuffer* b) {
        delete[] static_cast<uint8_t*>(b->m_buf);
        delete b;
    });
    ptr->setPlain();
    return ptr;
}

// Owned copy of `len` bytes at `data` (len <= 0 gives a record over an empty
// one-byte array). For buffers handed to other threads while the source
// memory is reused by its writer.
inline ExecuteBuffer::Ptr makeOwnedCopy(const void* data, int len) {
    int n = len > 0 ? len : 0;
    uint8_t* bytes = new uint8_t[n > 0 ? n : 1];
    if (n > 0 && data != nullptr) std::memcpy(bytes, data, static_cast<size_t>(n));
    return makeOwnedArrayBuffer(bytes, n);
}

// Release: the last holder calls `release` (a copy taken here) with `handle`,
// then frees the record. An empty `release` frees only the record. The
// deleter does not depend on the object that made it, so it may run after
// that object is gone, on whichever thread drops the last holder.
inline ExecuteBuffer::Ptr makeReleaseBuffer(void* data, int len, ReleaseFunc release, void* handle) {
    return ExecuteBuffer::Ptr(new ExecuteBuffer(data, len), [release, handle](ExecuteBuffer* b) {
        if (release) release(handle);
        delete b;
    });
}

// Length of the tag prefixes at the start of `name`: every leading
// "<digits>-" (a tag may be negative: "-1-"), possibly several. 0 for
// "eos", 2 for "2-eos", 4 for "2-1-eos" and "-1-eos".
inline size_t tagPrefixLength(const std::string& name) {
    size_t pos = 0;
    for (;;) {
        size_t p = pos;
        if (p < name.size() && name[p] == '-') ++p;
        const size_t digits = p;
        while (p < name.size() && name[p] >= '0' && name[p] <= '9') ++p;
        if (p == digits || p >= name.size() || name[p] != '-') return pos;
        pos = p + 1;
    }
}

// True when `name` is the end-of-stream key: with every leading tag prefix
// removed it is exactly "eos". "eos", "2-eos", "2-1-eos" are; "videos",
// "eos2", "2-eos-1" are not.
inline bool isEosKey(const std::string& name) {
    return name.compare(tagPrefixLength(name), std::string::npos, "eos") == 0;
}

// A frame that a stage failed on travels on as one buffer under "failed"
// (tag prefixes added on the way, like any name) holding the reason as text:
// the stages behind pass it on without working on it, so that its result
// says why it has none and the frames after it go on.
inline bool isFailedKey(const std::string& name) {
    return name.compare(tagPrefixLength(name), std::string::npos, "failed") == 0;
}

// The frame map that says a frame failed for `reason`.
inline BufferMap failedFrame(const std::string& reason) {
    return BufferMap{{"failed", makeOwnedCopy(reason.data(), static_cast<int>(reason.size()))}};
}

// Whether `frame` is a failed frame; its reason in `reason` when it is.
inline bool frameFailure(const BufferMap& frame, std::string& reason) {
    for (const auto& entry : frame) {
        if (!isFailedKey(entry.first)) continue;
        const ExecuteBuffer* b = entry.second.get();
        reason = b != nullptr && b->m_buf != nullptr && b->m_len > 0
                     ? std::string(static_cast<const char*>(b->m_buf), static_cast<size_t>(b->m_len))
                     : std::string("the frame failed");
        return true;
    }
    return false;
}

}  // namespace sorv
