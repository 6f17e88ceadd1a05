// For whom a thread makes hooks: the pipeline whose stages it builds. The
// hook kinds that load code (the Python hook's modules, PythonModules.h)
// keep what they load for the owner in scope on the loading thread: the
// owner's later hooks of the same file get that code again, whatever has
// changed on disk since, and the code is released once neither the owner
// nor a hook made from it is left. Without an owner in scope the process
// keeps the newest code of each file until the file or its folder changes.
// An owner made with HookFiles (HookFiles.h) loads the files they name as
// they were when they were taken, for the realm they name; one made without
// them loads the files as they are when its first hooks are made.
//
// A Scope also carries the stop of the work it covers: once the stop flag
// is set, a load that waits for code another thread is still loading (an
// import that may never return) gives up, and later loads under that scope
// fail at once, so that the stages can be given up and the thread freed.
//
// Thread-safe. The owner is made and released by its pipeline; the hook
// kinds keep their share in it by key.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "HookFiles.h"

namespace sorv {

class HookOwner {
public:
    HookOwner() = default;
    // An owner whose hooks run `files` (null: the files as they are).
    explicit HookOwner(std::shared_ptr<const HookFiles> files) : m_pFiles(std::move(files)) {}
    // Gives back every share kept for the owner: code no other owner or hook
    // holds is released then (on the calling thread).
    ~HookOwner();
    HookOwner(const HookOwner&) = delete;
    HookOwner& operator=(const HookOwner&) = delete;

    // What its hooks run, or null: the files as they are when loaded.
    const HookFiles* files() const { return m_pFiles.get(); }

    // The share kept under `key` (a hook kind's, e.g. a file's module), or
    // null.
    std::shared_ptr<void> held(const std::string& key) const;
    // Keeps `share` under `key` until the owner ends, giving back the one it
    // replaces.
    void keep(const std::string& key, std::shared_ptr<void> share);

    // Makes the calling thread build hooks for `owner` (null: for the
    // process) and stop its loads once `*stop` is true (null: never) until
    // the scope ends; both must outlive the scope. Scopes nest.
    class Scope {
    public:
        Scope(HookOwner* owner, const std::atomic<bool>* stop);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        HookOwner* m_pOwner;
        const std::atomic<bool>* m_pStop;
    };
    // The owner in scope on the calling thread, or null.
    static HookOwner* current();
    // Whether the stop of the calling thread's scope has come.
    static bool stopped();

private:
    const std::shared_ptr<const HookFiles> m_pFiles;
    mutable std::mutex m_mutex;
    std::map<std::string, std::shared_ptr<void>> m_mapHeld;
};

}  // namespace sorv
