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
// A folder's modules are those of its snapshot (PythonSnapshot.h): the
// names it held then, each module file imported only while it holds the
// bytes the snapshot names (no byte code is read from __pycache__ or
// written). They are shared by every hook of that folder, snapshot and
// realm (HookFiles.h: the client a pipeline was made for); hooks of another
// snapshot of the folder, or of another realm, get modules of their own,
// and what a hook imports later, too, comes from its snapshot. A folder's
// modules leave sys.modules once every hook import that used them is
// released, and come back with a later import of the same snapshot while
// something still keeps them alive (an atexit function, a thread running
// their code): they are never made twice. A compiled module is loaded from
// a path named by its bytes (new bytes are new code; the C library hands
// out the library loaded before from a path), a copy of its own for each
// realm and folder, and made once per copy and name; the process never
// unloads it, so the copies count against the bounds of
// HookFiles::compiledModuleBounds (a load past them fails with the reason).
//
// Every function must be called with the interpreter lock held. Imports
// run on the calling thread and may release that lock.
#pragma once

#include <Python.h>

#include <string>

#include "PythonSnapshot.h"

namespace sorv {
namespace pyfolders {

// Sets the folders' imports up in an interpreter just started: before any
// other function. False with a Python error pending when it fails.
bool start();

// Forgets what start() made, at the interpreter's end.
void stop();

// The modules of `folder` (a folder as configured) as `snapshot` shows it,
// for one hook import of `realm`: those made before for the same snapshot
// and realm (put back into sys.modules when they had left it), else new
// ones. New reference, or null with a Python error pending; each one given
// out is released once (release).
PyObject* modulesOf(const std::string& folder, const pysnapshot::Snapshot& snapshot, const std::string& realm);

// The hook import that got `modules` from modulesOf is gone: with the last
// one the modules leave sys.modules. Errors are cleared.
void release(PyObject* modules);

// `modules` (from modulesOf) serves no later hook import: its folder
// changed while a hook was imported from it. Errors are cleared.
void forget(PyObject* modules);

// Forgets the modules of snapshots that no hook uses and that nothing keeps
// alive any more; after a collection. Errors are cleared.
void sweep();

// Imports the hook file `file`, whose bytes are `source`, as module `name`
// (entered in sys.modules): its imports find the modules of `modules`
// first. Its globals get a token, `__sorv_import__`, which lives as long as
// they do (a weak reference to it tells whether anything still keeps the
// module). New reference, or null with the import's error pending (nothing
// is left in sys.modules then).
PyObject* importHook(PyObject* modules, const std::string& name, const std::string& file, const std::string& source);

}  // namespace pyfolders
}  // namespace sorv
