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
// folder while those files hold the same bytes, the folder holds the same
// module names and the names looked up in it find what they found. Once
// they no longer do, the folder's next hook gets modules made anew, while
// hooks imported before keep theirs: what they import later, too, comes
// from the folder as it was when their modules were made (the names it held
// then). A folder's modules leave sys.modules once every hook import that
// used them is released.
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

// The modules of `folder` (a folder as configured) for one hook import:
// those made before while its files are unchanged, else new ones. New
// reference, or null with a Python error pending; each one given out is
// released once (release).
PyObject* modulesOf(const std::string& folder);

// The hook import that got `modules` from modulesOf is gone: with the last
// one the modules leave sys.modules. Errors are cleared.
void release(PyObject* modules);

// Whether `modules` (from modulesOf) is still what modulesOf gives for its
// folder: reads the files its modules were made from. An error reads as
// false and is cleared.
bool current(PyObject* modules);

// Imports the hook file `file`, whose bytes are `source`, as module `name`
// (entered in sys.modules): its imports find the modules of `modules`
// first. New reference, or null with the import's error pending (nothing
// is left in sys.modules then).
PyObject* importHook(PyObject* modules, const std::string& name, const std::string& file, const std::string& source);

}  // namespace pyfolders
}  // namespace sorv
