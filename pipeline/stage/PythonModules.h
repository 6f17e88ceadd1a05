// Internal to the Python hook: the hook modules, each imported from its own
// file under a module name of its own, so that two files with the same name
// in different folders, and folders named like standard modules, cannot
// mix. A module is the code of the bytes its file held when they were read,
// and of the modules of its folder it imports as they were then
// (PythonFolders.h).
//
// Who keeps a module (HookOwner.h): the owner in scope when it is loaded
// (a pipeline) keeps it, and every later load of the same file for that
// owner gets the same module, whatever the file or its folder hold by then;
// a load without an owner gets the module of the file's bytes as they are
// now (a file replaced by other bytes, or whose folder's modules changed,
// is imported again, under a new name) and the process keeps the newest one
// of each file. Loads for other owners share a module while the file's
// bytes and its folder's modules are unchanged. A module, and its folder's
// modules, are released (out of sys.modules, and collected) once no owner
// and no hook holds them.
//
// Each import runs on a thread of its own: a file whose import never
// returns holds that thread only. A load waits for the import; a load
// under a stopped scope gives up the wait (the import goes on, and a
// later load of the same bytes waits for it again).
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
// and what is wrong. Called without the interpreter lock. The file is read
// whole unless the owner in scope holds its module already; the module is
// compiled from the bytes read, not from any byte code beside the file,
// and no byte code is written. A failed import is kept too, with its
// reason. The hook imports the modules of its folder as its own; no folder
// enters sys.path. With `hold`, the caller gets a share of the module: the
// module is not released while the share lives.
PyObject* functionOf(const std::string& file, const std::string& func, std::string& why,
                     std::shared_ptr<void>* hold = nullptr);

// Releases every module and what start() made. Caller holds the
// interpreter lock; shares given out before then release nothing.
void clear();

}  // namespace pymodules
}  // namespace sorv
