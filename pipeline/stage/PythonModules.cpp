#include "PythonModules.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include "HookOwner.h"
#include "PythonFolders.h"
#include "PythonSupport.h"

namespace sorv {
namespace pymodules {

namespace {

// One import of a hook file: the module made from the bytes `source`.
struct Entry {
    Entry(std::string path, std::string bytes, std::string moduleName)
        : file(std::move(path)), source(std::move(bytes)), name(std::move(moduleName)) {}
    const std::string file;    // the path as configured
    const std::string source;  // the file's bytes the module is made from
    const std::string name;    // its name in sys.modules
    // Under the interpreter lock, set by the import: one reference held;
    // null when the import failed or the entry was dropped.
    PyObject* module = nullptr;
    // Under the interpreter lock: the modules of the file's folder the
    // import used (one reference held); null when there were none.
    PyObject* folder = nullptr;
    // Under the interpreter lock: the exception of a failed import, until
    // the first load that reports the failure prints it.
    PyObject* exception = nullptr;
    // Under the registry's mutex: the import is under way on its own thread,
    // which sets `error` (why the import failed) before it ends; others
    // read `error` once it has ended.
    bool importing = true;
    std::string error;
    int holders = 0;       // shares given out and alive (registry's mutex)
    bool dropped = false;  // released: its module is gone (registry's mutex)
};

// The imports. Threads the process does not join reach them (an import that
// never returns, and a pipeline's run that outlives the pipeline, whose
// hooks are released as the run's thread ends, perhaps while the process
// exits), so they are made once and never destroyed. The mutex guards the
// tables, not the imports: a file whose import never ends holds up only the
// loads of those bytes, and those only until their stop.
struct Registry {
    std::mutex mutex;
    std::condition_variable imported;
    // File text as configured -> its newest import.
    std::map<std::string, std::shared_ptr<Entry>> modules;
    // Every entry not dropped (clear() drops them all).
    std::set<std::shared_ptr<Entry>> live;
    // Numbers the modules' names: "sorv_hook_<n>".
    unsigned importCount = 0;
};

Registry& registry() {
    static Registry* r = new Registry;
    return *r;
}

// How soon a load waiting for an import sees its scope's stop.
constexpr std::chrono::milliseconds kStopPoll{50};

// The process keeps the newest module of each file loaded without an owner.
HookOwner& processOwner() {
    static HookOwner* owner = new HookOwner();  // used until exit
    return *owner;
}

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

// Marks `entry` released and forgets it. The registry's mutex held.
void markDroppedLocked(const std::shared_ptr<Entry>& entry) {
    entry->dropped = true;
    registry().live.erase(entry);
    auto it = registry().modules.find(entry->file);
    if (it != registry().modules.end() && it->second == entry) registry().modules.erase(it);
}

// Releases the module of `entry` and the folder's modules it used, and
// takes them out of sys.modules; what still refers to them keeps them.
// Interpreter lock held.
void dropModules(Entry& entry) {
    if (entry.module != nullptr) {
        PyObject* modules = PyImport_GetModuleDict();
        PyObject* listed = PyDict_GetItemString(modules, entry.name.c_str());  // borrowed
        if (listed == entry.module && PyDict_DelItemString(modules, entry.name.c_str()) != 0) PyErr_Clear();
        Py_CLEAR(entry.module);
    }
    if (entry.folder != nullptr) {
        pyfolders::release(entry.folder);
        Py_CLEAR(entry.folder);
    }
    Py_CLEAR(entry.exception);
}

// Drops `entry`, marked dropped, now that nothing holds it: its modules and
// globals are freed (they refer to each other, hence the collection).
void dropNow(const std::shared_ptr<Entry>& entry) {
    pysupport::GilLock gil;
    dropModules(*entry);
    PyGC_Collect();
}

// A share of an entry: the entry's module stays while one lives.
struct Hold {
    explicit Hold(std::shared_ptr<Entry> e) : entry(std::move(e)) {}
    ~Hold() {
        bool drop = false;
        {
            std::lock_guard<std::mutex> lock(registry().mutex);
            drop = --entry->holders == 0 && !entry->importing && !entry->dropped;
            if (drop) markDroppedLocked(entry);
        }
        if (drop) dropNow(entry);
    }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    const std::shared_ptr<Entry> entry;
};

// A new share of `entry`. The registry's mutex held.
std::shared_ptr<Hold> holdLocked(const std::shared_ptr<Entry>& entry) {
    ++entry->holders;
    return std::make_shared<Hold>(entry);
}

// Imports the bytes `entry.source` into `entry`. Interpreter lock held.
void importInto(Entry& entry) {
    entry.folder = pyfolders::modulesOf(folderOf(entry.file));
    if (entry.folder != nullptr) {
        entry.module = pyfolders::importHook(entry.folder, entry.name, entry.file, entry.source);
    }
    if (entry.module == nullptr) {
        entry.error = pysupport::pendingErrorText();
        if (entry.error.empty()) entry.error = "the import failed";
        entry.exception = pysupport::takeError();
    }
}

// Imports `entry` and ends its import; drops it when nobody holds it then.
void runImport(const std::shared_ptr<Entry>& entry) {
    {
        pysupport::GilLock gil;
        importInto(*entry);
    }
    bool drop = false;
    {
        std::lock_guard<std::mutex> lock(registry().mutex);
        entry->importing = false;
        drop = entry->holders == 0 && !entry->dropped;
        if (drop) markDroppedLocked(entry);
    }
    registry().imported.notify_all();
    if (drop) dropNow(entry);
}

// Starts the import of `entry` on a thread of its own (on the calling
// thread when no thread can be made).
void startImport(const std::shared_ptr<Entry>& entry) {
    try {
        std::thread([entry]() { runImport(entry); }).detach();
    } catch (const std::system_error&) {
        runImport(entry);
    }
}

// A share of the import of the bytes `source` of `file`: the newest one
// when it is of these bytes and the modules of the file's folder are
// unchanged since (or it is still under way), else a new one, started here.
std::shared_ptr<Hold> importOf(const std::string& file, const std::string& source) {
    for (;;) {
        std::shared_ptr<Entry> newest;
        std::shared_ptr<Hold> seen;
        {
            std::lock_guard<std::mutex> lock(registry().mutex);
            auto it = registry().modules.find(file);
            if (it != registry().modules.end()) newest = it->second;
            if (newest && newest->source == source) {
                seen = holdLocked(newest);
                // Its module comes from the import under way.
                if (newest->importing) return seen;
            }
        }
        if (seen) {
            // Reads the files of the folder's modules: not under the cache
            // mutex.
            pysupport::GilLock gil;
            // A dropped entry (the interpreter's end) has no folder left.
            if (seen->entry->folder != nullptr && pyfolders::current(seen->entry->folder)) return seen;
        }
        std::shared_ptr<Hold> made;
        {
            std::lock_guard<std::mutex> lock(registry().mutex);
            auto it = registry().modules.find(file);
            // Another load took the place meanwhile: its import may serve.
            if ((it != registry().modules.end() ? it->second : nullptr) != newest) continue;
            auto entry = std::make_shared<Entry>(file, source, "sorv_hook_" + std::to_string(++registry().importCount));
            registry().modules[file] = entry;
            registry().live.insert(entry);
            made = holdLocked(entry);
        }
        startImport(made->entry);
        return made;  // `seen`, another import's, is given back here
    }
}

// Waits until the import of `entry` has ended, or the calling thread's
// scope is stopped first.
enum class Wait { IMPORTED, STOPPED, DROPPED };
Wait waitImported(const Entry& entry) {
    std::unique_lock<std::mutex> lock(registry().mutex);
    while (entry.importing && !entry.dropped) {
        if (HookOwner::stopped()) return Wait::STOPPED;
        registry().imported.wait_for(lock, kStopPoll);
    }
    return entry.dropped ? Wait::DROPPED : Wait::IMPORTED;
}

}  // namespace

bool start() { return pyfolders::start(); }

PyObject* functionOf(const std::string& file, const std::string& func, std::string& why,
                     std::shared_ptr<void>* hold) {
    HookOwner* owner = HookOwner::current();
    const std::string key = "python module " + file;
    std::shared_ptr<Hold> share = owner ? std::static_pointer_cast<Hold>(owner->held(key)) : nullptr;
    if (!share) {
        if (HookOwner::stopped()) {
            why = "the pipeline was stopped before the hook file " + file + " was loaded";
            return nullptr;
        }
        std::string source;
        if (!readFile(file, source, why)) return nullptr;
        share = importOf(file, source);
        (owner ? *owner : processOwner()).keep(key, share);
    }
    const std::shared_ptr<Entry>& entry = share->entry;
    switch (waitImported(*entry)) {
        case Wait::IMPORTED: break;
        case Wait::STOPPED:
            why = "the pipeline was stopped while the hook file " + file + " was being imported (its import has "
                  "not returned)";
            return nullptr;
        case Wait::DROPPED:
            why = "the hook file " + file + " cannot be loaded: the Python interpreter has been ended";
            return nullptr;
    }
    pysupport::GilLock gil;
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
    if (hold) *hold = share;
    return fn;
}

void clear() {
    std::set<std::shared_ptr<Entry>> live;
    {
        std::lock_guard<std::mutex> lock(registry().mutex);
        for (const auto& entry : registry().live) entry->dropped = true;
        live.swap(registry().live);
        registry().modules.clear();
    }
    registry().imported.notify_all();
    for (const auto& entry : live) dropModules(*entry);
    pyfolders::stop();
}

}  // namespace pymodules
}  // namespace sorv
