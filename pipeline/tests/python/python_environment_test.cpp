// Hooks run the same whatever the environment of the program that embeds
// the interpreter holds: Python's variables, the user's site folder and the
// locale. A program of its own: the interpreter reads its configuration
// once, when it starts, and the environment must be set before it does.
// Variables that would keep an interpreter from starting at all are
// python_start_environment_test's, so that these finer ones are seen.
#include <gtest/gtest.h>
#include <Python.h>
#include <dirent.h>
#include <sys/stat.h>

#include <clocale>
#include <cstdlib>
#include <fstream>
#include <string>

#include "Callback.h"
#include "log_capture.h"
#include "temp_dir.h"

namespace sorv {
namespace {

void writeFile(const std::string& path, const std::string& body) { std::ofstream(path) << body; }

void makeDirs(const std::string& path) {
    for (size_t at = path.find('/', 1); ; at = path.find('/', at + 1)) {
        mkdir(path.substr(0, at).c_str(), 0755);
        if (at == std::string::npos) return;
    }
}

// The names in `dir` (none when it cannot be read).
std::string entriesOf(const std::string& dir) {
    std::string names;
    if (DIR* d = opendir(dir.c_str())) {
        while (const dirent* e = readdir(d)) {
            const std::string name = e->d_name;
            if (name != "." && name != "..") names += name + " ";
        }
        closedir(d);
    }
    return names;
}

std::string text(const ExecuteBuffer::Ptr& b) {
    return b ? std::string(static_cast<const char*>(b->m_buf), static_cast<size_t>(b->m_len)) : "<null>";
}

TEST(PythonEnvironment, HooksRunTheSameWhateverTheEnvironmentHolds) {
    ASSERT_FALSE(Py_IsInitialized());
    const std::string base = sorv_test::makeTempDir("sorvenv");
    // Modules that take the place of the standard library's json and of
    // NumPy in an interpreter that reads PYTHONPATH or the user's site
    // folder.
    const std::string path = base + "/path";
    const std::string user = base + "/user";
    const std::string site = user + "/lib/python" + std::to_string(PY_MAJOR_VERSION) + "." +
                             std::to_string(PY_MINOR_VERSION) + "/site-packages";
    makeDirs(path);
    makeDirs(site + "/numpy");
    writeFile(path + "/json.py", "raise ImportError('json from PYTHONPATH')\n");
    writeFile(site + "/numpy/__init__.py", "raise ImportError('numpy from the user site folder')\n");
    const std::string prefix = base + "/bytecode";
    makeDirs(prefix);
    const std::string hooks = base + "/hooks";
    makeDirs(hooks);
    writeFile(hooks + "/helper.py", "VALUE = 7\n");
    // A module imported the ordinary way, from a folder on sys.path: the
    // interpreter would write its byte code beside it, or under
    // PYTHONPYCACHEPREFIX.
    const std::string plain = base + "/plain";
    makeDirs(plain);
    writeFile(plain + "/sorv_plain_module.py", "VALUE = 'plain'\n");
    // What the interpreter reads from its environment, as the hook sees it;
    // it also warns and prints a word that is not ASCII.
    writeFile(hooks + "/hooks.py",
              "import json, locale, sys, warnings\n"
              "import numpy as np\n"
              "import helper\n"
              "sys.path.insert(0, '" + plain + "')\n"
              "import sorv_plain_module\n"
              "sys.path.remove('" + plain + "')\n"
              "def get_object():\n    return 1\n"
              "def facts(obj, frame):\n"
              "    warnings.warn('an old way', DeprecationWarning)\n"
              "    print('the hook says: h\\u00e9llo')\n"
              "    words = ['debug=%s' % __debug__, 'optimize=%d' % sys.flags.optimize,\n"
              "             'dont_write_bytecode=%s' % sys.dont_write_bytecode,\n"
              "             'filesystem=' + sys.getfilesystemencoding(),\n"
              "             'locale=' + locale.getpreferredencoding(False), 'helper=%d' % helper.VALUE,\n"
              "             'plain=' + sorv_plain_module.VALUE, 'frame=%d' % frame['FrameNo']]\n"
              "    a = np.frombuffer(' '.join(words).encode(), dtype=np.uint8)\n"
              "    return {'facts': (a, a.size, (a.size, 1, 1), (1, 1, 1))}\n");

    const struct {
        const char* name;
        std::string value;
    } set[] = {
        {"PYTHONPATH", path},
        {"PYTHONUSERBASE", user},
        {"PYTHONWARNINGS", "error"},
        {"PYTHONOPTIMIZE", "2"},
        {"PYTHONIOENCODING", "ascii:strict"},
        {"PYTHONUTF8", "0"},
        {"PYTHONPYCACHEPREFIX", prefix},
        {"PYTHONSTARTUP", path + "/json.py"},
        {"PYTHONVERBOSE", "1"},
        {"LANG", "xx_YY.UTF-8"},
        {"LC_CTYPE", "C.UTF-8"},
    };
    for (const auto& v : set) ASSERT_EQ(setenv(v.name, v.value.c_str(), 1), 0) << v.name;
    for (const char* name : {"PYTHONDONTWRITEBYTECODE", "PYTHONNOUSERSITE", "LC_ALL", "PYTHONUNBUFFERED"}) {
        ASSERT_EQ(unsetenv(name), 0) << name;
    }
    const std::string hostLocale = std::setlocale(LC_CTYPE, nullptr);

    const std::string file = hooks + "/hooks.py";
    Callback::ParamMap params{{"Type", "Python"},      {"GetObjectFile", file}, {"GetObjectFunc", "get_object"},
                              {"PostProcFile", file}, {"PostProcFunc", "facts"}};
    sorv_test::LogCapture log;
    Callback::Ptr cb = Callback::getCallback(params);
    ASSERT_TRUE(cb && cb->enablePostProcess()) << log.text();
    BufferMap in, out;
    cb->postProcess(in, out, 4);
    EXPECT_FALSE(cb->failed()) << log.text();
    // Assertions stay; no byte code is written; UTF-8 whatever the locale.
    EXPECT_EQ("debug=True optimize=0 dont_write_bytecode=True filesystem=utf-8 locale=utf-8 helper=7 plain=plain "
              "frame=4",
              text(out["facts"]));
    EXPECT_EQ(entriesOf(hooks).find("__pycache__"), std::string::npos) << entriesOf(hooks);
    EXPECT_EQ(entriesOf(plain).find("__pycache__"), std::string::npos) << entriesOf(plain);
    EXPECT_EQ("", entriesOf(prefix));
    // The interpreter leaves the host's locale as it found it.
    EXPECT_EQ(hostLocale, std::setlocale(LC_CTYPE, nullptr));
    out.clear();
    cb.reset();
}

}  // namespace
}  // namespace sorv
