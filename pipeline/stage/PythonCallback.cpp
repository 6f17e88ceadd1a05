#include "PythonCallback.h"

#include <Python.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SORV_ADDRESS_SANITIZER 1
#endif
#if __has_feature(thread_sanitizer)
#define SORV_THREAD_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) && !defined(SORV_ADDRESS_SANITIZER)
#define SORV_ADDRESS_SANITIZER 1
#endif
#if defined(__SANITIZE_THREAD__) && !defined(SORV_THREAD_SANITIZER)
#define SORV_THREAD_SANITIZER 1
#endif
#ifdef SORV_ADDRESS_SANITIZER
#include <sanitizer/lsan_interface.h>
#endif

#include "PythonArrays.h"
#include "PythonModules.h"
#include "PythonResult.h"
#include "PythonSupport.h"
#include "sorv_log.h"

namespace sorv {

// The configuration keys of one hook step and its name in messages.
struct PythonHookStep {
    const char* fileKey;
    const char* funcKey;
    const char* title;
};

namespace {

// Serialises interpreter start and end; always taken before the
// interpreter lock, never while holding it, and never held while a hook
// file is imported (its code may not return).
std::mutex g_mutex;
// Counts ended interpreter runs, so references made in an ended run are
// never handed to a later one.
std::atomic<unsigned> g_generation{0};

bool interpreterAlive(unsigned generation) {
    return Py_IsInitialized() && g_generation.load() == generation;
}

using pysupport::GilLock;

using Step = PythonHookStep;
const Step kGetObject{"GetObjectFile", "GetObjectFunc", "get-object"};
const Step kPreProc{"PreProcFile", "PreProcFunc", "pre-processing"};
const Step kPostProc{"PostProcFile", "PostProcFunc", "post-processing"};

std::string valueOf(const Callback::ParamMap& params, const char* key) {
    auto it = params.find(key);
    return it != params.end() ? it->second : std::string();
}

bool configured(const Callback::ParamMap& params, const Step& step) {
    return !valueOf(params, step.fileKey).empty() && !valueOf(params, step.funcKey).empty();
}

// Under AddressSanitizer the interpreter allocates with malloc: the leak
// checker cannot look into pymalloc's arenas, so it would report every object
// referenced only from them (and take minutes to do so). What CPython and
// NumPy allocate while the interpreter starts and keep for the life of the
// process is not reported; everything allocated later is. ThreadSanitizer
// follows malloc's memory, not the reuse of pymalloc's blocks.
// The interpreter keeps the frames of running Python code in memory it maps
// itself (its "arenas"), which the leak checker does not scan either: an
// object that only a frame still running refers to (a hook whose import has
// not returned when the process ends) would read as leaked. Under the leak
// checker that memory comes from malloc too.
#ifdef SORV_ADDRESS_SANITIZER
constexpr PyMemAllocatorName kAllocator = PYMEM_ALLOCATOR_MALLOC;
struct LeakCheckPause {
    LeakCheckPause() { __lsan_disable(); }
    ~LeakCheckPause() { __lsan_enable(); }
};
void* arenaAlloc(void*, size_t size) { return std::malloc(size); }
void arenaFree(void*, void* arena, size_t) { std::free(arena); }
void scannedArenas() {
    PyObjectArenaAllocator arenas{nullptr, arenaAlloc, arenaFree};
    PyObject_SetArenaAllocator(&arenas);
}
#elif defined(SORV_THREAD_SANITIZER)
constexpr PyMemAllocatorName kAllocator = PYMEM_ALLOCATOR_MALLOC;
struct LeakCheckPause {};
void scannedArenas() {}
#else
constexpr PyMemAllocatorName kAllocator = PYMEM_ALLOCATOR_NOT_SET;
struct LeakCheckPause {};
void scannedArenas() {}
#endif

bool failed(const PyStatus& status, const char* what) {
    if (!PyStatus_Exception(status)) return false;
    SORV_LOG_ERROR("Python %s failed: %s\n", what, status.err_msg ? status.err_msg : "no reason given");
    return true;
}

// Starts the interpreter; g_mutex must be held. Hooks run the same whatever
// the environment of the program that embeds them holds: the interpreter is
// isolated (PYTHONPATH, PYTHONHOME, PYTHONWARNINGS, PYTHONOPTIMIZE,
// PYTHONIOENCODING, PYTHONDONTWRITEBYTECODE, the user's site folder and the
// like are not read), leaves the host's locale alone and speaks UTF-8 (its
// files, paths and standard streams) whatever LANG says. It writes no byte
// code: a hook's folder holds only what was put there. Its standard streams
// are unbuffered, so what a hook prints is in its place among the host's
// lines, also when the process ends without finalising the interpreter.
// The interpreter is the installation the program was built against (its
// NumPy is the one the bridge was compiled for): its home and program are
// given explicitly, since left unset they are found through the first
// "python3" on PATH, which may be another installation without NumPy.
void startInterpreter() {
    if (Py_IsInitialized()) return;
    PyPreConfig pre;
    PyPreConfig_InitIsolatedConfig(&pre);
    pre.utf8_mode = 1;
    pre.allocator = kAllocator;
    if (failed(Py_PreInitialize(&pre), "pre-initialisation")) return;
    scannedArenas();

    [[maybe_unused]] LeakCheckPause pause;  // empty outside sanitizer builds
    PyConfig config;
    PyConfig_InitIsolatedConfig(&config);
    // No signal handlers: the host keeps its own SIGINT handling; nor does
    // the interpreter change the host's standard streams.
    config.install_signal_handlers = 0;
    config.configure_c_stdio = 0;
    config.write_bytecode = 0;
    config.buffered_stdio = 0;
    const bool set = !failed(PyConfig_SetBytesString(&config, &config.program_name, SORV_PYTHON_PROGRAM),
                             "program name") &&
                     !failed(PyConfig_SetBytesString(&config, &config.home, SORV_PYTHON_HOME), "home");
    if (set) failed(Py_InitializeFromConfig(&config), "initialisation");
    PyConfig_Clear(&config);
    if (!Py_IsInitialized()) {
        SORV_LOG_ERROR("Fail to init python!\n");
        return;
    }
#if PY_VERSION_HEX < 0x03090000
    PyEval_InitThreads();
#endif
    PyRun_SimpleString("import sys");
    if (!pyarrays::importNumpy()) pysupport::printError();
    if (!pymodules::start()) pysupport::printError();
    // Importing NumPy leaves reference cycles behind; collect them now rather
    // than at some later allocation.
    PyGC_Collect();
    // Any thread takes the lock later through PyGILState_Ensure.
    PyEval_ReleaseThread(PyThreadState_Get());
}

}  // namespace

PythonCallback::PythonCallback(ParamMap& params) : Callback(params) {
    std::string problem;
    auto load = [this, &params, &problem](const Step& step) -> PyRef {
        if (!configured(params, step)) return nullptr;
        std::string why;
        std::shared_ptr<void> hold;
        PyRef fn = loadFunction(valueOf(params, step.fileKey), valueOf(params, step.funcKey), why, &hold);
        if (hold) m_vModules.push_back(std::move(hold));
        if (fn == nullptr && problem.empty()) problem = std::string("Python ") + step.title + " hook: " + why;
        return fn;
    };
    m_pyGetObjectFunc = load(kGetObject);
    m_pyPreProcFunc = load(kPreProc);
    m_pyPostProcFunc = load(kPostProc);
    initPython();
    m_uGeneration = g_generation.load();

    if (m_pyGetObjectFunc != nullptr && interpreterAlive(m_uGeneration)) {
        GilLock gil;
        const std::string param = valueOf(params, "GetObjectParam");
        if (!param.empty())
            m_pyObject = PyObject_CallFunction(m_pyGetObjectFunc, "s", param.c_str());
        else
            m_pyObject = PyObject_CallObject(m_pyGetObjectFunc, nullptr);
        if (m_pyObject == nullptr && problem.empty()) {
            problem = "Python " + hookName(kGetObject) + " raised " + pysupport::pendingErrorText();
            pysupport::printError();
        }
        PyErr_Clear();
    }
    // Processing functions are called with the user object: without one
    // every call would fail.
    if (problem.empty() && m_pyObject == nullptr && (m_pyPreProcFunc != nullptr || m_pyPostProcFunc != nullptr)) {
        problem = "Python " + hookName(m_pyPreProcFunc != nullptr ? kPreProc : kPostProc) +
                  " has no get-object hook (get_object) to give it the user object it is called with";
    }
    if (!problem.empty()) reportFailure(problem);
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

std::string PythonCallback::hookName(const Step& step) const {
    return std::string(step.title) + " hook " + valueOf(m_mapParams, step.funcKey) + " of " +
           valueOf(m_mapParams, step.fileKey);
}

std::string PythonCallback::hookName(PyRef fn) const {
    if (fn != nullptr && fn == m_pyPreProcFunc) return hookName(kPreProc);
    if (fn != nullptr && fn == m_pyPostProcFunc) return hookName(kPostProc);
    return "hook";
}

void PythonCallback::execute(PyRef fn, BufferMap& in, BufferMap& out, int frame) {
    if (!Py_IsInitialized()) initPython();
    // The hook's name for messages, made only when a failure is reported:
    // this runs on every frame.
    auto where = [&]() { return hookName(fn) + ", frame " + std::to_string(frame); };
    if (fn == nullptr || !interpreterAlive(m_uGeneration)) {
        reportFailure("Python Error: " + where() + ": the hook cannot be called (no function, or no interpreter)");
        return;
    }
    GilLock gil;
    PyObject* dict = pyresult::frameDict(in, frame);
    PyObject* result = nullptr;
    if (dict != nullptr) {
        if (m_pyObject == nullptr)
            PyErr_SetString(PyExc_RuntimeError, "hook has no user object (get-object function missing or failed)");
        else
            result = PyObject_CallFunctionObjArgs(fn, m_pyObject, dict, nullptr);
        Py_DECREF(dict);
    }
    if (PyErr_Occurred()) {
        // The first failure of this hook is logged with its traceback.
        if (reportFailure("Python Error: " + where() + ": raised " + pysupport::pendingErrorText())) {
            pysupport::printError();
        }
        PyErr_Clear();
    }
    if (result == nullptr) return;
    const std::string problem = pyresult::readAnswer(result, in, out, interpreterAlive, m_uGeneration);
    Py_DECREF(result);
    if (!problem.empty()) reportFailure("Python " + where() + ": " + problem);
}

void PythonCallback::initPython() {
    std::lock_guard<std::mutex> lock(g_mutex);
    startInterpreter();
}

void PythonCallback::uninitPython() {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!Py_IsInitialized()) return;
    PyGILState_Ensure();  // Py_FinalizeEx ends the thread state; nothing to release
    pymodules::clear();
    ++g_generation;
    Py_FinalizeEx();
}

PythonCallback::PyRef PythonCallback::loadPython(std::string file, std::string func) {
    std::string why;
    return loadFunction(file, func, why);
}

PythonCallback::PyRef PythonCallback::loadFunction(const std::string& file, const std::string& func,
                                                   std::string& why, std::shared_ptr<void>* hold) {
    if (file.empty() || func.empty()) {
        why = "no file or no function is named";
        return nullptr;
    }
    initPython();
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (!Py_IsInitialized()) {
            why = "the Python interpreter is not running";
            return nullptr;
        }
    }
    return pymodules::functionOf(file, func, why, hold);
}

}  // namespace sorv
