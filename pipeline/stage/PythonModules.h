// Internal to the Python hook: the hook modules, each imported from its own
// file under a module name of its own, so that two files with the same name
// in different folders, and folders named like standard modules, cannot
// mix. A module is the code of the bytes its file held when they were read:
// a file replaced by other bytes is imported again (under a new name), and
// what ran from the old bytes is never handed out again. Thread-safe: the
// functions take the interpreter lock themselves, and two files are
// imported at once; clear() runs only once no load is under way (the
// interpreter's end).
#pragma once

#include <Python.h>

#include <string>

namespace sorv {
namespace pymodules {

// Function `func` of the hook file `file` (a path as configured): a new
// reference to a callable, or null with `why` naming the file and function
// and what is wrong. The file is read whole at each call; its module is
// imported on the first call for these bytes at this file text and cached,
// a failure with its reason too, until the bytes change. The module is
// compiled from the bytes read, not from any byte code beside the file, and
// no byte code is written. The file's folder is appended to sys.path once
// (as a path entry, never as program text), so that the hook can import
// modules beside it.
PyObject* functionOf(const std::string& file, const std::string& func, std::string& why);

// Releases every cached module. Caller holds the interpreter lock.
void clear();

}  // namespace pymodules
}  // namespace sorv
