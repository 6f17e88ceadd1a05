#include "PythonFolders.h"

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
import builtins
import functools
import importlib
import importlib.machinery as machinery
import importlib.util
import itertools
import os
import sys
import threading

_import = builtins.__import__
_import_module = importlib.import_module


def _identity(path):
    st = os.stat(path)
    return (st.st_dev, st.st_ino, st.st_size, st.st_mtime_ns)


def _listing(directory, listings):
    names = listings.get(directory)
    if names is None:
        try:
            names = frozenset(os.listdir(directory))
        except OSError:
            names = frozenset()
        listings[directory] = names
    return names


def _locate(directory, name, listings):
    """Where the path finder would find module `name` in `directory`:
    (file, loader class), (folder, None) for a folder without __init__, or
    None. `listings` keeps the folder listings read."""
    names = _listing(directory, listings)
    portion = None
    if name in names:
        sub = os.path.join(directory, name)
        if os.path.isdir(sub):
            inner = _listing(sub, listings)
            for suffixes, loader in _KINDS:
                for suffix in suffixes:
                    init = os.path.join(sub, "__init__" + suffix)
                    if "__init__" + suffix in inner and os.path.isfile(init):
                        return (init, loader)
            portion = (sub, None)
    for suffixes, loader in _KINDS:
        for suffix in suffixes:
            path = os.path.join(directory, name + suffix)
            if name + suffix in names and os.path.isfile(path):
                return (path, loader)
    return portion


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
    the Folder, which records their bytes, and modules get its builtins."""

    def __init__(self, fullname, path, folder):
        super().__init__(fullname, path)
        self._folder = folder

    def get_data(self, path):
        return self._folder.read(path)

    def exec_module(self, module):
        module.__builtins__ = self._folder.builtins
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


class _Extension(_Own, machinery.ExtensionFileLoader):
    """A compiled module: the process loads its file once, so its record is
    the file's identity, not its bytes."""

    def create_module(self, spec):
        self._folder.files.setdefault(self.path, _identity(self.path))
        return super().create_module(spec)


class _Empty:
    """A package without __init__: a Folder's own, or a folder without
    __init__ inside it."""

    def __init__(self, folder):
        self._folder = folder

    def create_module(self, spec):
        return None

    def exec_module(self, module):
        module.__builtins__ = self._folder.builtins


_KINDS = ((machinery.EXTENSION_SUFFIXES, _Extension), (machinery.SOURCE_SUFFIXES, _Source),
          (machinery.BYTECODE_SUFFIXES, _Bytecode))


class Folder:
    """The modules of one hook folder as it was when the Folder was made,
    under the package `name`. The module names the folder held then are
    recorded (`top`, the folder listings read in `listings`), and what its
    imports found (`lookups`, `files`), so that unchanged() can tell whether
    they would find the same now. Its hooks keep importing from it, lazily
    too, whatever the folder holds later; it leaves sys.modules once the
    last hook that uses it is released (`users`)."""

    def __init__(self, folder, number):
        self.folder = folder
        self.name = "sorv_folder_%d" % number
        self.builtins = _Builtins(builtins.__dict__)
        self.builtins["__import__"] = self.__import__
        self.builtins.hook_folder = self
        self.listings = {}  # folder -> its names when first read
        self.top = _module_names(_listing(folder, self.listings))
        self.lookups = {}  # (folder, name) -> what _locate found
        self.files = {}  # path -> the bytes read from it (_identity for extensions)
        self.owned = {}  # top-level name -> whether the folder holds it
        self.users = 0  # hook imports that use it (under _lock)
        spec = machinery.ModuleSpec(self.name, _Empty(self), is_package=True)
        spec.submodule_search_locations.append(folder)
        sys.modules[self.name] = importlib.util.module_from_spec(spec)

    def read(self, path):
        data = self.files.get(path)
        if data is None:
            with open(path, "rb") as f:
                data = self.files.setdefault(path, f.read())
        return data

    def locate(self, directory, name):
        key = (directory, name)
        if key not in self.lookups:
            self.lookups[key] = _locate(directory, name, self.listings)
        return self.lookups[key]

    def unchanged(self):
        listings = {}
        if _module_names(_listing(self.folder, listings)) != self.top:
            return False
        for (directory, name), found in list(self.lookups.items()):
            if _locate(directory, name, listings) != found:
                return False
        for path, recorded in list(self.files.items()):
            try:
                if isinstance(recorded, tuple):
                    if _identity(path) != recorded:
                        return False
                    continue
                with open(path, "rb") as f:
                    if f.read() != recorded:
                        return False
            except OSError:
                return False
        return True

    def take_out(self):
        """Takes the folder's modules out of sys.modules: what still refers
        to them keeps them."""
        prefix = self.name + "."
        for key in list(sys.modules):
            if key == self.name or key.startswith(prefix):
                sys.modules.pop(key, None)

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
_folders = {}  # folder -> its current Folder


def folder(path):
    with _lock:
        found = _folders.get(path)
        if found is None or not found.unchanged():
            # The Folder it replaces stays with the hooks that use it.
            found = Folder(path, next(_numbers))
            _folders[path] = found
        found.users += 1
        return found


def release(modules):
    """One hook import that used `modules` (a Folder) is released; with the
    last one the Folder's modules leave sys.modules."""
    with _lock:
        modules.users -= 1
        if modules.users > 0:
            return
        if _folders.get(modules.folder) is modules:
            del _folders[modules.folder]
    modules.take_out()


def current(modules):
    return _folders.get(modules.folder) is modules and modules.unchanged()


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
    Py_CLEAR(g_folders);
    PyObject* module = PyModule_New("sorv_hook_folders");
    if (module == nullptr) return false;
    PyObject* globals = PyModule_GetDict(module);  // borrowed
    PyObject* code = Py_CompileString(kSource, "<sorv hook folders>", Py_file_input);
    PyObject* done = nullptr;
    if (code != nullptr && PyDict_SetItemString(globals, "__builtins__", PyEval_GetBuiltins()) == 0) {
        done = PyEval_EvalCode(code, globals, globals);
    }
    Py_XDECREF(code);
    if (done == nullptr) {
        Py_DECREF(module);
        return false;
    }
    Py_DECREF(done);
    g_folders = module;
    return true;
}

void stop() { Py_CLEAR(g_folders); }

PyObject* modulesOf(const std::string& folder) {
    if (g_folders == nullptr) {
        PyErr_SetString(PyExc_ImportError, "the imports of hook folders are not set up");
        return nullptr;
    }
    PyObject* path = PyUnicode_DecodeFSDefault(folder.c_str());
    if (path == nullptr) return nullptr;
    PyObject* modules = PyObject_CallMethod(g_folders, "folder", "O", path);
    Py_DECREF(path);
    return modules;
}

bool current(PyObject* modules) {
    if (g_folders == nullptr) return false;
    PyObject* answer = PyObject_CallMethod(g_folders, "current", "O", modules);
    const int yes = answer != nullptr ? PyObject_IsTrue(answer) : -1;
    Py_XDECREF(answer);
    if (yes < 0) PyErr_Clear();
    return yes == 1;
}

void release(PyObject* modules) {
    if (g_folders == nullptr) return;
    PyObject* done = PyObject_CallMethod(g_folders, "release", "O", modules);
    if (done == nullptr) PyErr_Clear();
    Py_XDECREF(done);
}

PyObject* importHook(PyObject* modules, const std::string& name, const std::string& file, const std::string& source) {
    PyObject* path = PyUnicode_DecodeFSDefault(file.c_str());
    PyObject* bytes = PyBytes_FromStringAndSize(source.data(), static_cast<Py_ssize_t>(source.size()));
    PyObject* module = nullptr;
    if (path != nullptr && bytes != nullptr) {
        module = PyObject_CallMethod(modules, "import_hook", "sOO", name.c_str(), path, bytes);
    }
    Py_XDECREF(path);
    Py_XDECREF(bytes);
    return module;
}

}  // namespace pyfolders
}  // namespace sorv
