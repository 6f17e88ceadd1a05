/*
 * Sets up, in the embedded interpreter, the import machinery for hook modules and the files of
 * their folders, and gives C++ the calls that drive it. start compiles the Python source above
 * once and runs it into a module of its own, kept in g_folders. Running it puts a finder at the
 * front of sys.meta_path and replaces importlib.import_module. modulesOf turns a folder snapshot
 * into a shared Folder object, which importHook uses to run a hook's source; release, forget and
 * sweep then manage when that Folder's modules leave sys.modules and when it is dropped. Every
 * call touches Python objects, so each needs the interpreter lock, and start must succeed before
 * any Folder can be made.
 */
#include "PythonFolders.h"

#include "HookFiles.h"
#include "PythonSnapshot.h"

namespace sorv {
namespace pyfolders {

namespace {

// The Python side, run once per interpreter in a module of its own (not in
// sys.modules). A hook module and every module imported from its folder
// get builtins of their own whose __import__ is their Folder's; the Folder
// resolves a name to the folder's module when the folder holds one, and
// hands every other name to the interpreter's import. Folder modules live in
// sys.modules under the Folder's package, "sorv_folder_<n>", whose
// submodules only the finder below knows how to load: from the bytes of the
// file, never from byte code beside it.
const char kSource[] = R"PY(
import _imp
import builtins
import functools
import hashlib
import importlib
import importlib.machinery as machinery
import importlib.util
import itertools
import os
import sys
import threading
import weakref

_import = builtins.__import__
_import_module = importlib.import_module


class _Token:
    """Put into the globals of every module a Folder makes. It lives as long
    as those globals, which may outlive the module object (a function
    registered with atexit, a thread running the module's code or another
    module refers to them), and leads back to the module."""

    __slots__ = ("module", "__weakref__")

    def __init__(self, module):
        self.module = module


_SUFFIXES = tuple(suffix for suffixes in (machinery.EXTENSION_SUFFIXES, machinery.SOURCE_SUFFIXES,
                                            machinery.BYTECODE_SUFFIXES) for suffix in suffixes)


def _module_names(names):
    """Of the names in a folder, those an import could take for a module or
    package: files with a module's suffix, and names without a dot."""
    return frozenset(n for n in names if n.endswith(_SUFFIXES) or "." not in n)


class _Builtins(dict):
    """The builtins of a folder's modules: the interpreter's, with the
    folder's __import__; a name added to the interpreter's builtins later is
    found too."""

    def __missing__(self, key):
        return builtins.__dict__[key]


class _Own:
    """What the loaders of a folder's modules share: files are read through
    the Folder, which checks their bytes, and modules get its builtins."""

    def __init__(self, fullname, path, folder):
        super().__init__(fullname, path)
        self._folder = folder

    def get_data(self, path):
        return self._folder.read(path)

    def exec_module(self, module):
        module.__builtins__ = self._folder.builtins
        self._folder.made(module)
        super().exec_module(module)


class _Source(_Own, machinery.SourceFileLoader):
    """Compiles the bytes the file holds (`data` when given): no byte code is
    read or written."""

    def __init__(self, fullname, path, folder, data=None):
        super().__init__(fullname, path, folder)
        self._data = data

    def get_data(self, path):
        if self._data is not None and path == self.path:
            return self._data
        return super().get_data(path)

    def get_code(self, fullname):
        path = self.get_filename(fullname)
        return compile(self.get_data(path), path, "exec", dont_inherit=True)


class _Bytecode(_Own, machinery.SourcelessFileLoader):
    """A .pyc file the folder holds (not one of __pycache__)."""


# Compiled modules, which the process never unloads. Each is loaded from a
# path named by its bytes (an in-memory file of its own), since the C
# library's dlopen of a path already loaded hands out the library loaded
# then, whatever the file holds now: new bytes are new code. Each realm and
# folder loads a copy of its own (a library of its own, its static data
# too), so that hooks of other clients or other folders never share its
# module or its state. Within one, each is made once: the same bytes under
# the same name give the module made before, so that a module that may be
# set up only once (NumPy's core) is never set up again there. A module
# that records itself in the interpreter rather than in its library
# (pybind11's registry) can then be set up by one realm and folder only:
# the others' imports of it fail with its own error.
#
# Every copy stays for the life of the process, so copies count against the
# bounds of their Folder (MiB, 0: none), by realm and in all, each its size
# rounded up to a whole MiB (a copy also holds a file handle).
_extensions = {}  # (realm, folder, SHA-256, name in the folder) -> module
_extension_files = {}  # (realm, folder, SHA-256) -> descriptor of the copy (open for good: its path is the library's)
_extension_lock = threading.RLock()  # two imports of the same bytes make one module
_MIB = 1 << 20
_charged = {}  # realm -> MiB of its copies
_charged_all = 0  # MiB of all copies


def _charge(folder, path, size):
    """Counts a new copy of the compiled module `path` (`size` bytes) for
    the realm of `folder`, or raises ImportError when that would pass a
    bound. Under _extension_lock."""
    global _charged_all
    cost = max(1, -(-size // _MIB))
    mine = _charged.get(folder.realm, 0)
    why = None
    if folder.realm_bound and mine + cost > folder.realm_bound:
        why = ("the compiled modules the hooks of its client have loaded take %d of the %d MiB one client's hooks "
               "may load" % (mine, folder.realm_bound))
    elif folder.process_bound and _charged_all + cost > folder.process_bound:
        why = "the compiled modules all hooks have loaded take %d of the %d MiB they may load" % (
            _charged_all, folder.process_bound)
    if why is not None:
        raise ImportError("the compiled module %s cannot be loaded: its copy would take %d MiB more, and %s (a "
                          "loaded compiled module stays for the life of the process, which cannot unload it; each "
                          "copy counts its size rounded up to a whole MiB)" % (path, cost, why), path=path)
    _charged[folder.realm] = mine + cost
    _charged_all += cost
    return cost


def _uncharge(folder, cost):
    global _charged_all
    _charged[folder.realm] -= cost
    _charged_all -= cost


class _Extension(_Own, machinery.ExtensionFileLoader):
    """A compiled module of the folder, from _extensions."""

    def create_module(self, spec):
        folder = self._folder
        data = folder.read(self.path, keep=False)
        copy = (folder.realm, folder.folder, folder.digest_of(self.path))
        self._key = copy + (spec.name[len(folder.name) + 1:],)
        with _extension_lock:
            module = _extensions.get(self._key)
            self._made = module is None
            if module is None:
                module = self._load(spec, copy, data)
                module.__file__ = self.path
                _extensions[self._key] = module
        folder.extensions[spec.name] = self._key
        return module

    def _load(self, spec, copy, data):
        fd = _extension_files.get(copy)
        if fd is None:
            cost = _charge(self._folder, self.path, len(data))
            try:
                fd = os.memfd_create("sorv-extension", os.MFD_CLOEXEC)
            except BaseException:
                _uncharge(self._folder, cost)
                raise
            try:
                view = memoryview(data)
                while view:
                    view = view[os.write(fd, view):]
            except BaseException:
                os.close(fd)
                _uncharge(self._folder, cost)
                raise
            _extension_files[copy] = fd
        origin = "/proc/self/fd/%d" % fd
        if not os.path.exists(origin):
            raise ImportError("the compiled module %s cannot be loaded: its copy is opened through /proc/self/fd, "
                              "which this system does not show" % self.path, path=self.path)
        return _imp.create_dynamic(machinery.ModuleSpec(spec.name, self, origin=origin))

    def exec_module(self, module):
        if not self._made:
            return
        try:
            _imp.exec_dynamic(module)
        except BaseException:
            # A module of several phases may be made again.
            with _extension_lock:
                if _extensions.get(self._key) is module:
                    del _extensions[self._key]
            raise


class _Empty:
    """A package without __init__: a Folder's own, or a folder without
    __init__ inside it."""

    def __init__(self, folder):
        self._folder = folder

    def create_module(self, spec):
        return None

    def exec_module(self, module):
        module.__builtins__ = self._folder.builtins
        self._folder.made(module)


_KINDS = ((machinery.EXTENSION_SUFFIXES, _Extension), (machinery.SOURCE_SUFFIXES, _Source),
          (machinery.BYTECODE_SUFFIXES, _Bytecode))


class Folder:
    """The modules of one hook folder as its snapshot shows it (`entries`,
    known by `digest`) for the hooks of one realm, under the package `name`.
    Its names are those of the snapshot, whatever the folder holds later, and
    a module file is imported only while it holds the bytes the snapshot
    names. The hooks of that folder, snapshot and realm share it, lazily
    too. Its modules leave sys.modules once the last hook that uses it is
    released (`users`), and come back with it while they are still alive: it
    is kept, to serve that snapshot again, as long as a module it made
    lives."""

    def __init__(self, folder, digest, entries, number, realm):
        self.folder = folder
        self.digest = digest
        self.realm = realm
        self.process_bound = 0  # MiB of compiled copies in all and by realm (set by folder())
        self.realm_bound = 0
        self.name = "sorv_folder_%d" % number
        self.builtins = _Builtins(builtins.__dict__)
        self.builtins["__import__"] = self.__import__
        self.builtins.hook_folder = self
        self.kinds = {}  # path -> (kind, SHA-256) as the snapshot has it
        self.children = {}  # folder -> the names in it
        for rel, kind, sha in entries:
            parts = rel.split("/")
            path = os.path.join(folder, *parts)
            self.kinds[path] = (kind, sha)
            self.children.setdefault(os.path.join(folder, *parts[:-1]), set()).add(parts[-1])
        self.top = _module_names(self.listing(folder))
        self.lookups = {}  # (folder, name) -> what locate found
        self.files = {}  # path -> the bytes read from it
        self.owned = {}  # top-level name -> whether the folder holds it
        self.users = 0  # hook imports that use it (under _lock)
        self.tokens = []  # weak references to the tokens of the modules it made
        self.taken = {}  # name -> weak reference to the token of a module taken out of sys.modules
        self.extensions = {}  # name -> key in _extensions of a compiled module
        self._package()

    def _package(self):
        spec = machinery.ModuleSpec(self.name, _Empty(self), is_package=True)
        spec.submodule_search_locations.append(self.folder)
        sys.modules[self.name] = importlib.util.module_from_spec(spec)

    def listing(self, directory):
        return self.children.get(directory, ())

    def kind(self, path):
        return self.kinds.get(path, ("", ""))[0]

    def digest_of(self, path):
        return self.kinds.get(path, ("", ""))[1]

    def read(self, path, keep=True):
        data = self.files.get(path)
        if data is not None:
            return data
        with open(path, "rb") as f:
            data = f.read()
        if self.kind(path) != "f" or hashlib.sha256(data).hexdigest() != self.digest_of(path):
            raise ImportError("%s no longer holds the bytes it held when the hook was loaded (a hook imports the "
                              "files of its folder as they were then)" % path, path=path)
        return self.files.setdefault(path, data) if keep else data

    def made(self, module):
        token = _Token(module)
        module.__dict__["__sorv_import__"] = token
        self.tokens.append(weakref.ref(token))

    def alive(self):
        self.tokens = [ref for ref in self.tokens if ref() is not None]
        return bool(self.tokens)

    def locate(self, directory, name):
        """Where the path finder would find module `name` in `directory` of
        the snapshot: (file, loader class), (folder, None) for a folder
        without __init__, or None."""
        key = (directory, name)
        if key in self.lookups:
            return self.lookups[key]
        names = self.listing(directory)
        found = None
        if name in names:
            sub = os.path.join(directory, name)
            if self.kind(sub) == "d":
                inner = self.listing(sub)
                for suffixes, loader in _KINDS:
                    for suffix in suffixes:
                        init = os.path.join(sub, "__init__" + suffix)
                        if found is None and "__init__" + suffix in inner and self.kind(init) == "f":
                            found = (init, loader)
                if found is None:
                    found = (sub, None)
        if found is None or found[1] is None:
            for suffixes, loader in _KINDS:
                for suffix in suffixes:
                    path = os.path.join(directory, name + suffix)
                    if name + suffix in names and self.kind(path) == "f":
                        self.lookups[key] = (path, loader)
                        return self.lookups[key]
        self.lookups[key] = found
        return found

    def take_out(self):
        """Takes the folder's modules out of sys.modules: what still refers
        to them keeps them, and put_back finds those."""
        prefix = self.name + "."
        for key in list(sys.modules):
            if key == self.name or key.startswith(prefix):
                module = sys.modules.pop(key, None)
                token = getattr(module, "__dict__", {}).get("__sorv_import__")
                if isinstance(token, _Token) and token.module is module:
                    self.taken[key] = weakref.ref(token)

    def put_back(self):
        """Returns the modules take_out took that are still alive, and the
        compiled ones, to sys.modules."""
        for key, ref in self.taken.items():
            token = ref()
            if token is not None:
                sys.modules.setdefault(key, token.module)
        self.taken.clear()
        for key, made in self.extensions.items():
            if made in _extensions:
                sys.modules.setdefault(key, _extensions[made])
        if self.name not in sys.modules:
            self._package()
        prefix = self.name + "."
        for key in [k for k in sys.modules if k.startswith(prefix)]:
            parent, _, child = key.rpartition(".")
            if parent in sys.modules:
                try:
                    setattr(sys.modules[parent], child, sys.modules[key])
                except AttributeError:
                    pass

    def find_spec(self, fullname, path):
        last = fullname.rpartition(".")[2]
        for directory in path if path is not None else [self.folder]:
            found = self.locate(directory, last)
            if found is None:
                continue
            where, loader = found
            if loader is None:
                spec = machinery.ModuleSpec(fullname, _Empty(self), is_package=True)
                spec.submodule_search_locations.append(where)
                return spec
            return importlib.util.spec_from_file_location(fullname, where, loader=loader(fullname, where, self))
        raise ModuleNotFoundError("No module named %r in %s" % (fullname[len(self.name) + 1:], self.folder),
                                  name=fullname)

    def owns(self, top):
        owned = self.owned.get(top)
        if owned is None:
            found = self.locate(self.folder, top)
            # As on a search path, a folder without __init__ is a module only
            # when no module of its name is found elsewhere.
            owned = found is not None and (found[1] is not None or not _found_elsewhere(top))
            self.owned[top] = owned
        return owned

    def full_name(self, name, package, level):
        """The sys.modules name of module `name` imported at `level` from
        `package` when it is one of the folder's, else None."""
        if level == 0:
            top = name.partition(".")[0]
            return self.name + "." + name if top and self.owns(top) else None
        if not package or (package != self.name and not package.startswith(self.name + ".")):
            return None
        bits = package.rsplit(".", level - 1)
        if len(bits) < level:
            raise ImportError("attempted relative import beyond top-level package")
        return bits[0] + "." + name if name else bits[0]

    def load(self, full, fromlist):
        return _import(full, None, None, fromlist, 0) if fromlist else _import_module(full)

    def __import__(self, name, globals=None, locals=None, fromlist=(), level=0):
        package = None
        if level and globals:
            package = globals.get("__package__")
            if package is None and globals.get("__spec__") is not None:
                package = globals["__spec__"].parent
        full = self.full_name(name, package, level)
        if full is None:
            return _import(name, globals, locals, fromlist, level)
        module = self.load(full, fromlist)
        if fromlist or level:
            return module
        # "import a.b" binds the top-level module a.
        top = self.name + "." + name.partition(".")[0]
        return sys.modules.get(top) or self.load(top, ())

    def import_module(self, name, package):
        level = len(name) - len(name.lstrip("."))
        if level and package:
            package = self.full_name(package, None, 0) or package
        full = self.full_name(name[level:], package, level) if not level or package else None
        if full is None:
            return _import_module(name, package)
        return self.load(full, ())

    def import_hook(self, name, path, data):
        """The hook module `name` made from `data`, the bytes of `path`."""
        loader = _Source(name, path, self, data)
        spec = importlib.util.spec_from_file_location(name, path, loader=loader, submodule_search_locations=None)
        module = importlib.util.module_from_spec(spec)
        sys.modules[name] = module
        try:
            loader.exec_module(module)
        except BaseException:
            if sys.modules.get(name) is module:
                del sys.modules[name]
            raise
        return module


def _found_elsewhere(name):
    try:
        return importlib.util.find_spec(name) is not None
    except (ImportError, ValueError):
        return True


_lock = threading.Lock()
_numbers = itertools.count(1)
_folders = {}  # (realm, folder, digest) -> its Folder, while in use or while a module it made lives


def folder(path, digest, entries, realm, process_bound, realm_bound):
    with _lock:
        found = _folders.get((realm, path, digest))
        if found is None:
            found = Folder(path, digest, entries, next(_numbers), realm)
            _folders[(realm, path, digest)] = found
        elif found.users == 0:
            found.put_back()
        found.users += 1
        found.process_bound = process_bound
        found.realm_bound = realm_bound
        return found


def release(modules):
    """One hook import that used `modules` (a Folder) is released; with the
    last one the Folder's modules leave sys.modules."""
    with _lock:
        modules.users -= 1
        if modules.users == 0:
            modules.take_out()


def forget(modules):
    """`modules` serves no later hook import: its folder changed while a
    hook was imported from it."""
    with _lock:
        key = (modules.realm, modules.folder, modules.digest)
        if _folders.get(key) is modules:
            del _folders[key]


def sweep():
    """Forgets the Folders that no hook uses and whose modules have all gone."""
    with _lock:
        for key, found in list(_folders.items()):
            if found.users == 0 and not found.alive():
                del _folders[key]


class _Finder:
    """Finds the modules inside a Folder's package while it is in
    sys.modules. Nothing else finds them: the path finder would read byte
    code beside them."""

    @staticmethod
    def find_spec(fullname, path=None, target=None):
        top, dot, _ = fullname.partition(".")
        spec = getattr(sys.modules.get(top), "__spec__", None) if dot else None
        loader = getattr(spec, "loader", None)
        if not isinstance(loader, _Empty):
            return None
        return loader._folder.find_spec(fullname, path)

    @staticmethod
    def invalidate_caches():
        pass


@functools.wraps(_import_module)
def import_module(name, package=None):
    # Called from a folder's module, it imports as that module's import
    # statement would.
    try:
        modules = getattr(sys._getframe(1).f_builtins, "hook_folder", None)
    except ValueError:
        modules = None
    if isinstance(modules, Folder):
        return modules.import_module(name, package)
    return _import_module(name, package)


sys.meta_path.insert(0, _Finder)
importlib.import_module = import_module
)PY";

// The module run from kSource; one reference, under the interpreter lock.
PyObject* g_folders = nullptr;

}  // namespace

bool start() {
    // Clears the reference first, so that if any step below fails g_folders stays null and
    // modulesOf reports that hook folder imports are not set up instead of using a stale module.
    Py_CLEAR(g_folders);
    // PyModule_New does not enter the module into sys.modules, so no import statement can reach
    // this code; only the pointer kept in g_folders can.
    PyObject* module = PyModule_New("sorv_hook_folders");
    if (module == nullptr) return false;
    // The dict is owned by the module, so it needs no DECREF here and stays valid as long as
    // `module` does.
    PyObject* globals = PyModule_GetDict(module);  // borrowed
    // The file name given here is the one that appears in tracebacks of errors raised from inside
    // the folder machinery.
    PyObject* code = Py_CompileString(kSource, "<sorv hook folders>", Py_file_input);
    PyObject* done = nullptr;
    // The module dict serves as both globals and locals, so the source's top-level definitions
    // (folder, release, forget, sweep, the classes) become attributes of the module, which is
    // where PyObject_CallMethod looks up those functions later. Evaluating the source changes the
    // interpreter's import system as a whole.
    if (code != nullptr && PyDict_SetItemString(globals, "__builtins__", PyEval_GetBuiltins()) == 0) {
        done = PyEval_EvalCode(code, globals, globals);
    }
    // The code object is only needed to evaluate the source once. XDECREF is used because
    // compilation may have failed and left it null.
    Py_XDECREF(code);
    // A null result means that PyModule_New, compilation, the __builtins__ assignment or the
    // module body raised. The Python error is left pending for the caller to print, and the
    // half-built module is dropped.
    if (done == nullptr) {
        Py_DECREF(module);
        return false;
    }
    // A module body evaluates to None; that result is only released.
    Py_DECREF(done);
    // g_folders takes over the single reference created by PyModule_New; stop releases it.
    g_folders = module;
    return true;
}

// After this, modulesOf fails with ImportError and release, forget and sweep do nothing, until
// start runs again.
void stop() { Py_CLEAR(g_folders); }

// Returns a new reference to the Folder for (realm, folder, snapshot digest), or null with a
// Python error pending. The Python folder() call shares one Folder per key and adds one to its
// users on each call. When users was 0, it also puts the Folder's surviving modules back into
// sys.modules. Each successful call therefore needs one matching release.
PyObject* modulesOf(const std::string& folder, const pysnapshot::Snapshot& snapshot, const std::string& realm) {
    if (g_folders == nullptr) {
        PyErr_SetString(PyExc_ImportError, "the imports of hook folders are not set up");
        return nullptr;
    }
    // If the list cannot be made, the loop does not run and path stays null. The call then falls
    // through to return null, with the allocation error still pending.
    PyObject* entries = PyList_New(static_cast<Py_ssize_t>(snapshot.entries.size()));
    for (size_t i = 0; entries != nullptr && i < snapshot.entries.size(); ++i) {
        const pysnapshot::Entry& e = snapshot.entries[i];
        // Decoding uses the file-system encoding with surrogateescape, so a relative path that is
        // not valid text still reaches Python and maps back to the same bytes when the Folder
        // joins it into a path.
        PyObject* rel = PyUnicode_DecodeFSDefault(e.path.c_str());
        // "N" passes ownership of rel to the tuple, so rel gets no DECREF here. "C" turns kind
        // into a one-character str, which Folder compares with "f" (file) and "d" (directory).
        // Each tuple is (relative path, kind, SHA-256 hex).
        PyObject* entry = rel != nullptr ? Py_BuildValue("(NCs)", rel, e.kind, e.digest.c_str()) : nullptr;
        if (entry == nullptr) {
            // On failure the whole list is dropped along with the tuples already stored. Slots not
            // yet filled are still null, which list deallocation accepts. Setting entries to null
            // also ends the loop.
            Py_CLEAR(entries);
        } else {
            // PyList_SET_ITEM takes over the reference to entry without releasing anything already
            // in the slot, which is correct only because the list is new and its slots are empty.
            PyList_SET_ITEM(entries, static_cast<Py_ssize_t>(i), entry);
        }
    }
    // Each conversion runs only when the one before it succeeded, so the first error stays the
    // pending one and nothing later overwrites it.
    PyObject* path = entries != nullptr ? PyUnicode_DecodeFSDefault(folder.c_str()) : nullptr;
    PyObject* whose = path != nullptr ? PyUnicode_DecodeFSDefault(realm.c_str()) : nullptr;
    PyObject* modules = nullptr;
    if (whose != nullptr) {
        // The bounds are read on every call, and folder() stores them on the Folder each time, so
        // the latest caller's bounds apply to all later compiled-module loads through that Folder.
        // They are in MiB, and 0 means no bound. For example, with a realm bound of 64 and 60 MiB
        // already charged, a 4.5 MiB compiled module costs ceil(4.5) = 5 MiB, and 60 + 5 > 64
        // makes its import raise ImportError.
        const HookFiles::Bounds bounds = HookFiles::compiledModuleBounds();
        // "OsOOKK" passes the folder path, the snapshot digest as a C string, the entry list, the
        // realm, and the process-wide and per-realm bounds as unsigned long long. These match
        // folder(path, digest, entries, realm, process_bound, realm_bound).
        modules = PyObject_CallMethod(g_folders, "folder", "OsOOKK", path, snapshot.digest.c_str(), entries, whose,
                                      static_cast<unsigned long long>(bounds.processMiB),
                                      static_cast<unsigned long long>(bounds.realmMiB));
    }
    // Folder copies what it needs from the entries into its own tables when it is built, so all
    // three arguments are released whether or not the call succeeded.
    Py_XDECREF(path);
    Py_XDECREF(whose);
    Py_XDECREF(entries);
    return modules;
}

namespace {
// Calls `function` of the folders' module with `modules`; errors are cleared.
void callWith(const char* function, PyObject* modules) {
    // Before start or after stop there is no module to call, and the request is silently ignored.
    if (g_folders == nullptr) return;
    // A null format calls the function with no arguments, which is how sweep is called.
    PyObject* done = modules != nullptr ? PyObject_CallMethod(g_folders, function, "O", modules)
                                        : PyObject_CallMethod(g_folders, function, nullptr);
    // Any exception is cleared, so these lifetime calls never leave an error pending for the
    // caller's next Python API call.
    if (done == nullptr) PyErr_Clear();
    Py_XDECREF(done);
}
}  // namespace

// Takes one use away from the Folder. When the count reaches 0, take_out removes the Folder's
// package and every submodule from sys.modules, keeping weak references to the ones it made so
// that a later modulesOf for the same key can restore those still alive. The caller's reference to
// `modules` is not released here.
void release(PyObject* modules) { callWith("release", modules); }

// Removes the Folder from the cache only if it is still the one stored under its (realm, folder,
// digest) key. A later modulesOf for that key then builds a new Folder with a new package number.
// The users count is unchanged, so every release is still owed.
void forget(PyObject* modules) { callWith("forget", modules); }

// Drops the cached Folders that have no users and none of whose token-carrying modules still
// exist. A module lives on while anything (an atexit function, a running thread, another module)
// refers to its globals, and as long as it does its Folder stays cached to serve the same
// snapshot.
void sweep() { callWith("sweep", nullptr); }

PyObject* importHook(PyObject* modules, const std::string& name, const std::string& file, const std::string& source) {
    // The path is used only as the module's file name and in tracebacks. The code is compiled from
    // `source`, not read again from disk, so a file changed since it was read does not affect this
    // import.
    PyObject* path = PyUnicode_DecodeFSDefault(file.c_str());
    // The bytes are built with an explicit length, so a source holding NUL bytes is passed whole
    // and compile() reports the problem.
    PyObject* bytes = PyBytes_FromStringAndSize(source.data(), static_cast<Py_ssize_t>(source.size()));
    PyObject* module = nullptr;
    if (path != nullptr && bytes != nullptr) {
        // "sOO" passes the module name as a str, followed by the decoded path and the source
        // bytes.
        module = PyObject_CallMethod(modules, "import_hook", "sOO", name.c_str(), path, bytes);
    }
    // import_hook keeps what it needs, so both arguments are released whether the import succeeded
    // or raised.
    Py_XDECREF(path);
    Py_XDECREF(bytes);
    return module;
}

}  // namespace pyfolders
}  // namespace sorv
