// Internal to the Python hook: the hook modules, each imported from its own
// file under a module name of its own, so that two files with the same name
// in different folders, and folders named like standard modules, cannot
// mix. Thread-safe: the functions take the interpreter lock themselves, and
// two files are imported at once; clear() runs only once no load is under
// way (the interpreter's end).
#pragma once

#include <Python.h>

#include <string>

namespace sorv {
namespace pymodules {

// The module of the hook file `file` (a path as configured), imported on the
// first call for this file text and cached, a failure with its reason too.
// Borrowed reference, or null with `why` saying what went wrong. The file's
// folder is appended to sys.path once (as a path entry, never as program
// text), so that the hook can import modules beside it.
PyObject* moduleOf(const std::string& file, std::string& why);

// Function `func` of the hook file `file`: a new reference to a callable, or
// null with `why` naming the file and function and what is wrong.
PyObject* functionOf(const std::string& file, const std::string& func, std::string& why);

// Releases every cached module. Caller holds the interpreter lock.
void clear();

}  // namespace pymodules
}  // namespace sorv
