// Internal to the Python hook: the hook modules, each imported from its own
// file under a module name of its own, so that two files with the same name
// in different folders, and folders named like standard modules, cannot
// mix. A module is the code of the bytes its file held when they were read,
// and of the modules of its folder it imports as they were then
// (PythonFolders.h): a file replaced by other bytes, or whose folder's
// modules changed, is imported again (under a new name), and what ran from
// the old bytes is never handed out again. Thread-safe: the functions take
// the interpreter lock themselves, and two files are imported at once;
// start() and clear() run only while no load is under way (the
// interpreter's start and end).
#pragma once

#include <Python.h>

#include <string>

namespace sorv {
namespace pymodules {

// Sets up, in an interpreter just started, the imports of the modules in
// the hooks' folders. Caller holds the interpreter lock; false with a
// Python error pending when it fails (every hook then fails to load).
bool start();

// Function `func` of the hook file `file` (a path as configured): a new
// reference to a callable, or null with `why` naming the file and function
// and what is wrong. The file is read whole at each call; its module is
// imported on the first call for these bytes at this file text and cached,
// a failure with its reason too, until the bytes change or the modules of
// its folder that it imported change. The module is compiled from the bytes
// read, not from any byte code beside the file, and no byte code is
// written. The hook imports the modules of its folder as its own; no folder
// enters sys.path.
PyObject* functionOf(const std::string& file, const std::string& func, std::string& why);

// Releases every cached module and what start() made. Caller holds the
// interpreter lock.
void clear();

}  // namespace pymodules
}  // namespace sorv
