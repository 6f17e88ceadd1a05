/*
 * Builds the dict a hook receives for a frame and turns the hook's answer back into output
 * buffers. frameDict wraps each non-empty input buffer with pyarrays::entryOf under its name, then
 * adds "FrameNo". readAnswer accepts a dict or a 1-tuple holding one and walks a copy of its
 * items, and readEntry checks each entry's shape before it either wraps a returned array over the
 * declared layout or passes on an input buffer by name. Problems are gathered as text and only the
 * first is returned, while every usable entry still reaches `out`.
 */
#include "PythonResult.h"

#include <climits>

#include "PythonArrays.h"

namespace sorv {
namespace pyresult {

namespace {

const char kEntryForm[] = "(data, length, (3 sizes), (3 strides)[, format])";

// Only int objects pass; bool is a subclass of int, so True reads as 1. The overflow flag catches
// values past long long, and the range test catches ones such as 3000000000 that fit long long but
// not int; any pending error is cleared so callers see only false.
bool toInt(PyObject* o, int& v) {
    if (!PyLong_Check(o)) return false;
    int overflow = 0;
    long long x = PyLong_AsLongLongAndOverflow(o, &overflow);
    if (overflow != 0 || x < INT_MIN || x > INT_MAX || (x == -1 && PyErr_Occurred())) {
        PyErr_Clear();
        return false;
    }
    v = static_cast<int>(x);
    return true;
}

// A list such as [1, 2, 3] is refused; on failure `v` may be partly written.
bool toTriple(PyObject* o, int v[3]) {
    if (!PyTuple_Check(o) || PyTuple_GET_SIZE(o) != 3) return false;
    for (int i = 0; i < 3; ++i)
        if (!toInt(PyTuple_GET_ITEM(o, i), v[i])) return false;
    return true;
}

// Buffer names travel as str; bytes that are not UTF-8 survive the round
// trip through surrogate escapes.
PyObject* nameToPy(const std::string& name) {
    return PyUnicode_DecodeUTF8(name.data(), static_cast<Py_ssize_t>(name.size()), "surrogateescape");
}

// Reverses nameToPy: a name holding the byte 0xff comes back as that same byte. A str that cannot
// be encoded gives false with its error cleared.
bool nameFromPy(PyObject* s, std::string& name) {
    PyObject* bytes = PyUnicode_AsEncodedString(s, "utf-8", "surrogateescape");
    if (bytes == nullptr) {
        PyErr_Clear();
        return false;
    }
    name.assign(PyBytes_AS_STRING(bytes), PyBytes_GET_SIZE(bytes));
    Py_DECREF(bytes);
    return true;
}

// repr() of `o`, cut to a readable length.
std::string shortRepr(PyObject* o) {
    PyObject* r = PyObject_Repr(o);
    const char* text = r != nullptr ? PyUnicode_AsUTF8(r) : nullptr;
    std::string s = text != nullptr ? text : "?";
    Py_XDECREF(r);
    PyErr_Clear();
    // 57 characters plus "..." keeps the result at 60.
    if (s.size() > 60) s = s.substr(0, 57) + "...";
    return s;
}

std::string inputNames(const BufferMap& in) {
    std::string names;
    for (const auto& kv : in) {
        if (!kv.second) continue;
        // The list may pass 200 characters by one name before ", ..." ends it.
        if (names.size() > 200) return names + ", ...";
        names += (names.empty() ? "" : ", ") + kv.first;
    }
    return names.empty() ? "none" : names;
}

// What the answer is, in words, when it is not the documented dict.
std::string describeAnswer(PyObject* answer) {
    if (answer == Py_None) return "returned None";
    if (PyTuple_Check(answer)) {
        const Py_ssize_t n = PyTuple_GET_SIZE(answer);
        // A 1-tuple only gets here when it holds no dict, since readAnswer unwraps one that does.
        if (n == 1) return std::string("returned a 1-tuple holding a ") + Py_TYPE(PyTuple_GET_ITEM(answer, 0))->tp_name;
        return "returned a tuple of " + std::to_string(n) + " items";
    }
    return std::string("returned a ") + Py_TYPE(answer)->tp_name;
}

// Reads one entry into `out`; "" or what is wrong with it.
std::string readEntry(PyObject* key, PyObject* value, BufferMap& in, BufferMap& out, bool (*alive)(unsigned),
                      unsigned generation) {
    std::string name;
    if (!PyUnicode_Check(key) || !nameFromPy(key, name)) {
        return "its answer has the key " + shortRepr(key) + ", not a buffer name (str)";
    }
    const std::string entry = "entry '" + name + "'";
    if (!PyTuple_Check(value)) {
        return entry + " is a " + Py_TYPE(value)->tp_name + ", not a tuple " + kEntryForm;
    }
    const Py_ssize_t n = PyTuple_GET_SIZE(value);
    if (n != 4 && n != 5) {
        return entry + " is a tuple of " + std::to_string(n) + " items, not " + kEntryForm;
    }
    int length = 0;
    int sizes[3];
    int strides[3];
    // Stays UNKNOWN when the tuple has 4 items.
    int format = UNKNOWN;
    // The fields are checked in order and the first bad one is named; the data item is looked at
    // only after all of them pass.
    if (!toInt(PyTuple_GET_ITEM(value, 1), length)) return entry + ": the length is not a 32-bit int";
    if (!toTriple(PyTuple_GET_ITEM(value, 2), sizes)) return entry + ": the sizes are not a tuple of 3 32-bit ints";
    if (!toTriple(PyTuple_GET_ITEM(value, 3), strides)) return entry + ": the strides are not a tuple of 3 32-bit ints";
    if (n == 5 && !toInt(PyTuple_GET_ITEM(value, 4), format)) return entry + ": the format is not a 32-bit int";

    PyObject* data = PyTuple_GET_ITEM(value, 0);
    if (pyarrays::isArray(data)) {
        // A null result is reported here as the declared length, or sizes and strides, reaching
        // past the array's bytes.
        ExecuteBuffer::Ptr buf = pyarrays::bufferOf(data, length, sizes, strides, format, alive, generation);
        if (!buf) {
            return entry + ": its length " + std::to_string(length) + " or its sizes and strides reach past the " +
                   std::to_string(pyarrays::arrayBytes(data)) + " bytes of its array";
        }
        out[name] = buf;
        return "";
    }
    // A str names the input to pass on; any other non-array data, None for instance, keeps the
    // entry's own name, so {"out": (None, ...)} looks up the input "out". The layout fields are
    // still checked but not used for a passed-on input.
    std::string source = name;
    if (PyUnicode_Check(data) && !nameFromPy(data, source)) return entry + ": the input name cannot be read";
    auto it = in.find(source);
    if (it == in.end() || !it->second) {
        return entry + " passes on the input '" + source + "', which the frame does not have (its buffers: " +
               inputNames(in) + ")";
    }
    out[name] = it->second;
    return "";
}

}  // namespace

// On any failure the partly built dict is released and null is returned with the failing call's
// error still pending.
PyObject* frameDict(BufferMap& in, int frame) {
    PyObject* dict = PyDict_New();
    if (dict == nullptr) return nullptr;
    for (auto& kv : in) {
        // Null buffers are left out, so a hook never sees them.
        if (!kv.second) continue;
        PyObject* key = nameToPy(kv.first);
        PyObject* entry = key != nullptr ? pyarrays::entryOf(kv.first, kv.second) : nullptr;
        // PyDict_SetItem takes its own references, so key and entry are released either way.
        const bool ok = entry != nullptr && PyDict_SetItem(dict, key, entry) == 0;
        Py_XDECREF(key);
        Py_XDECREF(entry);
        if (!ok) {
            Py_DECREF(dict);
            return nullptr;
        }
    }
    PyObject* no = PyLong_FromLong(frame);
    // Set after the buffers, so a buffer named "FrameNo" is replaced by the frame number.
    if (no == nullptr || PyDict_SetItemString(dict, "FrameNo", no) != 0) {
        Py_XDECREF(no);
        Py_DECREF(dict);
        return nullptr;
    }
    Py_DECREF(no);
    return dict;
}

std::string readAnswer(PyObject* answer, BufferMap& in, BufferMap& out, bool (*alive)(unsigned),
                       unsigned generation) {
    PyObject* dict = answer;
    // Only a 1-tuple is unwrapped; a 2-tuple goes on to the error below.
    if (PyTuple_Check(answer) && PyTuple_GET_SIZE(answer) == 1) dict = PyTuple_GET_ITEM(answer, 0);
    if (!PyDict_Check(dict)) {
        return describeAnswer(answer) + "; a hook returns a dict of output buffers, or a 1-tuple holding one";
    }
    PyObject* items = PyDict_Items(dict);  // a snapshot: user code may run while we walk
    if (items == nullptr) {
        PyErr_Clear();
        return "its answer cannot be read";
    }
    std::string first;
    // Every entry is read even after one fails, so the usable ones still land in `out`; `first`
    // keeps the first non-empty problem.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items); ++i) {
        PyObject* item = PyList_GET_ITEM(items, i);
        std::string problem =
            readEntry(PyTuple_GET_ITEM(item, 0), PyTuple_GET_ITEM(item, 1), in, out, alive, generation);
        if (first.empty()) first = std::move(problem);
    }
    Py_DECREF(items);
    return first;
}

}  // namespace pyresult
}  // namespace sorv
