#include "PythonModules.h"

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "PythonSupport.h"

namespace sorv {
namespace pymodules {

namespace {

// One import of a hook file: the module made from the bytes `source`.
struct Entry {
    Entry(std::string bytes, std::string moduleName) : source(std::move(bytes)), name(std::move(moduleName)) {}
    const std::string source;  // the file's bytes the module is made from
    const std::string name;    // its name in sys.modules
    // Under the interpreter lock: one reference held; null when the import
    // failed or the entry was dropped.
    PyObject* module = nullptr;
    bool dropped = false;  // other bytes took its place: its module is released
    // Under g_modulesMutex: the import is under way, on the thread that
    // made the entry. `error` (why the import failed) is set before it ends.
    bool importing = true;
    std::string error;
};

// Guards the cache, not the imports: a file whose import never ends (its
// code waits for something that does not come) holds up only the hooks of
// that file, not every other file's.
std::mutex g_modulesMutex;
std::condition_variable g_imported;
// File text as configured -> its newest import. Under g_modulesMutex;
// entries are never erased but by clear(), so references to them stay.
std::map<std::string, std::shared_ptr<Entry>> g_modules;
// Numbers the modules' names: "sorv_hook_<n>". Under g_modulesMutex.
unsigned g_importCount = 0;
// Loads that find their bytes replaced while they wait try this often.
constexpr int kLoadTries = 3;

std::string folderOf(const std::string& file) {
    const auto sep = file.find_last_of('/');
    if (sep == std::string::npos) return ".";
    return sep == 0 ? "/" : file.substr(0, sep);
}

// The bytes of `file`; false with `why` when it cannot be read.
bool readFile(const std::string& file, std::string& bytes, std::string& why) {
    std::FILE* f = std::fopen(file.c_str(), "rb");
    if (f == nullptr) {
        why = "the hook file " + file + " cannot be read: " + std::strerror(errno);
        return false;
    }
    bytes.clear();
    char chunk[65536];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof(chunk), f)) > 0) bytes.append(chunk, n);
    const bool bad = std::ferror(f) != 0;
    const int error = errno;
    std::fclose(f);
    if (bad) why = "the hook file " + file + " cannot be read: " + std::strerror(error);
    return !bad;
}

// Appends `folder` to sys.path unless it is there already.
void addSearchFolder(const std::string& folder) {
    PyObject* path = PySys_GetObject("path");  // borrowed
    PyObject* entry = PyUnicode_DecodeFSDefault(folder.c_str());
    if (path == nullptr || entry == nullptr || !PyList_Check(path)) {
        PyErr_Clear();
        Py_XDECREF(entry);
        return;
    }
    const int present = PySequence_Contains(path, entry);
    if (present == 0) PyList_Append(path, entry);
    PyErr_Clear();
    Py_DECREF(entry);
}

// Runs `code` in the namespace of `module`, as the import system does
// (with the builtins the exec() builtin gives). True on success; a Python
// error is pending otherwise.
bool execIn(PyObject* code, PyObject* module) {
    PyObject* globals = PyModule_GetDict(module);  // borrowed
    if (globals == nullptr) return false;
    if (PyDict_GetItemString(globals, "__builtins__") == nullptr &&
        PyDict_SetItemString(globals, "__builtins__", PyEval_GetBuiltins()) != 0) {
        return false;
    }
    PyObject* done = PyEval_EvalCode(code, globals, globals);
    Py_XDECREF(done);
    return done != nullptr;
}

// importlib: a source loader for the file under `name`, a spec from it, the
// module made from the spec, entered in sys.modules, and the module's code
// compiled from `source` (the file's bytes as read, so what runs is what
// was read; no byte code is read or written) and executed. New reference,
// or null with a Python error pending.
PyObject* importSource(const std::string& file, const std::string& name, const std::string& source) {
    PyObject* machinery = PyImport_ImportModule("importlib.machinery");
    PyObject* util = machinery != nullptr ? PyImport_ImportModule("importlib.util") : nullptr;
    PyObject* pyName = PyUnicode_FromString(name.c_str());
    PyObject* pyPath = PyUnicode_DecodeFSDefault(file.c_str());
    PyObject* loader = nullptr;
    PyObject* spec = nullptr;
    PyObject* module = nullptr;
    PyObject* code = nullptr;
    bool entered = false;
    if (util != nullptr && pyName != nullptr && pyPath != nullptr) {
        loader = PyObject_CallMethod(machinery, "SourceFileLoader", "OO", pyName, pyPath);
    }
    if (loader != nullptr) {
        PyObject* fn = PyObject_GetAttrString(util, "spec_from_file_location");
        PyObject* args = PyTuple_Pack(2, pyName, pyPath);
        PyObject* kwargs = Py_BuildValue("{s:O}", "loader", loader);
        if (fn != nullptr && args != nullptr && kwargs != nullptr) spec = PyObject_Call(fn, args, kwargs);
        Py_XDECREF(fn);
        Py_XDECREF(args);
        Py_XDECREF(kwargs);
    }
    if (spec != nullptr) module = PyObject_CallMethod(util, "module_from_spec", "O", spec);
    if (module != nullptr) {
        entered = PyDict_SetItem(PyImport_GetModuleDict(), pyName, module) == 0;
        PyObject* bytes =
            entered ? PyBytes_FromStringAndSize(source.data(), static_cast<Py_ssize_t>(source.size())) : nullptr;
        // As the source loader compiles: its coding line and BOM are read.
        PyObject* compile = bytes != nullptr ? PyDict_GetItemString(PyEval_GetBuiltins(), "compile") : nullptr;
        if (compile != nullptr) code = PyObject_CallFunction(compile, "OOs", bytes, pyPath, "exec");
        Py_XDECREF(bytes);
        if (code == nullptr || !execIn(code, module)) Py_CLEAR(module);
    }
    if (module == nullptr && entered) {
        // Keep the pending error of the import while the entry goes.
        PyObject *t, *v, *tb;
        PyErr_Fetch(&t, &v, &tb);
        if (PyDict_DelItem(PyImport_GetModuleDict(), pyName) != 0) PyErr_Clear();
        PyErr_Restore(t, v, tb);
    }
    Py_XDECREF(code);
    Py_XDECREF(spec);
    Py_XDECREF(loader);
    Py_XDECREF(pyPath);
    Py_XDECREF(pyName);
    Py_XDECREF(util);
    Py_XDECREF(machinery);
    return module;
}

// Releases the module of `entry`, which other bytes replaced, and takes it
// out of sys.modules; functions handed out from it keep what they use.
// Interpreter lock held.
void drop(Entry& entry) {
    if (entry.module != nullptr) {
        PyObject* modules = PyImport_GetModuleDict();
        PyObject* listed = PyDict_GetItemString(modules, entry.name.c_str());  // borrowed
        if (listed == entry.module && PyDict_DelItemString(modules, entry.name.c_str()) != 0) PyErr_Clear();
        Py_CLEAR(entry.module);
    }
    entry.dropped = true;
}

// The import of the bytes `source` of `file`: the cached one when these
// bytes were imported last at this file text, else a new one made here.
// Returns with the import ended.
std::shared_ptr<Entry> importOf(const std::string& file, std::string source) {
    std::shared_ptr<Entry> entry;
    std::shared_ptr<Entry> replaced;
    {
        std::unique_lock<std::mutex> lock(g_modulesMutex);
        std::shared_ptr<Entry>& slot = g_modules[file];
        // An import of this file under way, on another thread, may be of
        // these bytes: its module comes from that import.
        g_imported.wait(lock, [&slot]() { return !slot || !slot->importing; });
        if (slot && slot->source == source) return slot;
        replaced = std::move(slot);
        slot = std::make_shared<Entry>(std::move(source), "sorv_hook_" + std::to_string(++g_importCount));
        entry = slot;
    }
    std::string error;
    {
        pysupport::GilLock gil;
        if (replaced) drop(*replaced);
        addSearchFolder(folderOf(file));
        entry->module = importSource(file, entry->name, entry->source);
        if (entry->module == nullptr) {
            error = pysupport::pendingErrorText();
            if (error.empty()) error = "the import failed";
            pysupport::printError();
        }
    }
    {
        std::lock_guard<std::mutex> lock(g_modulesMutex);
        entry->error = std::move(error);
        entry->importing = false;
    }
    g_imported.notify_all();
    return entry;
}

}  // namespace

PyObject* functionOf(const std::string& file, const std::string& func, std::string& why) {
    for (int attempt = 0; attempt < kLoadTries; ++attempt) {
        std::string source;
        if (!readFile(file, source, why)) return nullptr;
        std::shared_ptr<Entry> entry = importOf(file, std::move(source));
        pysupport::GilLock gil;
        // Other bytes of the file may have taken this import's place since:
        // they are the file now.
        if (entry->dropped) continue;
        if (entry->module == nullptr) {
            why = "the hook file " + file + " cannot be loaded: " + entry->error;
            return nullptr;
        }
        PyObject* fn = PyDict_GetItemString(PyModule_GetDict(entry->module), func.c_str());  // borrowed
        if (fn == nullptr) {
            why = "the hook file " + file + " has no function " + func;
            return nullptr;
        }
        if (!PyCallable_Check(fn)) {
            why = std::string("the hook ") + func + " of " + file + " is not callable (it is a " +
                  Py_TYPE(fn)->tp_name + ")";
            return nullptr;
        }
        Py_INCREF(fn);
        return fn;
    }
    why = "the hook file " + file + " changed while it was being loaded, " + std::to_string(kLoadTries) + " times";
    return nullptr;
}

void clear() {
    std::lock_guard<std::mutex> lock(g_modulesMutex);
    for (auto& kv : g_modules) {
        if (kv.second) drop(*kv.second);
    }
    g_modules.clear();
}

}  // namespace pymodules
}  // namespace sorv
