// Who keeps a hook's modules (HookOwner.h): an owner keeps those its hooks
// were made with for its later hooks and its hooks' later imports, they are
// released once no owner or hook holds them, and a stopped owner's load
// gives up waiting for an import that does not return.
#include <gtest/gtest.h>

#include <Python.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "Callback.h"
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
// on its own thread, and other bytes of the same file load meanwhile.
TEST(HookModules, AStoppedLoadGivesUpWaitingForAnImportThatDoesNotReturn) {
    const std::string dir = sorv_test::makeTempDir("sorvhang");
    const std::string hook = dir + "/hang.py";
    writeFile(hook, whoHook("import os, time\n"
                            "here = os.path.dirname(__file__)\n"
                            "open(os.path.join(here, 'importing'), 'w').close()\n"
                            "end = time.time() + 120\n"
                            "while not os.path.exists(os.path.join(here, 'go')) and time.time() < end:\n"
                            "    time.sleep(0.01)\n",
                            "'waited'"));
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
    const bool importing = appears(dir + "/importing");
    start(second);
    if (importing) {
        second.stop = true;
        EXPECT_EQ(std::future_status::ready, second.said.wait_for(std::chrono::seconds(60)))
            << "a load waiting for another owner's import went on waiting after its stop";
        first.stop = true;
        EXPECT_EQ(std::future_status::ready, first.said.wait_for(std::chrono::seconds(60)))
            << "a load waiting for its own import went on waiting after its stop";
        // The file's other bytes do not wait for the import of the old ones.
        writeFile(hook, whoHook("", "'quick'"));
        auto quick = std::async(std::launch::async, [&hook] { return whoSays(whoOf(hook)); });
        EXPECT_EQ(std::future_status::ready, quick.wait_for(std::chrono::seconds(60)))
            << "a load of other bytes waited for the import of the old ones";
        writeFile(dir + "/go", "");
        EXPECT_EQ("quick", quick.get());
    }
    writeFile(dir + "/go", "");
    ASSERT_TRUE(importing) << "the hook file was never imported";
    EXPECT_EQ("failed", first.said.get());
    EXPECT_EQ("failed", second.said.get());
    EXPECT_TRUE(log.contains("Python get-object hook: the pipeline was stopped while the hook file " + hook +
                             " was being imported (its import has not returned)"))
        << log.text();
}

}  // namespace
}  // namespace sorv
