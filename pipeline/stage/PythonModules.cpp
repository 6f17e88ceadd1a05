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
#include <vector>

#include "HookFiles.h"
#include "HookOwner.h"
#include "PythonFolders.h"
#include "PythonSnapshot.h"
#include "PythonSupport.h"

namespace sorv {
namespace pymodules {

namespace {

// Where an import stands once made: in use (holders, or its import under
// way), being released, kept (released, but something still refers to its
// module, which a later load of the same bytes takes back), or gone.
enum class State { IN_USE, RELEASING, KEPT, GONE };

// One import of a hook file: the module made from the bytes `source`, with
// the modules of its folder as `snapshot` shows it.
struct Entry {
    Entry(std::string path, std::string known, std::string bytes, pysnapshot::Snapshot folderThen,
          std::string whose, std::string moduleName)
        : file(std::move(path)),
          key(std::move(known)),
          source(std::move(bytes)),
          snapshot(std::move(folderThen)),
          realm(std::move(whose)),
          name(std::move(moduleName)) {}
    const std::string file;                // the path as configured
    const std::string key;                 // what it is known by: its realm, the path and the bytes (Found)
    const std::string source;              // the file's bytes the module is made from
    const pysnapshot::Snapshot snapshot;   // its folder as the load found it
    const std::string realm;               // whose import it is (HookFiles.h)
    const std::string name;                // its name in sys.modules
    // Under the interpreter lock: the module (one reference held while in
    // use); null when the import failed or the entry is not in use.
    PyObject* module = nullptr;
    // Under the interpreter lock: the modules of the file's folder the
    // import uses (one reference held while in use).
    PyObject* folder = nullptr;
    // Under the interpreter lock: the exception of a failed import, until
    // the first load that reports the failure prints it.
    PyObject* exception = nullptr;
    // Under the interpreter lock: a weak reference to the token in the
    // module's globals (PythonFolders.h), which tells whether anything still
    // keeps the module after its release.
    PyObject* token = nullptr;
    // Under the registry's mutex: the module is being made ready on a
    // thread (imported, or taken back), which sets `error` (why the import
    // failed) before it ends; others read `error` once it has ended.
    bool importing = true;
    std::string error;
    int holders = 0;  // shares given out and alive
    State state = State::IN_USE;
    // Found by its key: not once its folder was found changed after its
    // import (what the import read may then be other bytes than its key's).
    bool listed = true;
};

// The imports. Threads the process does not join reach them (an import that
// never returns, and a pipeline's run that outlives the pipeline, whose
// hooks are released as the run's thread ends, perhaps while the process
// exits), so they are made once and never destroyed.
//
// Lock order: the mutex may be taken while the interpreter lock is held,
// never the interpreter lock while the mutex is held, and no Python code
// runs under the mutex. The mutex guards the tables, not the imports: a
// file whose import never ends holds up only the loads of those bytes, and
// those only until their stop.
struct Registry {
    std::mutex mutex;
    std::condition_variable changed;
    // Key -> the entry a load of those bytes shares (in use or kept).
    std::map<std::string, std::shared_ptr<Entry>> byKey;
    // Every entry not gone (clear() ends them all).
    std::set<std::shared_ptr<Entry>> live;
    // Numbers the modules' names: "sorv_hook_<n>".
    unsigned imports = 0;
};

Registry& registry() {
    static Registry* r = new Registry;
    return *r;
}

// How soon a load waiting for an import sees its scope's stop.
constexpr std::chrono::milliseconds kStopPoll{50};
// Times a hook file and its folder are read before a load gives up because
// they keep changing.
constexpr int kReadAttempts = 3;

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

// What a load of a hook file finds: its bytes and its folder's snapshot.
struct Found {
    std::string source;
    pysnapshot::Snapshot folder;
    std::string realm;
    std::string key;  // the realm, the file as configured, its bytes' and its folder's digests
};

std::string keyOf(const std::string& realm, const std::string& file, const std::string& digest,
                  const pysnapshot::Snapshot& folder) {
    return realm + '\n' + file + '\n' + digest + '\n' + folder.digest;
}

std::string baseOf(const std::string& file) { return file.substr(file.find_last_of('/') + 1); }

// Reads the hook file `file` and the snapshot of its folder so that they
// agree (the file's bytes are those the snapshot lists: a file replaced in
// between is read again). False with `why` when they cannot be read.
bool readHook(const std::string& file, Found& found, std::string& why) {
    const std::string base = baseOf(file);
    for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
        if (!readFile(file, found.source, why)) return false;
        if (!pysnapshot::take(folderOf(file), found.folder, why)) {
            why = "the hook file " + file + " cannot be loaded: " + why;
            return false;
        }
        const std::string digest = pysnapshot::digestOf(found.source);
        bool agree = true;
        for (const pysnapshot::Entry& e : found.folder.entries) {
            if (e.path == base) agree = e.kind == 'f' && e.digest == digest;
        }
        if (agree) {
            found.key = keyOf(found.realm, file, digest, found.folder);
            return true;
        }
    }
    why = "the hook file " + file + " cannot be loaded: it kept changing while it was read";
    return false;
}

// Reads the hook file `file` of `files` (HookFiles.h): its folder is the one
// they took, and the file must hold the bytes it held then. False with `why`
// when it is not one of their files or holds other bytes now.
bool readFixed(const std::string& file, const HookFiles& files, Found& found, std::string& why) {
    const pysnapshot::Snapshot* folder = files.folder(folderOf(file));
    const pysnapshot::Entry* entry = folder != nullptr ? pysnapshot::find(*folder, baseOf(file)) : nullptr;
    if (entry == nullptr || entry->kind != 'f') {
        why = "the hook file " + file + " cannot be loaded: it is not one of the files stored for the pipeline "
              "when it was made";
        return false;
    }
    if (!readFile(file, found.source, why)) return false;
    const std::string digest = pysnapshot::digestOf(found.source);
    if (digest != entry->digest) {
        why = "the hook file " + file + " cannot be loaded: it no longer holds the bytes stored for the pipeline "
              "when it was made";
        return false;
    }
    found.folder = *folder;
    found.realm = files.realm();
    found.key = keyOf(found.realm, file, digest, found.folder);
    return true;
}

// Takes `entry` out of the tables: it is gone. The registry's mutex held.
void forgetLocked(const std::shared_ptr<Entry>& entry) {
    Registry& r = registry();
    entry->state = State::GONE;
    r.live.erase(entry);
    auto it = r.byKey.find(entry->key);
    if (it != r.byKey.end() && it->second == entry) r.byKey.erase(it);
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

bool tokenAlive(const Entry& entry) {
    return entry.token != nullptr && PyWeakref_GetObject(entry.token) != Py_None;
}

// Releases `entry`, marked RELEASING, now that nothing holds it: its modules
// leave sys.modules and are freed (they refer to each other, hence the
// collection), unless something still refers to them (an atexit function,
// a thread running their code, another module); then the entry is kept,
// and a later load of the same bytes takes it back rather than importing
// them once more. Kept entries whose modules have gone since are forgotten.
void releaseNow(const std::shared_ptr<Entry>& entry) {
    Registry& r = registry();
    pysupport::GilLock gil;
    dropModules(*entry);
    PyGC_Collect();
    pyfolders::sweep();
    std::vector<std::shared_ptr<Entry>> gone;
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        if (entry->state == State::RELEASING) {
            if (entry->listed && tokenAlive(*entry)) {
                entry->state = State::KEPT;
            } else {
                gone.push_back(entry);
            }
        }
        for (const auto& other : r.live) {
            if (other->state == State::KEPT && !tokenAlive(*other)) gone.push_back(other);
        }
        for (const auto& one : gone) forgetLocked(one);
    }
    r.changed.notify_all();
    for (const auto& one : gone) Py_CLEAR(one->token);
}

// A share of an entry: the entry's module stays in use while one lives.
struct Hold {
    explicit Hold(std::shared_ptr<Entry> e) : entry(std::move(e)) {}
    ~Hold() {
        Registry& r = registry();
        bool release = false;
        {
            std::lock_guard<std::mutex> lock(r.mutex);
            release = --entry->holders == 0 && !entry->importing && entry->state == State::IN_USE;
            if (release) entry->state = State::RELEASING;
        }
        if (release) releaseNow(entry);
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
    entry.folder = pyfolders::modulesOf(folderOf(entry.file), entry.snapshot, entry.realm);
    if (entry.folder != nullptr) {
        entry.module = pyfolders::importHook(entry.folder, entry.name, entry.file, entry.source);
    }
    if (entry.module == nullptr) {
        entry.error = pysupport::pendingErrorText();
        if (entry.error.empty()) entry.error = "the import failed";
        entry.exception = pysupport::takeError();
        return;
    }
    PyObject* token = PyDict_GetItemString(PyModule_GetDict(entry.module), "__sorv_import__");  // borrowed
    if (token != nullptr) entry.token = PyWeakref_NewRef(token, nullptr);
    if (entry.token == nullptr) PyErr_Clear();
}

// Imports `entry` and ends its import; releases it when nobody holds it
// then.
void runImport(const std::shared_ptr<Entry>& entry) {
    Registry& r = registry();
    {
        pysupport::GilLock gil;
        // A kept entry whose module had gone is imported afresh.
        Py_CLEAR(entry->module);
        Py_CLEAR(entry->folder);
        Py_CLEAR(entry->exception);
        Py_CLEAR(entry->token);
        entry->error.clear();
        importInto(*entry);
    }
    // What the import read is what the key names only if the folder held
    // those bytes all along: a folder found changed now may have been read
    // changed, and the import then serves only the loads that hold it. What
    // the snapshot does not list is no part of the import (its modules are
    // not found), so a file added meanwhile changes nothing.
    const bool unchanged = pysnapshot::holds(folderOf(entry->file), entry->snapshot);
    bool release = false;
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        entry->importing = false;
        if (!unchanged) {
            entry->listed = false;
            auto it = r.byKey.find(entry->key);
            if (it != r.byKey.end() && it->second == entry) r.byKey.erase(it);
        }
        release = entry->holders == 0 && entry->state == State::IN_USE;
        if (release) entry->state = State::RELEASING;
    }
    r.changed.notify_all();
    if (!unchanged) {
        pysupport::GilLock gil;
        if (entry->folder != nullptr) pyfolders::forget(entry->folder);
    }
    if (release) releaseNow(entry);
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

// Makes the kept `entry` (marked importing by the caller) ready again: its
// module, still alive, returns to sys.modules with the modules of its
// folder; when it has gone meanwhile, its bytes are imported again.
void takeBack(const std::shared_ptr<Entry>& entry) {
    Registry& r = registry();
    bool back = false;
    {
        pysupport::GilLock gil;
        PyObject* token = entry->token != nullptr ? PyWeakref_GetObject(entry->token) : Py_None;  // borrowed
        PyObject* module = token != Py_None ? PyObject_GetAttrString(token, "module") : nullptr;
        PyObject* folder =
            module != nullptr ? pyfolders::modulesOf(folderOf(entry->file), entry->snapshot, entry->realm) : nullptr;
        if (folder != nullptr && PyDict_SetItemString(PyImport_GetModuleDict(), entry->name.c_str(), module) == 0) {
            entry->module = module;
            entry->folder = folder;
            back = true;
        } else {
            Py_XDECREF(module);
            if (folder != nullptr) {
                pyfolders::release(folder);
                Py_DECREF(folder);
            }
            PyErr_Clear();
        }
    }
    if (!back) {
        startImport(entry);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        entry->importing = false;
    }
    r.changed.notify_all();
}

// A share of the import of `found` (the bytes of `file` and its folder):
// the entry of those bytes (in use, its import perhaps under way, or kept
// and taken back), else a new import, started here. Null with `why` when
// the calling thread's scope is stopped while an entry of those bytes is
// being released.
std::shared_ptr<Hold> importOf(const std::string& file, Found& found, std::string& why) {
    Registry& r = registry();
    std::unique_lock<std::mutex> lock(r.mutex);
    for (;;) {
        auto it = r.byKey.find(found.key);
        if (it == r.byKey.end()) {
            auto entry = std::make_shared<Entry>(file, found.key, std::move(found.source), std::move(found.folder),
                                                 found.realm, "sorv_hook_" + std::to_string(++r.imports));
            r.byKey[entry->key] = entry;
            r.live.insert(entry);
            std::shared_ptr<Hold> made = holdLocked(entry);
            lock.unlock();
            startImport(entry);
            return made;
        }
        const std::shared_ptr<Entry> entry = it->second;
        switch (entry->state) {
            case State::IN_USE: return holdLocked(entry);
            case State::KEPT: {
                entry->state = State::IN_USE;
                entry->importing = true;
                std::shared_ptr<Hold> back = holdLocked(entry);
                lock.unlock();
                takeBack(entry);
                return back;
            }
            case State::GONE:  // not listed; defensive
                r.byKey.erase(it);
                break;
            case State::RELEASING:
                // Settled in a moment: kept, or gone.
                if (HookOwner::stopped()) {
                    why = "the pipeline was stopped before the hook file " + file + " was loaded";
                    return nullptr;
                }
                r.changed.wait_for(lock, kStopPoll);
                break;
        }
    }
}

// Waits until the import of `entry` has ended, or the calling thread's
// scope is stopped first.
enum class Wait { IMPORTED, STOPPED, DROPPED };
Wait waitImported(const Entry& entry) {
    Registry& r = registry();
    std::unique_lock<std::mutex> lock(r.mutex);
    while (entry.importing && entry.state != State::GONE) {
        if (HookOwner::stopped()) return Wait::STOPPED;
        r.changed.wait_for(lock, kStopPoll);
    }
    return entry.state == State::GONE ? Wait::DROPPED : Wait::IMPORTED;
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
        // An owner with the pipeline's files loads them as they were taken;
        // otherwise the file and its folder are read as they are now.
        Found found;
        const HookFiles* files = owner != nullptr ? owner->files() : nullptr;
        if (files != nullptr ? !readFixed(file, *files, found, why) : !readHook(file, found, why)) return nullptr;
        share = importOf(file, found, why);
        if (!share) return nullptr;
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
    Registry& r = registry();
    std::set<std::shared_ptr<Entry>> live;
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        for (const auto& entry : r.live) entry->state = State::GONE;
        live.swap(r.live);
        r.byKey.clear();
    }
    r.changed.notify_all();
    for (const auto& entry : live) {
        dropModules(*entry);
        Py_CLEAR(entry->token);
    }
    pyfolders::stop();
}

}  // namespace pymodules
}  // namespace sorv
