// Internal to the Python hook: the hook modules, each imported from its own
// file under a module name of its own, so that two files with the same name
// in different folders, and folders named like standard modules, cannot
// mix. An import is known by the bytes it runs with: the bytes of its file
// and the snapshot of its folder (PythonSnapshot.h: every file there, data
// files read at import as much as modules, by content). The module is the
// code of those bytes, and imports the modules of its folder as that
// snapshot shows them (PythonFolders.h).
//
// Who keeps a module (HookOwner.h): the owner in scope when it is loaded
// (a pipeline) keeps it, and every later load of the same file for that
// owner gets the same module, whatever the file or its folder hold by then.
// An owner with hook files (HookFiles.h) loads its file and folder as they
// were taken; one without, and a load without an owner, the bytes as they
// are now (the process keeps the newest module of each file loaded without
// an owner). Loads of the same bytes for the same realm (HookFiles.h; ""
// without hook files) share one import, also while it is under way; other
// bytes (the file's, or any file's of its folder), and other realms, get
// an import of their own, never one begun on other files or for another
// realm. A module, and its folder's modules,
// are released (out of sys.modules, and collected) once no owner and no
// hook holds them. One that something still refers to after its release (a
// function registered with atexit, a thread running its code, another
// module) cannot be freed: it is kept, and the next load of the same bytes
// takes it back rather than importing them once more, so that no bytes are
// ever imported twice at once.
//
// Each import runs on a thread of its own: a file whose import never
// returns holds that thread only. A load waits for the import; a load
// under a stopped scope gives up the wait (the import goes on, and a
// later load of the same bytes waits for it again). When an import has
// ended, its folder is read again: one found changed may have been read
// changed, and the import then serves only the loads that hold it.
//
// Thread-safe: the functions take the interpreter lock themselves, and two
// files are imported at once; start() and clear() run only while no load
// is under way (the interpreter's start and end).
#pragma once

#include <Python.h>

#include <memory>
#include <string>

namespace sorv {
namespace pymodules {

// Sets up, in an interpreter just started, the imports of the modules in
// the hooks' folders. Caller holds the interpreter lock; false with a
// Python error pending when it fails (every hook then fails to load).
bool start();

// Function `func` of the hook file `file` (a path as configured): a new
// reference to a callable, or null with `why` naming the file and function
// and what is wrong. Called without the interpreter lock. The file and its
// folder are read whole unless the owner in scope holds its module
// already; the module is compiled from the bytes read, not from any byte
// code beside the file, and no byte code is written. A failed import is
// kept too, with its reason, while a load holds it. The hook imports the
// modules of its folder as its own; no folder enters sys.path. With `hold`,
// the caller gets a share of the module: the module is not released while
// the share lives.
PyObject* functionOf(const std::string& file, const std::string& func, std::string& why,
                     std::shared_ptr<void>* hold = nullptr);

// Releases every module and what start() made. Caller holds the
// interpreter lock; shares given out before then release nothing.
void clear();

}  // namespace pymodules
}  // namespace sorv
