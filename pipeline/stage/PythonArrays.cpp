#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#include "PythonArrays.h"

#include <numpy/arrayobject.h>

#include "YuvPlanes.h"
#include "sorv_log.h"

namespace sorv {
namespace pyarrays {

namespace {

const char kCapsuleName[] = "sorv.ExecuteBuffer";

void dropBufferRef(PyObject* capsule) {
    delete static_cast<ExecuteBuffer::Ptr*>(PyCapsule_GetPointer(capsule, kCapsuleName));
}

// Bytes the array's memory reaches from its data pointer on.
int64_t arrayReach(PyArrayObject* arr) {
    const int nd = PyArray_NDIM(arr);
    const npy_intp* dims = PyArray_DIMS(arr);
    const npy_intp* strides = PyArray_STRIDES(arr);
    int64_t reach = PyArray_ITEMSIZE(arr);
    for (int i = 0; i < nd; ++i) {
        if (dims[i] == 0) return 0;
        if (strides[i] > 0) reach += static_cast<int64_t>(dims[i] - 1) * strides[i];
    }
    return reach;
}

PyObject* intTriple(const int v[3]) { return Py_BuildValue("(iii)", v[0], v[1], v[2]); }

// Read-only view of `buf` shaped by its format, or None when it has no
// array shape or its sizes and strides do not fit its length.
PyObject* arrayOf(const std::string& name, const ExecuteBuffer::Ptr& buf) {
    const int* s = buf->m_arrSize;
    const int* t = buf->m_arrStride;
    npy_intp dims[3];
    npy_intp strides[3];
    int nd;
    if (s[2] == 1) {
        nd = 2;
        dims[0] = s[1], dims[1] = s[0];
        strides[0] = t[1], strides[1] = t[0];
    } else if (buf->m_format == RGB4 || buf->m_format == BGR4) {
        nd = 3;
        dims[0] = s[1], dims[1] = s[0], dims[2] = s[2];
        strides[0] = t[1], strides[1] = t[0], strides[2] = t[2];
    } else if (buf->m_format == RGBP) {
        nd = 3;
        dims[0] = s[2], dims[1] = s[1], dims[2] = s[0];
        strides[0] = t[2], strides[1] = t[1], strides[2] = t[0];
    } else {
        Py_RETURN_NONE;
    }
    const int64_t extent = byteExtent(s, t);
    if (extent < 0 || extent > buf->m_len || (extent > 0 && buf->m_buf == nullptr)) {
        SORV_LOG_WARNING("Buffer %s: its sizes and strides reach past its %d bytes, no array made\n", name.c_str(),
                         buf->m_len);
        Py_RETURN_NONE;
    }
    // An empty view of a null buffer still needs an address, or NumPy would
    // allocate memory of its own.
    static uint8_t emptyView;
    void* data = buf->m_buf != nullptr ? buf->m_buf : &emptyView;
    // Flags 0: the array does not own the memory and is not writeable.
    PyObject* arr = PyArray_New(&PyArray_Type, nd, dims, NPY_UINT8, strides, data, 0, 0, nullptr);
    if (arr == nullptr) return nullptr;
    PyObject* owner = PyCapsule_New(new ExecuteBuffer::Ptr(buf), kCapsuleName, dropBufferRef);
    if (owner == nullptr) {
        Py_DECREF(arr);
        return nullptr;
    }
    if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(arr), owner) < 0) {  // steals `owner`
        Py_DECREF(arr);
        return nullptr;
    }
    return arr;
}

}  // namespace

bool importNumpy() { return _import_array() >= 0; }

bool isArray(PyObject* o) { return PyArray_Check(o); }

int64_t arrayBytes(PyObject* array) { return arrayReach(reinterpret_cast<PyArrayObject*>(array)); }

int64_t byteExtent(const int sizes[3], const int strides[3]) {
    int64_t reach = 0;
    for (int i = 0; i < 3; ++i) {
        if (sizes[i] < 0) return -1;
        if (sizes[i] == 0) return 0;
    }
    for (int i = 0; i < 3; ++i) {
        if (sizes[i] == 1) continue;
        if (strides[i] < 0) return -1;
        int64_t step;
        if (__builtin_mul_overflow(static_cast<int64_t>(sizes[i] - 1), static_cast<int64_t>(strides[i]), &step) ||
            __builtin_add_overflow(reach, step, &reach))
            return -1;
    }
    return reach + 1;
}

// What a hook is shown of `buf`: the buffer itself, or for a YUV picture
// whose chroma planes lie apart from its luma plane (a decoder's own
// picture) a compact copy, which reads like any other YUV picture.
ExecuteBuffer::Ptr shownBuffer(const ExecuteBuffer::Ptr& buf) {
    YuvPlanes yuv;
    if (!yuvPlanes(*buf, yuv) || !yuv.chromaApart) return buf;
    ExecuteBuffer::Ptr copy = makeOwnedArrayBuffer(new uint8_t[static_cast<size_t>(yuv.compactBytes)],
                                                   static_cast<int>(yuv.compactBytes));
    copyYuvCompact(yuv, static_cast<uint8_t*>(copy->m_buf));
    copy->m_arrSize[0] = yuv.width;
    copy->m_arrSize[1] = yuv.height * 3 / 2;
    copy->m_arrSize[2] = 1;
    copy->m_arrStride[0] = 1;
    copy->m_arrStride[1] = yuv.width;
    copy->m_arrStride[2] = 1;
    copy->m_format = buf->m_format;
    copy->m_tags = buf->m_tags;
    return copy;
}

PyObject* entryOf(const std::string& name, const ExecuteBuffer::Ptr& original) {
    const ExecuteBuffer::Ptr buf = shownBuffer(original);
    PyObject* arr = arrayOf(name, buf);
    if (arr == nullptr) return nullptr;
    PyObject* sizes = intTriple(buf->m_arrSize);
    PyObject* strides = intTriple(buf->m_arrStride);
    PyObject* entry = nullptr;
    if (sizes != nullptr && strides != nullptr)
        entry = Py_BuildValue("(OiOOi)", arr, buf->m_len, sizes, strides, buf->m_format);
    Py_DECREF(arr);
    Py_XDECREF(sizes);
    Py_XDECREF(strides);
    return entry;
}

ExecuteBuffer::Ptr bufferOf(PyObject* array, int length, const int sizes[3], const int strides[3], int format,
                            bool (*alive)(unsigned), unsigned generation) {
    auto* arr = reinterpret_cast<PyArrayObject*>(array);
    const int64_t reach = arrayReach(arr);
    const int64_t extent = byteExtent(sizes, strides);
    if (length < 0 || length > reach || extent < 0 || extent > reach) return nullptr;

    auto* rec = new ExecuteBuffer(PyArray_DATA(arr), length);
    for (int i = 0; i < 3; ++i) {
        rec->m_arrSize[i] = sizes[i];
        rec->m_arrStride[i] = strides[i];
    }
    rec->m_format = format;
    rec->m_handle = nullptr;
    Py_INCREF(array);
    // The record borrows the array's memory; the array lives as long as it.
    auto release = [array, alive, generation](ExecuteBuffer* r) {
        if (alive(generation)) {
            PyGILState_STATE gil = PyGILState_Ensure();
            Py_DECREF(array);
            PyGILState_Release(gil);
        }
        delete r;
    };
    // Should the control block not be made, shared_ptr runs `release` itself.
    return ExecuteBuffer::Ptr(rec, release);
}

}  // namespace pyarrays
}  // namespace sorv
