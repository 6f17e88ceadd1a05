// Internal to the Python hook: conversions between pipeline buffers and
// NumPy arrays. Every function here must be called with the interpreter
// lock held.
#pragma once

#include <Python.h>

#include <cstdint>
#include <string>

#include "ExecuteBuffer.h"

namespace sorv {
namespace pyarrays {

// Imports NumPy's C interface; false (with a Python error pending) when
// NumPy cannot be imported.
bool importNumpy();

// Number of bytes that sizes and strides reach from the first byte:
// 0 when a size is 0, else sum((size - 1) * stride) + 1. -1 when a size is
// negative, a stride is negative under a size above 1, or the sum overflows.
int64_t byteExtent(const int sizes[3], const int strides[3]);

// Whether `o` is a NumPy array (or of a subclass).
bool isArray(PyObject* o);

// Bytes the memory of `array` (a NumPy array) reaches from its data pointer.
int64_t arrayBytes(PyObject* array);

// The dict entry of one buffer: (array, length, sizes, strides, format).
// The array is a read-only uint8 view that holds a reference to `buf`; it
// is None when the buffer's format has no array shape or its sizes and
// strides reach past m_len. A YUV picture whose chroma planes lie apart
// from its luma plane (YuvPlanes.h) is shown as its compact copy, with the
// copy's length and strides, so that it reads like any other. New
// reference; null on a Python error.
PyObject* entryOf(const std::string& name, const ExecuteBuffer::Ptr& buf);

// A buffer over the memory of `array` (not copied) that holds a reference
// to the array until its last holder drops it. Null when `length` or the
// reach of sizes and strides exceeds the bytes the array owns from its data
// pointer on. `alive` tells the release whether the interpreter run the
// reference belongs to still exists.
ExecuteBuffer::Ptr bufferOf(PyObject* array, int length, const int sizes[3], const int strides[3], int format,
                            bool (*alive)(unsigned), unsigned generation);

}  // namespace pyarrays
}  // namespace sorv
