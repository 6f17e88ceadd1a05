#include "PythonCallback.h"

#include <Python.h>

#include <atomic>
#include <climits>
#include <map>
#include <mutex>

#include "PythonArrays.h"
#include "sorv_log.h"

namespace sorv {

namespace {

// Module cache: file text as configured -> imported module (one reference
// held), or null when the import failed. Guarded by g_mutex.
std::map<std::string, PyObject*> g_mapModule;
// Serialises interpreter start and end and the module cache; always taken
// before the interpreter lock, never while holding it.
std::mutex g_mutex;
// Counts ended interpreter runs, so references made in an ended run are
// never handed to a later one.
std::atomic<unsigned> g_generation{0};

bool interpreterAlive(unsigned generation) {
    return Py_IsInitialized() && g_generation.load() == generation;
}

class GilLock {
public:
    GilLock() : m_state(PyGILState_Ensure()) {}
    ~GilLock() { PyGILState_Release(m_state); }
    GilLock(const GilLock&) = delete;
    GilLock& operator=(const GilLock&) = delete;

private:
    PyGILState_STATE m_state;
};

// Prints and clears the pending Python error with its traceback. Unlike
// PyErr_Print this never ends the process on SystemExit.
void printPythonError() {
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);
    if (type == nullptr) return;
    PyErr_NormalizeException(&type, &value, &tb);
    if (tb != nullptr && value != nullptr) PyException_SetTraceback(value, tb);
    PyErr_Display(type, value, tb);
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(tb);
}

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

ExecuteBuffer::Ptr inputNamed(BufferMap& in, const std::string& name) {
    auto it = in.find(name);
    return it == in.end() ? nullptr : it->second;
}

// Frame dict of the non-empty buffers of `in`, then "FrameNo". New
// reference, or null with a Python error pending.
PyObject* frameDict(BufferMap& in, int frame) {
    PyObject* dict = PyDict_New();
    if (dict == nullptr) return nullptr;
    for (auto& kv : in) {
        if (!kv.second) continue;
        PyObject* key = nameToPy(kv.first);
        PyObject* entry = key != nullptr ? pyarrays::entryOf(kv.first, kv.second) : nullptr;
        const bool ok = entry != nullptr && PyDict_SetItem(dict, key, entry) == 0;
        Py_XDECREF(key);
        Py_XDECREF(entry);
        if (!ok) {
            Py_DECREF(dict);
            return nullptr;
        }
    }
    PyObject* no = PyLong_FromLong(frame);
    if (no == nullptr || PyDict_SetItemString(dict, "FrameNo", no) != 0) {
        Py_XDECREF(no);
        Py_DECREF(dict);
        return nullptr;
    }
    Py_DECREF(no);
    return dict;
}

// Puts the buffers that the entries of `result` name into `out`; entries
// without the expected form are skipped.
void readResult(PyObject* result, BufferMap& in, BufferMap& out, unsigned generation) {
    PyObject* items = PyDict_Items(result);  // a snapshot: user code may run while we walk
    if (items == nullptr) {
        PyErr_Clear();
        return;
    }
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items); ++i) {
        PyObject* item = PyList_GET_ITEM(items, i);
        PyObject* key = PyTuple_GET_ITEM(item, 0);
        PyObject* value = PyTuple_GET_ITEM(item, 1);
        if (!PyUnicode_Check(key) || !PyTuple_Check(value)) continue;
        const Py_ssize_t n = PyTuple_GET_SIZE(value);
        if (n != 4 && n != 5) continue;
        int length = 0;
        int sizes[3];
        int strides[3];
        int format = UNKNOWN;
        if (!toInt(PyTuple_GET_ITEM(value, 1), length) || !toTriple(PyTuple_GET_ITEM(value, 2), sizes) ||
            !toTriple(PyTuple_GET_ITEM(value, 3), strides) || (n == 5 && !toInt(PyTuple_GET_ITEM(value, 4), format)))
            continue;
        std::string name;
        if (!nameFromPy(key, name)) continue;

        PyObject* data = PyTuple_GET_ITEM(value, 0);
        if (pyarrays::isArray(data)) {
            ExecuteBuffer::Ptr buf =
                pyarrays::bufferOf(data, length, sizes, strides, format, interpreterAlive, generation);
            if (buf) out[name] = buf;
        } else if (PyUnicode_Check(data)) {
            std::string source;
            if (nameFromPy(data, source)) out[name] = inputNamed(in, source);
        } else {
            out[name] = inputNamed(in, name);
        }
    }
    Py_DECREF(items);
}

// Starts the interpreter; g_mutex must be held.
void startInterpreter() {
    if (Py_IsInitialized()) return;
    // No signal handlers: the host keeps its own SIGINT handling.
    Py_InitializeEx(0);
    if (!Py_IsInitialized()) {
        SORV_LOG_ERROR("Fail to init python!\n");
        return;
    }
#if PY_VERSION_HEX < 0x03090000
    PyEval_InitThreads();
#endif
    PyRun_SimpleString("import sys");
    if (!pyarrays::importNumpy()) printPythonError();
    // Importing NumPy leaves reference cycles behind; collect them now rather
    // than at some later allocation.
    PyGC_Collect();
    // Any thread takes the lock later through PyGILState_Ensure.
    PyEval_ReleaseThread(PyThreadState_Get());
}

}  // namespace

PythonCallback::PythonCallback(ParamMap& params) : Callback(params) {
    auto load = [&params](const char* fileKey, const char* funcKey) -> PyRef {
        auto file = params.find(fileKey);
        auto func = params.find(funcKey);
        if (file == params.end() || file->second.empty() || func == params.end() || func->second.empty())
            return nullptr;
        return loadPython(file->second, func->second);
    };
    m_pyGetObjectFunc = load("GetObjectFile", "GetObjectFunc");
    m_pyPreProcFunc = load("PreProcFile", "PreProcFunc");
    m_pyPostProcFunc = load("PostProcFile", "PostProcFunc");
    initPython();
    m_uGeneration = g_generation.load();

    if (m_pyGetObjectFunc != nullptr && interpreterAlive(m_uGeneration)) {
        GilLock gil;
        auto param = params.find("GetObjectParam");
        if (param != params.end() && !param->second.empty())
            m_pyObject = PyObject_CallFunction(m_pyGetObjectFunc, "s", param->second.c_str());
        else
            m_pyObject = PyObject_CallObject(m_pyGetObjectFunc, nullptr);
        if (m_pyObject == nullptr) printPythonError();
    }
}

PythonCallback::~PythonCallback() {
    if (!interpreterAlive(m_uGeneration)) return;
    GilLock gil;
    Py_XDECREF(m_pyObject);
    Py_XDECREF(m_pyGetObjectFunc);
    Py_XDECREF(m_pyPreProcFunc);
    Py_XDECREF(m_pyPostProcFunc);
}

bool PythonCallback::enablePreProcess() { return m_pyPreProcFunc != nullptr; }

bool PythonCallback::enablePostProcess() { return m_pyPostProcFunc != nullptr; }

void PythonCallback::preProcess(BufferMap& in, BufferMap& out, int frame) {
    if (m_pyPreProcFunc != nullptr) execute(m_pyPreProcFunc, in, out, frame);
}

void PythonCallback::postProcess(BufferMap& in, BufferMap& out, int frame) {
    if (m_pyPostProcFunc != nullptr) execute(m_pyPostProcFunc, in, out, frame);
}

void PythonCallback::execute(PyRef fn, BufferMap& in, BufferMap& out, int frame) {
    if (!Py_IsInitialized()) initPython();
    if (fn == nullptr || !interpreterAlive(m_uGeneration)) {
        SORV_LOG_ERROR("Python Error:\n");
        return;
    }
    GilLock gil;
    PyObject* dict = frameDict(in, frame);
    PyObject* result = nullptr;
    if (dict != nullptr) {
        if (m_pyObject == nullptr)
            PyErr_SetString(PyExc_RuntimeError, "hook has no user object (get-object function missing or failed)");
        else
            result = PyObject_CallFunctionObjArgs(fn, m_pyObject, dict, nullptr);
        Py_DECREF(dict);
    }
    if (PyErr_Occurred()) {
        SORV_LOG_ERROR("Python Error:\n");
        printPythonError();
    }
    if (result == nullptr) return;
    PyObject* d = result;
    if (PyTuple_Check(result)) d = PyTuple_GET_SIZE(result) == 1 ? PyTuple_GET_ITEM(result, 0) : nullptr;
    if (d != nullptr && PyDict_Check(d)) readResult(d, in, out, m_uGeneration);
    Py_DECREF(result);
}

void PythonCallback::initPython() {
    std::lock_guard<std::mutex> lock(g_mutex);
    startInterpreter();
}

void PythonCallback::uninitPython() {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!Py_IsInitialized()) return;
    PyGILState_Ensure();  // Py_FinalizeEx ends the thread state; nothing to release
    for (auto& kv : g_mapModule) Py_XDECREF(kv.second);
    g_mapModule.clear();
    ++g_generation;
    Py_FinalizeEx();
}

PythonCallback::PyRef PythonCallback::loadPython(std::string file, std::string func) {
    if (file.empty() || func.empty()) return nullptr;
    initPython();
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!Py_IsInitialized()) return nullptr;

    PyObject* module = nullptr;
    auto cached = g_mapModule.find(file);
    if (cached != g_mapModule.end()) {
        module = cached->second;
    } else {
        std::string dir;
        std::string name;
        modulePath(file, dir, name);
        GilLock gil;
        // The folder goes in as a path entry object, never as program text.
        PyObject* sysPath = PySys_GetObject("path");  // borrowed
        PyObject* entry = PyUnicode_DecodeFSDefault(dir.c_str());
        if (sysPath == nullptr || entry == nullptr || PyList_Append(sysPath, entry) != 0) PyErr_Clear();
        Py_XDECREF(entry);
        PyObject* pyName = PyUnicode_DecodeFSDefault(name.c_str());
        module = pyName != nullptr ? PyImport_Import(pyName) : nullptr;
        Py_XDECREF(pyName);
        if (module == nullptr) printPythonError();
        g_mapModule[file] = module;
    }
    if (module == nullptr) return nullptr;

    GilLock gil;
    PyObject* fn = PyDict_GetItemString(PyModule_GetDict(module), func.c_str());  // borrowed
    if (fn == nullptr || !PyCallable_Check(fn)) return nullptr;
    Py_INCREF(fn);
    return fn;
}

void PythonCallback::modulePath(const std::string& file, std::string& dir, std::string& module) {
    const auto sep = file.find_last_of("/\\");
    if (sep == std::string::npos) {
        dir = "./";
        module = file;
    } else {
        dir = file.substr(0, sep);
        module = file.substr(sep + 1);
    }
    const auto dot = module.rfind('.');
    if (dot != std::string::npos) module.resize(dot);
    if (sep == std::string::npos) return;
    const auto parent = dir.find_last_of("/\\");
    if (parent != std::string::npos) {
        module = dir.substr(parent + 1) + "." + module;
        dir.resize(parent);
    }
    if (dir.empty()) dir = file.substr(0, 1);
}

}  // namespace sorv
