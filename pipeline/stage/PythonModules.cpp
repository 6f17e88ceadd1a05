#include "PythonModules.h"

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "PythonFolders.h"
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
    // Under the interpreter lock: the modules of the file's folder the
    // import used (one reference held); null when there were none.
    PyObject* folder = nullptr;
    // Under the interpreter lock: the exception of a failed import, until
    // the first load that reports the failure prints it (a load that tries
    // again does not).
    PyObject* exception = nullptr;
    bool dropped = false;  // another import took its place: its module is released
    // Under g_modulesMutex: the import is under way, on the thread that
    // made the entry, which sets `error` (why the import failed) before it
    // ends; others read `error` once it has ended.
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

// Releases the module of `entry`, whose place another import took, and
// takes it out of sys.modules; functions handed out from it keep what they
// use. Interpreter lock held.
void drop(Entry& entry) {
    if (entry.module != nullptr) {
        PyObject* modules = PyImport_GetModuleDict();
        PyObject* listed = PyDict_GetItemString(modules, entry.name.c_str());  // borrowed
        if (listed == entry.module && PyDict_DelItemString(modules, entry.name.c_str()) != 0) PyErr_Clear();
        Py_CLEAR(entry.module);
    }
    Py_CLEAR(entry.folder);
    Py_CLEAR(entry.exception);
    entry.dropped = true;
}

// Imports the bytes `entry->source` of `file` into `entry`. Interpreter
// lock held.
void importInto(Entry& entry, const std::string& file) {
    entry.folder = pyfolders::modulesOf(folderOf(file));
    if (entry.folder != nullptr) entry.module = pyfolders::importHook(entry.folder, entry.name, file, entry.source);
    if (entry.module == nullptr) {
        entry.error = pysupport::pendingErrorText();
        if (entry.error.empty()) entry.error = "the import failed";
        entry.exception = pysupport::takeError();
    }
}

// The import of the bytes `source` of `file`: the cached one when these
// bytes were imported last at this file text and the modules of the file's
// folder are unchanged since, else a new one made here. Returns with the
// import ended.
std::shared_ptr<Entry> importOf(const std::string& file, const std::string& source) {
    for (;;) {
        std::shared_ptr<Entry> seen;
        {
            std::unique_lock<std::mutex> lock(g_modulesMutex);
            std::shared_ptr<Entry>& slot = g_modules[file];
            // An import of this file under way, on another thread, may be of
            // these bytes: its module comes from that import.
            g_imported.wait(lock, [&slot]() { return !slot || !slot->importing; });
            seen = slot;
        }
        if (seen && seen->source == source) {
            // Reads the files of the folder's modules: not under the cache
            // mutex, which the interpreter's end takes with the lock held.
            pysupport::GilLock gil;
            if (!seen->dropped && seen->folder != nullptr && pyfolders::current(seen->folder)) return seen;
        }
        std::shared_ptr<Entry> entry;
        {
            std::lock_guard<std::mutex> lock(g_modulesMutex);
            std::shared_ptr<Entry>& slot = g_modules[file];
            // Another load took the slot meanwhile: its import may serve.
            if (slot != seen) continue;
            slot = std::make_shared<Entry>(source, "sorv_hook_" + std::to_string(++g_importCount));
            entry = slot;
        }
        {
            pysupport::GilLock gil;
            if (seen) drop(*seen);
            importInto(*entry, file);
        }
        {
            std::lock_guard<std::mutex> lock(g_modulesMutex);
            entry->importing = false;
        }
        g_imported.notify_all();
        return entry;
    }
}

}  // namespace

bool start() { return pyfolders::start(); }

PyObject* functionOf(const std::string& file, const std::string& func, std::string& why) {
    for (int attempt = 0; attempt < kLoadTries; ++attempt) {
        std::string source;
        if (!readFile(file, source, why)) return nullptr;
        std::shared_ptr<Entry> entry = importOf(file, source);
        pysupport::GilLock gil;
        // Other bytes of the file may have taken this import's place since:
        // they are the hook now. An import that failed while other files of
        // its folder took the place of its modules may have failed for that
        // alone.
        if (entry->dropped) continue;
        if (entry->module == nullptr && entry->folder != nullptr && pyfolders::superseded(entry->folder)) continue;
        if (entry->module == nullptr) {
            why = "the hook file " + file + " cannot be loaded: " + entry->error;
            if (PyObject* exception = std::exchange(entry->exception, nullptr)) {
                pysupport::printException(exception);
                Py_DECREF(exception);
            }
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
    why = "the hook file " + file + " or its folder changed while it was being loaded, " +
          std::to_string(kLoadTries) + " times";
    return nullptr;
}

void clear() {
    {
        std::lock_guard<std::mutex> lock(g_modulesMutex);
        for (auto& kv : g_modules) {
            if (kv.second) drop(*kv.second);
        }
        g_modules.clear();
    }
    pyfolders::stop();
}

}  // namespace pymodules
}  // namespace sorv
