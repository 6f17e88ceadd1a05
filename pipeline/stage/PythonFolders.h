// Internal to the Python hook: the modules a hook imports from its own
// folder. They are that folder's own: a top-level name that a module file
// or package in the hook's folder holds is imported from there, before the
// interpreter's modules of that name, and under a name of the folder's own
// ("sorv_folder_<n>.<name>"), so that no other folder's hooks see them,
// whether through an import statement, importlib.import_module or a
// relative import inside a package. Hook folders are not on sys.path.
// Every other name (the standard library, NumPy) imports as before and is
// shared.
//
// A folder's modules are made from the bytes their files hold (no byte code
// is read from __pycache__ or written) and shared by every hook of that
// folder while those files hold the same bytes and the names looked up in
// the folder find what they found. Once they no longer do, the folder's
// next hook gets modules made anew, and the old ones leave sys.modules as
// soon as no import of them is under way; hooks imported before keep the
// modules they imported.
//
// Every function must be called with the interpreter lock held. Imports
// run on the calling thread and may release that lock.
#pragma once

#include <Python.h>

#include <string>

namespace sorv {
namespace pyfolders {

// Sets the folders' imports up in an interpreter just started: before any
// other function. False with a Python error pending when it fails.
bool start();

// Forgets what start() made, at the interpreter's end.
void stop();

// The modules of `folder` (a folder as configured): those made before while
// its files are unchanged, else new ones. New reference, or null with a
// Python error pending.
PyObject* modulesOf(const std::string& folder);

// Whether `modules` (from modulesOf) is still what modulesOf gives for its
// folder: reads the files its modules were made from. An error reads as
// false and is cleared.
bool current(PyObject* modules);

// Whether modules made anew for the same folder have taken the place of
// `modules`; reads no file.
bool superseded(PyObject* modules);

// Imports the hook file `file`, whose bytes are `source`, as module `name`
// (entered in sys.modules): its imports find the modules of `modules`
// first. New reference, or null with the import's error pending (nothing
// is left in sys.modules then).
PyObject* importHook(PyObject* modules, const std::string& name, const std::string& file, const std::string& source);

}  // namespace pyfolders
}  // namespace sorv
