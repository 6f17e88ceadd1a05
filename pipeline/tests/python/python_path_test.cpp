// The embedded interpreter is the installation the program was built
// against, whatever python3 comes first on PATH. A program of its own: the
// interpreter starts once per process, and PATH must be set before it does.
#include <gtest/gtest.h>
#include <Python.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "PythonCallback.h"
#include "temp_dir.h"
#include "test_hooks.h"

namespace sorv {
namespace {

// Another Python of the same version, as a user's own build or a version
// manager installs one: its own bin/python3 and standard library, and no
// NumPy. An interpreter that finds its installation through PATH takes this
// one.
std::string makeOtherPython() {
    const std::string root = sorv_test::makeTempDir("otherpy");
    const std::string bin = root + "/bin";
    const std::string lib = root + "/lib";
    EXPECT_EQ(mkdir(bin.c_str(), 0755), 0);
    EXPECT_EQ(mkdir(lib.c_str(), 0755), 0);
    {
        std::ofstream script(bin + "/python3");
        script << "#!/bin/sh\nexit 1\n";
    }
    EXPECT_EQ(chmod((bin + "/python3").c_str(), 0755), 0);
    const std::string version = "python" + std::to_string(PY_MAJOR_VERSION) + "." + std::to_string(PY_MINOR_VERSION);
    const std::string stdlib = std::string(SORV_PYTHON_HOME) + "/lib/" + version;
    EXPECT_EQ(symlink(stdlib.c_str(), (lib + "/" + version).c_str()), 0);
    return bin;
}

TEST(PythonInterpreter, HooksGetNumPyWithAnotherPythonFirstOnPath) {
    const std::string bin = makeOtherPython();
    const char* path = std::getenv("PATH");
    ASSERT_EQ(setenv("PATH", (bin + ":" + (path ? path : "/usr/bin")).c_str(), 1), 0);

    Callback::Ptr cb = hook("image");
    ASSERT_TRUE(cb && cb->enablePreProcess());
    BufferMap in, out;
    cb->preProcess(in, out, 0);
    EXPECT_TRUE(out["img"]);
    cb.reset();
}

}  // namespace
}  // namespace sorv
