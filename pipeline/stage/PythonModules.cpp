#include "PythonModules.h"

#include <condition_variable>
#include <map>
#include <mutex>

#include "PythonSupport.h"

namespace sorv {
namespace pymodules {

namespace {

struct Entry {
    PyObject* module = nullptr;  // one reference held; null when the import failed
    std::string error;           // why the import failed
    bool importing = true;       // its import is under way, on another thread
};

// Guards the cache, not the imports: a file whose import never ends (its
// code waits for something that does not come) holds up only the hooks of
// that file, not every other file's.
std::mutex g_modulesMutex;
std::condition_variable g_imported;
// File text as configured -> its module. Under g_modulesMutex.
std::map<std::string, Entry> g_modules;
// Numbers the modules' names: "sorv_hook_<n>". Under g_modulesMutex.
unsigned g_importCount = 0;

std::string folderOf(const std::string& file) {
    const auto sep = file.find_last_of('/');
    if (sep == std::string::npos) return ".";
    return sep == 0 ? "/" : file.substr(0, sep);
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

// importlib: a source loader for the file under `name`, a spec from it, the
// module made from the spec, entered in sys.modules and executed. New
// reference, or null with a Python error pending.
PyObject* importFile(const std::string& file, const std::string& name) {
    PyObject* machinery = PyImport_ImportModule("importlib.machinery");
    PyObject* util = machinery != nullptr ? PyImport_ImportModule("importlib.util") : nullptr;
    PyObject* pyName = PyUnicode_FromString(name.c_str());
    PyObject* pyPath = PyUnicode_DecodeFSDefault(file.c_str());
    PyObject* loader = nullptr;
    PyObject* spec = nullptr;
    PyObject* module = nullptr;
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
        PyObject* done = entered ? PyObject_CallMethod(loader, "exec_module", "O", module) : nullptr;
        if (done == nullptr) {
            Py_CLEAR(module);
        }
        Py_XDECREF(done);
    }
    if (module == nullptr && entered) {
        // Keep the pending error of the import while the entry goes.
        PyObject *t, *v, *tb;
        PyErr_Fetch(&t, &v, &tb);
        if (PyDict_DelItem(PyImport_GetModuleDict(), pyName) != 0) PyErr_Clear();
        PyErr_Restore(t, v, tb);
    }
    Py_XDECREF(spec);
    Py_XDECREF(loader);
    Py_XDECREF(pyPath);
    Py_XDECREF(pyName);
    Py_XDECREF(util);
    Py_XDECREF(machinery);
    return module;
}

}  // namespace

PyObject* moduleOf(const std::string& file, std::string& why) {
    std::unique_lock<std::mutex> lock(g_modulesMutex);
    auto cached = g_modules.find(file);
    if (cached == g_modules.end()) {
        cached = g_modules.emplace(file, Entry()).first;
        const std::string name = "sorv_hook_" + std::to_string(++g_importCount);
        lock.unlock();
        Entry entry;
        {
            pysupport::GilLock gil;
            addSearchFolder(folderOf(file));
            entry.module = importFile(file, name);
            if (entry.module == nullptr) {
                entry.error = pysupport::pendingErrorText();
                if (entry.error.empty()) entry.error = "the import failed";
                pysupport::printError();
            }
        }
        entry.importing = false;
        lock.lock();
        cached->second = std::move(entry);  // map entries stay where they are
        g_imported.notify_all();
    } else {
        // The same file on another thread: its module comes from that import.
        g_imported.wait(lock, [&cached]() { return !cached->second.importing; });
    }
    if (cached->second.module == nullptr) why = "the hook file " + file + " cannot be loaded: " + cached->second.error;
    return cached->second.module;
}

PyObject* functionOf(const std::string& file, const std::string& func, std::string& why) {
    PyObject* module = moduleOf(file, why);
    if (module == nullptr) return nullptr;
    pysupport::GilLock gil;
    PyObject* fn = PyDict_GetItemString(PyModule_GetDict(module), func.c_str());  // borrowed
    if (fn == nullptr) {
        why = "the hook file " + file + " has no function " + func;
        return nullptr;
    }
    if (!PyCallable_Check(fn)) {
        why = std::string("the hook ") + func + " of " + file + " is not callable (it is a " + Py_TYPE(fn)->tp_name +
              ")";
        return nullptr;
    }
    Py_INCREF(fn);
    return fn;
}

void clear() {
    std::lock_guard<std::mutex> lock(g_modulesMutex);
    for (auto& kv : g_modules) Py_XDECREF(kv.second.module);
    g_modules.clear();
}

}  // namespace pymodules
}  // namespace sorv
