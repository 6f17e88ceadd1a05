// Internal to the Python hook: small helpers over the embedding API shared
// by the hook's files.
#pragma once

#include <Python.h>

#include <string>

namespace sorv {
namespace pysupport {

// Holds the interpreter lock for its lifetime (any thread).
class GilLock {
public:
    GilLock() : m_state(PyGILState_Ensure()) {}
    ~GilLock() { PyGILState_Release(m_state); }
    GilLock(const GilLock&) = delete;
    GilLock& operator=(const GilLock&) = delete;

private:
    PyGILState_STATE m_state;
};

// Takes the pending Python error: a new reference to its exception, with
// its traceback, or null when none is pending. Lock held.
inline PyObject* takeError() {
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);
    if (type == nullptr) return nullptr;
    PyErr_NormalizeException(&type, &value, &tb);
    if (tb != nullptr && value != nullptr) PyException_SetTraceback(value, tb);
    Py_XDECREF(type);
    Py_XDECREF(tb);
    return value;
}

// Prints `exception` (from takeError) with its traceback. Unlike
// PyErr_Print this never ends the process on SystemExit. Lock held.
inline void printException(PyObject* exception) {
    PyObject* tb = PyException_GetTraceback(exception);
    PyErr_Display(reinterpret_cast<PyObject*>(Py_TYPE(exception)), exception, tb);
    Py_XDECREF(tb);
}

// Prints and clears the pending Python error with its traceback. Lock held.
inline void printError() {
    if (PyObject* exception = takeError()) {
        printException(exception);
        Py_DECREF(exception);
    }
}

// "Type: message" of the pending Python error, which stays pending; "" when
// none is pending. Lock held.
inline std::string pendingErrorText() {
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);
    if (type == nullptr) return "";
    PyErr_NormalizeException(&type, &value, &tb);
    std::string text = reinterpret_cast<PyTypeObject*>(type)->tp_name;
    PyObject* str = value != nullptr ? PyObject_Str(value) : nullptr;
    const char* msg = str != nullptr ? PyUnicode_AsUTF8(str) : nullptr;
    if (msg != nullptr && *msg != '\0') text += std::string(": ") + msg;
    Py_XDECREF(str);
    PyErr_Clear();
    PyErr_Restore(type, value, tb);
    return text;
}

}  // namespace pysupport
}  // namespace sorv
