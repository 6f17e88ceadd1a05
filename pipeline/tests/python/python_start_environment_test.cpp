// The embedded interpreter starts whatever the environment of the program
// that embeds it holds: variables that would stop an interpreter that read
// them before it runs anything (a hash seed that is no number, a home that
// holds no Python, an allocator that does not exist) are not read. A
// program of its own: the interpreter reads its configuration once, when it
// starts; python_environment_test holds the variables that would change
// what a started interpreter does.
#include <gtest/gtest.h>
#include <Python.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "Callback.h"
#include "log_capture.h"
#include "temp_dir.h"

namespace sorv {
namespace {

TEST(PythonStartEnvironment, VariablesThatWouldStopAnInterpreterAreNotRead) {
    ASSERT_FALSE(Py_IsInitialized());
    const std::string base = sorv_test::makeTempDir("sorvstart");
    const std::string file = base + "/hooks.py";
    std::ofstream(file) << "import sys\n"
                           "import numpy as np\n"
                           "def get_object():\n    return 1\n"
                           "def facts(obj, frame):\n"
                           "    words = ['hash_randomization=%d' % sys.flags.hash_randomization,\n"
                           "             'numpy=%d' % np.ones(3).size]\n"
                           "    a = np.frombuffer(' '.join(words).encode(), dtype=np.uint8)\n"
                           "    return {'facts': (a, a.size, (a.size, 1, 1), (1, 1, 1))}\n";
    for (const auto& [name, value] : {std::make_pair("PYTHONHASHSEED", std::string("not a number")),
                                      std::make_pair("PYTHONHOME", base + "/no-such-home"),
                                      std::make_pair("PYTHONMALLOC", std::string("no such allocator"))}) {
        ASSERT_EQ(setenv(name, value.c_str(), 1), 0) << name;
    }
    Callback::ParamMap params{{"Type", "Python"},      {"GetObjectFile", file}, {"GetObjectFunc", "get_object"},
                              {"PostProcFile", file}, {"PostProcFunc", "facts"}};
    sorv_test::LogCapture log;
    Callback::Ptr cb = Callback::getCallback(params);
    ASSERT_TRUE(Py_IsInitialized()) << "the interpreter did not start: " << log.text();
    ASSERT_TRUE(cb && cb->enablePostProcess()) << log.text();
    BufferMap in, out;
    cb->postProcess(in, out, 0);
    EXPECT_FALSE(cb->failed()) << log.text();
    const ExecuteBuffer::Ptr& facts = out["facts"];
    ASSERT_TRUE(facts);
    // The seed is the interpreter's own random one, not the variable's.
    EXPECT_EQ("hash_randomization=1 numpy=3",
              std::string(static_cast<const char*>(facts->m_buf), static_cast<size_t>(facts->m_len)));
    out.clear();
    cb.reset();
}

}  // namespace
}  // namespace sorv
