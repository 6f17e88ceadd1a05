// Who keeps a hook's modules (HookOwner.h): an owner keeps those its hooks
// were made with for its later hooks and its hooks' later imports, they are
// released once no owner or hook holds them, and a stopped owner's load
// gives up waiting for an import that does not return. An import is known
// by the bytes it runs with (its file's and every file's of its folder):
// other bytes never share or wait for it, compiled modules load from their
// bytes once, and a module still alive after its release is taken back,
// never imported again.
#include <gtest/gtest.h>

#include <Python.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <string>

#include "Callback.h"
#include "HookFiles.h"
#include "HookOwner.h"
#include "PythonCallback.h"
#include "hook_files.h"
#include "log_capture.h"
#include "temp_dir.h"

namespace sorv {
namespace {

// The value of the Python expression `expression` (an int).
long pythonInt(const std::string& expression) {
    PythonCallback::initPython();
    PyGILState_STATE gil = PyGILState_Ensure();
    PyObject* globals = PyModule_GetDict(PyImport_AddModule("__main__"));  // borrowed
    PyObject* value = PyRun_String(expression.c_str(), Py_eval_input, globals, globals);
    const long n = value != nullptr ? PyLong_AsLong(value) : -1;
    if (value == nullptr) PyErr_Print();
    Py_XDECREF(value);
    PyGILState_Release(gil);
    return n;
}

// The bytes of the file at `path`.
std::string fileBytes(const char* path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The hook made now for `owner`.
Callback::Ptr whoFor(const std::shared_ptr<HookOwner>& owner, const std::string& file) {
    static const std::atomic<bool> never{false};
    HookOwner::Scope scope(owner.get(), &never);
    return whoOf(file);
}

// A module and the modules of its folder it imported live as long as an
// owner or a hook holds them: an owner's later hooks get the modules its
// first ones were made with, whatever the files hold by then; other owners
// get the files as they are; once the last holder is gone the modules leave
// sys.modules and their objects are freed, and the next load imports them
// again.
TEST(HookModules, AModuleLivesAsLongAsTheOwnersAndHooksThatUseIt) {
    const std::string dir = sorv_test::makeTempDir("sorvowned");
    const std::string hook = dir + "/hk.py";
    // Each import records a weak reference to an object of the hook module
    // and one of its helper, and names itself.
    auto version = [&](const std::string& name) {
        writeTree(dir, {{"helper.py", "SORV_MARK = 'owned'\nclass _Kept:\n    pass\nKEPT = _Kept()\nNAME = '" + name +
                                          "'\n"},
                        {"hk.py", whoHook("import builtins, weakref\n"
                                          "import helper\n"
                                          "SORV_MARK = 'owned'\n"
                                          "class _Kept:\n    pass\n"
                                          "KEPT = _Kept()\n"
                                          "builtins.sorv_kept = getattr(builtins, 'sorv_kept', []) + "
                                          "[weakref.ref(KEPT), weakref.ref(helper.KEPT)]\n"
                                          "VERSION = '" + name + "'\n",
                                          "VERSION + ' with ' + helper.NAME")}});
    };
    auto alive = [] { return pythonInt("sum(r() is not None for r in getattr(__import__('builtins'), 'sorv_kept', []))"); };
    auto listed = [] {
        return pythonInt("sum(getattr(m, 'SORV_MARK', None) == 'owned' for m in list(__import__('sys').modules.values()))");
    };
    version("one");
    auto a = std::make_shared<HookOwner>();
    auto b = std::make_shared<HookOwner>();
    Callback::Ptr a1 = whoFor(a, hook);
    EXPECT_EQ("one with one", whoSays(a1));
    EXPECT_EQ(2, alive());
    EXPECT_EQ(2, listed());
    a1.reset();
    EXPECT_EQ(2, alive()) << "the owner keeps its modules without a hook";

    version("two");
    Callback::Ptr a2 = whoFor(a, hook);
    EXPECT_EQ("one with one", whoSays(a2)) << "an owner's later hooks get the modules its first ones were made with";
    Callback::Ptr b1 = whoFor(b, hook);
    EXPECT_EQ("two with two", whoSays(b1)) << "another owner gets the files as they are";
    EXPECT_EQ(4, alive());

    a.reset();
    EXPECT_EQ(4, alive()) << "a hook keeps its modules after its owner";
    a2.reset();
    EXPECT_EQ(2, alive()) << "the modules nobody holds are freed";
    EXPECT_EQ(2, listed()) << "the modules nobody holds leave sys.modules";
    b1.reset();
    b.reset();
    EXPECT_EQ(0, alive());
    EXPECT_EQ(0, listed());

    // A load without an owner imports the file again, and the process keeps it.
    EXPECT_EQ("two with two", whoSays(whoOf(hook)));
    EXPECT_EQ(2, alive());
    EXPECT_EQ("two with two", whoSays(whoOf(hook)));
    EXPECT_EQ(2, alive()) << "the process keeps the newest module of a file";
}

// A hook imports from its folder, lazily too, as the folder was when its
// modules were made: a module it had not imported yet is still found after
// the folder gained another one and later hooks got the folder anew, and the
// module gained is not found.
TEST(HookModules, AHookImportsLazilyFromItsFolderAsItWasWhenItWasMade) {
    const std::string dir = sorv_test::makeTempDir("sorvlazy");
    const std::string hook = dir + "/hk.py";
    writeTree(dir, {{"helper2.py", "NAME = 'helper2'\n"},
                    {"hk.py", whoHook("def _lazy(name):\n"
                                      "    try:\n"
                                      "        return __import__(name).NAME\n"
                                      "    except ImportError:\n"
                                      "        return 'no ' + name\n"
                                      "try:\n    import extra\nexcept ImportError:\n    extra = None\n",
                                      "', '.join([_lazy('helper2'), 'extra at import' if extra else "
                                      "'no extra at import', _lazy('extra')])")}});
    auto x = std::make_shared<HookOwner>();
    Callback::Ptr made = whoFor(x, hook);
    ASSERT_FALSE(made->failed());
    writeFile(dir + "/extra.py", "NAME = 'extra'\n");
    EXPECT_EQ("helper2, extra at import, extra", whoSays(whoOf(hook))) << "a hook made now gets the folder as it is";
    EXPECT_EQ("helper2, no extra at import, no extra", whoSays(made));
    EXPECT_EQ("helper2, no extra at import, no extra", whoSays(whoFor(x, hook)));
}

// A load stopped while it waits for an import that does not return gives
// up, whether the import is its own or another owner's; the import goes on
// on its own thread, and other bytes meanwhile (the file's own, or those of
// a module beside it) load without waiting for it.
TEST(HookModules, AStoppedLoadGivesUpWaitingForAnImportThatDoesNotReturn) {
    const std::string dir = sorv_test::makeTempDir("sorvhang");
    // The import's marks lie outside the hook's folder: its files are what
    // its import is known by.
    const std::string marks = sorv_test::makeTempDir("sorvhangmarks");
    const std::string hook = dir + "/hang.py";
    writeTree(dir, {{"helper.py", "import os, time\n"
                                  "open(os.path.join('" + marks + "', 'importing'), 'w').close()\n"
                                  "end = time.time() + 120\n"
                                  "while not os.path.exists(os.path.join('" + marks + "', 'go')) and "
                                  "time.time() < end:\n"
                                  "    time.sleep(0.01)\n"
                                  "SAYS = 'waited'\n"},
                    {"hang.py", whoHook("import helper\n", "helper.SAYS")}});
    sorv_test::LogCapture log(LOG_MASK_ERROR);
    struct Load {
        std::shared_ptr<HookOwner> owner = std::make_shared<HookOwner>();
        std::atomic<bool> stop{false};
        std::future<std::string> said;
    };
    auto start = [&hook](Load& load) {
        load.said = std::async(std::launch::async, [&load, &hook] {
            HookOwner::Scope scope(load.owner.get(), &load.stop);
            return whoSays(whoOf(hook));
        });
    };
    Load first, second;
    start(first);
    const bool importing = appears(marks + "/importing");
    start(second);
    if (importing) {
        second.stop = true;
        EXPECT_EQ(std::future_status::ready, second.said.wait_for(std::chrono::seconds(60)))
            << "a load waiting for another owner's import went on waiting after its stop";
        first.stop = true;
        EXPECT_EQ(std::future_status::ready, first.said.wait_for(std::chrono::seconds(60)))
            << "a load waiting for its own import went on waiting after its stop";
        // Other bytes beside the same hook file do not wait for the import
        // begun on the old ones, nor get it.
        writeFile(dir + "/helper.py", "SAYS = 'helped'\n");
        auto helped = std::async(std::launch::async, [&hook] { return whoSays(whoOf(hook)); });
        EXPECT_EQ(std::future_status::ready, helped.wait_for(std::chrono::seconds(60)))
            << "a load whose helper module has other bytes waited for the import begun on the old ones";
        // Nor do the file's own other bytes.
        writeFile(hook, whoHook("", "'quick'"));
        auto quick = std::async(std::launch::async, [&hook] { return whoSays(whoOf(hook)); });
        EXPECT_EQ(std::future_status::ready, quick.wait_for(std::chrono::seconds(60)))
            << "a load of other bytes waited for the import of the old ones";
        writeFile(marks + "/go", "");
        EXPECT_EQ("helped", helped.get());
        EXPECT_EQ("quick", quick.get());
    }
    writeFile(marks + "/go", "");
    ASSERT_TRUE(importing) << "the hook file was never imported";
    EXPECT_EQ("failed", first.said.get());
    EXPECT_EQ("failed", second.said.get());
    EXPECT_TRUE(log.contains("Python get-object hook: the pipeline was stopped while the hook file " + hook +
                             " was being imported (its import has not returned)"))
        << log.text();
}

// A data file a module reads as it is imported is part of what the import
// is known by: a load after it changed gets an import of its own, which
// reads the new bytes, while the owners of the old import keep theirs; the
// same bytes again share the import still in use.
TEST(HookModules, AnImportIsKnownByTheBytesOfEveryFileOfItsFolder) {
    const std::string dir = sorv_test::makeTempDir("sorvdata");
    const std::string hook = dir + "/hk.py";
    writeTree(dir, {{"labels.txt", "one"},
                    {"hk.py", whoHook("import builtins, os\n"
                                      "builtins.sorv_label_imports = getattr(builtins, 'sorv_label_imports', 0) + 1\n"
                                      "with open(os.path.join(os.path.dirname(__file__), 'labels.txt')) as f:\n"
                                      "    LABEL = f.read()\n",
                                      "LABEL")}});
    auto imports = [] { return pythonInt("__import__('builtins').sorv_label_imports"); };
    auto a = std::make_shared<HookOwner>();
    auto b = std::make_shared<HookOwner>();
    auto c = std::make_shared<HookOwner>();
    EXPECT_EQ("one", whoSays(whoFor(a, hook)));
    writeFile(dir + "/labels.txt", "two");
    EXPECT_EQ("two", whoSays(whoFor(b, hook))) << "a load after a data file of the folder changed got the import "
                                                  "made from its old bytes";
    EXPECT_EQ("one", whoSays(whoFor(a, hook))) << "an owner's later hooks get the import its first ones were made with";
    EXPECT_EQ(2, imports());
    writeFile(dir + "/labels.txt", "one");
    EXPECT_EQ("one", whoSays(whoFor(c, hook)));
    EXPECT_EQ(2, imports()) << "the same bytes were imported again while their import was in use";
}

// A module that something still refers to after its release (a function
// registered with atexit, a thread running its code) cannot be freed: it is
// kept, with the modules of its folder, and the next load of the same bytes
// takes it back rather than importing them once more.
TEST(HookModules, AModuleStillAliveAfterItsReleaseIsTakenBackNotImportedAgain) {
    const std::string dir = sorv_test::makeTempDir("sorvkept");
    const std::string hook = dir + "/hk.py";
    // Each copy of a module counts itself while it lives; the hook file
    // counts its imports and starts a thread, the helper registers an
    // atexit function.
    const std::string copy = "import builtins\n"
                             "class _Copy:\n"
                             "    def __init__(self):\n"
                             "        builtins.sorv_copies = getattr(builtins, 'sorv_copies', 0) + 1\n"
                             "    def __del__(self):\n"
                             "        builtins.sorv_copies -= 1\n"
                             "_COPY = _Copy()\n";
    writeTree(dir, {{"helper.py", copy + "import atexit\n"
                                         "def _at_exit():\n    return _COPY\n"
                                         "atexit.register(_at_exit)\n"},
                    {"hk.py", whoHook(copy + "import helper, threading\n"
                                             "builtins.sorv_kept_imports = getattr(builtins, 'sorv_kept_imports', 0) + 1\n"
                                             "_STOP = threading.Event()\n"
                                             "def _wait():\n    _STOP.wait()\n"
                                             "threading.Thread(target=_wait, name='sorv_kept', daemon=True).start()\n",
                                      "'%d copies, %d imports, %d threads' % (builtins.sorv_copies, "
                                      "builtins.sorv_kept_imports, "
                                      "sum(t.name == 'sorv_kept' for t in threading.enumerate()))")}});
    for (int round = 0; round < 3; ++round) {
        auto owner = std::make_shared<HookOwner>();
        Callback::Ptr made = whoFor(owner, hook);
        EXPECT_EQ("2 copies, 1 imports, 1 threads", whoSays(made))
            << "round " << round << ": a module kept alive after its release was imported again";
        made.reset();
        owner.reset();
    }
}

// A compiled module is loaded from its bytes: new bytes at the same path are
// new code (the C library would hand out the library loaded before from that
// path), and the same bytes are set up once in the process, so that a module
// that may be set up only once serves every load of its bytes.
TEST(HookModules, ACompiledModuleIsLoadedFromItsBytesAndSetUpOnce) {
    const std::string v1 = fileBytes(SORV_TEST_EXTENSION_V1);
    const std::string v2 = fileBytes(SORV_TEST_EXTENSION_V2);
    const std::string once = fileBytes(SORV_TEST_EXTENSION_ONCE);
    ASSERT_FALSE(v1.empty() || v2.empty() || once.empty());
    auto loadWith = [](const std::string& dir, const std::string& bytes) {
        writeTree(dir, {{"hk.py", whoHook("import ext\n", "str(ext.value()[0])")}});
        // Replaced as a download replaces a file: a new file under the name.
        writeFile(dir + "/ext.so.new", bytes);
        std::rename((dir + "/ext.so.new").c_str(), (dir + "/ext.so").c_str());
        auto owner = std::make_shared<HookOwner>();
        return whoSays(whoFor(owner, dir + "/hk.py"));
    };
    const std::string dir = sorv_test::makeTempDir("sorvext");
    EXPECT_EQ("1", loadWith(dir, v1));
    EXPECT_EQ("2", loadWith(dir, v2)) << "a compiled module's new bytes ran its old code";
    EXPECT_EQ("1", loadWith(dir, v1));
    const std::string onceDir = sorv_test::makeTempDir("sorvonce");
    for (int round = 0; round < 3; ++round) {
        EXPECT_EQ("3", loadWith(onceDir, once))
            << "round " << round << ": a compiled module set up once per process was set up again";
    }
}

// The hook `who` of `file`, made now for an owner of `files`.
Callback::Ptr whoFor(const std::shared_ptr<const HookFiles>& files, const std::string& file) {
    return whoFor(std::make_shared<HookOwner>(files), file);
}

// The hook files of `realm`: `folder` as it holds now.
std::shared_ptr<const HookFiles> filesOf(const std::string& realm, const std::string& folder) {
    auto files = std::make_shared<HookFiles>(realm);
    std::string why;
    EXPECT_TRUE(files->add(folder, why)) << why;
    return files;
}

// Names holding ':' (records and partial downloads beside stored files) and
// __pycache__ folders are no part of what an import is known by: a load
// after they appeared beside a hook shares the import in use.
TEST(HookModules, PartialDownloadsAndByteCodeFoldersAreNoPartOfAnImport) {
    const std::string dir = sorv_test::makeTempDir("sorvcolon");
    const std::string hook = dir + "/hk.py";
    writeTree(dir, {{"hk.py", whoHook("import builtins\n"
                                      "builtins.sorv_colon_imports = getattr(builtins, 'sorv_colon_imports', 0) + 1\n",
                                      "str(builtins.sorv_colon_imports)")}});
    auto a = std::make_shared<HookOwner>();
    Callback::Ptr first = whoFor(a, hook);
    EXPECT_EQ("1", whoSays(first));
    writeTree(dir, {{"x:part-123", "half a download"}, {"hk.py:origin", "http://h/hk.py\n"},
                    {"__pycache__/y.pyc", "no byte code"}});
    auto b = std::make_shared<HookOwner>();
    EXPECT_EQ("1", whoSays(whoFor(b, hook)))
        << "a load after a partial download (x:part-123), a record (hk.py:origin) and __pycache__/y.pyc appeared "
           "beside the hook imported it again: they were taken for files of its folder";
}

// A folder of more than 10,000 files and folders cannot hold hooks: the load
// fails with the reason, and so does taking it as a pipeline's hook files.
// At the bound it loads.
TEST(HookModules, AFolderOfMoreEntriesThanAHookFolderHoldsCannotBeLoaded) {
    const std::string dir = sorv_test::makeTempDir("sorvcrowded");
    const std::string hook = dir + "/hk.py";
    writeTree(dir, {{"hk.py", whoHook("", "'loaded'")}});
    for (size_t n = 1; n < pysnapshot::kMaxEntries; ++n) writeFile(dir + "/d" + std::to_string(n), "");
    EXPECT_EQ("loaded", whoSays(whoOf(hook))) << "a folder of 10000 entries is refused";
    writeFile(dir + "/one_more", "");
    const std::string refusal = "it holds more than 10000 files and folders";
    sorv_test::LogCapture log(LOG_MASK_ERROR);
    EXPECT_EQ("failed", whoSays(whoOf(hook))) << "a hook of a folder of 10001 entries was loaded";
    EXPECT_TRUE(log.contains(refusal)) << log.text();
    HookFiles files("crowded");
    std::string why;
    EXPECT_FALSE(files.add(dir, why));
    EXPECT_NE(std::string::npos, why.find(refusal)) << why;
}

// An owner with hook files loads them as they were taken: a module added to
// the folder since is not found (one named like an interpreter's module
// neither: the interpreter's is imported), a hook file whose bytes changed
// since fails its load, and so does one of a folder they do not hold.
TEST(HookModules, AnOwnerWithHookFilesLoadsTheFolderAsItWasTaken) {
    const std::string dir = sorv_test::makeTempDir("sorvtaken");
    const std::string hook = dir + "/hk.py";
    writeTree(dir, {{"hk.py", whoHook("try:\n    import extra\nexcept ImportError:\n    extra = None\n",
                                      "'extra' if extra else 'no extra'")}});
    const auto files = filesOf("taken", dir);
    writeTree(dir, {{"extra.py", ""}, {"numpy.py", "raise ImportError('the numpy beside the hook')\n"}});
    EXPECT_EQ("no extra", whoSays(whoFor(files, hook)))
        << "modules added to the folder after its files were taken were imported";
    EXPECT_EQ("failed", whoSays(whoOf(hook))) << "a load of the folder as it is now does not see its numpy.py";
    sorv_test::LogCapture log(LOG_MASK_ERROR);
    writeTree(dir, {{"hk.py", whoHook("", "'changed'")}});
    EXPECT_EQ("failed", whoSays(whoFor(files, hook)));
    EXPECT_TRUE(log.contains("the hook file " + hook + " cannot be loaded: it no longer holds the bytes stored for "
                             "the pipeline when it was made"))
        << log.text();
    const std::string other = sorv_test::makeTempDir("sorvnottaken");
    writeTree(other, {{"hk.py", whoHook("", "'elsewhere'")}});
    EXPECT_EQ("failed", whoSays(whoFor(files, other + "/hk.py")));
    EXPECT_TRUE(log.contains("the hook file " + other + "/hk.py cannot be loaded: it is not one of the files stored "
                             "for the pipeline when it was made"))
        << log.text();
}

// Imports are shared by the hooks of one realm only: hooks of two realms
// over the same folder and bytes get module objects and globals of their
// own, their folder's modules too; two owners of one realm share them.
TEST(HookModules, HooksOfTwoRealmsNeverShareModulesOrGlobals) {
    const std::string dir = sorv_test::makeTempDir("sorvrealms");
    const std::string hook = dir + "/hk.py";
    writeTree(dir, {{"helper.py", "CALLS = [0]\n"},
                    {"hk.py", whoHook("import helper\nCALLS = [0]\n",
                                      "'%d %d' % (CALLS.__setitem__(0, CALLS[0] + 1) or CALLS[0], "
                                      "helper.CALLS.__setitem__(0, helper.CALLS[0] + 1) or helper.CALLS[0])")}});
    const auto a = filesOf("client a", dir);
    const auto b = filesOf("client b", dir);
    EXPECT_EQ(std::string::npos, a->realm().find("client a")) << "a realm, which may be a token, is kept in the clear";
    Callback::Ptr a1 = whoFor(a, hook);
    EXPECT_EQ("1 1", whoSays(a1));
    EXPECT_EQ("1 1", whoSays(whoFor(b, hook))) << "a hook of another realm shares the first realm's globals";
    EXPECT_EQ("2 2", whoSays(whoFor(a, hook))) << "two owners of one realm do not share its import";
}

// A compiled module is a copy of its own for each realm and folder: hooks
// of other realms or other folders get another module object and another
// copy of the library (its static state: the count of calls), hooks of the
// same realm and folder the same one, and a module set up once per process
// is set up once in each.
TEST(HookModules, ACompiledModuleIsACopyOfItsOwnForEachRealmAndFolder) {
    auto folderWith = [&](const char* library) {
        const std::string dir = sorv_test::makeTempDir("sorvextcopy");
        writeTree(dir, {{"hk.py", whoHook("import ext\n", "'%d %d' % ext.value()")}, {"ext.so", fileBytes(library)}});
        return dir;
    };
    const std::string x = folderWith(SORV_TEST_EXTENSION_V1);
    const std::string y = folderWith(SORV_TEST_EXTENSION_V1);
    const auto ax = filesOf("copies a", x);
    Callback::Ptr held = whoFor(ax, x + "/hk.py");
    EXPECT_EQ("1 1", whoSays(held));
    EXPECT_EQ("1 2", whoSays(whoFor(ax, x + "/hk.py"))) << "one realm and folder share one copy";
    EXPECT_EQ("1 1", whoSays(whoFor(filesOf("copies b", x), x + "/hk.py")))
        << "another realm's hooks got the same copy of the compiled module";
    EXPECT_EQ("1 1", whoSays(whoFor(filesOf("copies a", y), y + "/hk.py")))
        << "another folder's hooks got the same copy of the compiled module";
    const std::string once = folderWith(SORV_TEST_EXTENSION_ONCE);
    for (const char* realm : {"once a", "once b", "once a"}) {
        EXPECT_EQ("3", whoSays(whoFor(filesOf(realm, once), once + "/hk.py")).substr(0, 1))
            << realm << ": a compiled module set up once per process was not loaded";
    }
}

// The copies of compiled modules count against their realm's bound and the
// process's, each its size rounded up to a whole MiB: a load past either
// fails with the reason, another realm still loads within its own, and a
// copy loaded before serves again without counting.
TEST(HookModules, CompiledModuleCopiesAreBoundedByRealmAndInAll) {
    const std::string v1 = fileBytes(SORV_TEST_EXTENSION_V1);
    auto folderWith = [&](const std::string& bytes) {
        const std::string dir = sorv_test::makeTempDir("sorvbound");
        writeTree(dir, {{"hk.py", whoHook("import ext\n", "str(ext.value()[0])")}, {"ext.so", bytes}});
        return dir;
    };
    struct Unbound {
        ~Unbound() { HookFiles::boundCompiledModules(0, 0); }
    } unbound;
    HookFiles::boundCompiledModules(0, 2);
    // Under 1 MiB and 1 MiB and a byte: 1 and 2 MiB.
    const std::string small = folderWith(v1);
    const std::string large = folderWith(v1 + std::string((1 << 20) - v1.size() + 1, '\0'));
    sorv_test::LogCapture log(LOG_MASK_ERROR);
    EXPECT_EQ("1", whoSays(whoFor(filesOf("bound a", small), small + "/hk.py")));
    EXPECT_EQ("failed", whoSays(whoFor(filesOf("bound a", large), large + "/hk.py")))
        << "a realm loaded 3 MiB of compiled modules past its bound of 2";
    EXPECT_TRUE(log.contains("the compiled module " + large + "/ext.so cannot be loaded: its copy would take 2 MiB "
                             "more, and the compiled modules the hooks of its client have loaded take 1 of the 2 MiB "
                             "one client's hooks may load"))
        << log.text();
    EXPECT_EQ("1", whoSays(whoFor(filesOf("bound a", small), small + "/hk.py")))
        << "a copy loaded before counted again";
    EXPECT_EQ("1", whoSays(whoFor(filesOf("bound b", large), large + "/hk.py")))
        << "another realm was refused for the first one's copies";
    HookFiles::boundCompiledModules(1, 0);
    EXPECT_EQ("failed", whoSays(whoFor(filesOf("bound c", small), small + "/hk.py")));
    EXPECT_TRUE(log.contains("the compiled modules all hooks have loaded take")) << log.text();
}

}  // namespace
}  // namespace sorv
