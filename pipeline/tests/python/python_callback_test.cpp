// The Python hook kind end to end, against the real embedded interpreter and
// NumPy: factory, module loading, the frame dict handed to a hook, the
// buffers made from its result, buffer lifetimes and threads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include <Python.h>

#include "Callback.h"
#include "PythonCallback.h"
#include "fixtures.h"
#include "hook_files.h"
#include "log_capture.h"
#include "test_hooks.h"

namespace sorv {
namespace {

std::string text(const ExecuteBuffer::Ptr& b) {
    return b ? std::string(static_cast<const char*>(b->m_buf), static_cast<size_t>(b->m_len)) : "<null>";
}

// Owned buffer of `len` bytes (byte i = i * 7 mod 256) shaped as given.
ExecuteBuffer::Ptr shaped(int len, std::array<int, 3> sizes, std::array<int, 3> strides, int format) {
    std::vector<uint8_t> bytes(static_cast<size_t>(len));
    for (int i = 0; i < len; ++i) bytes[i] = static_cast<uint8_t>(i * 7);
    ExecuteBuffer::Ptr b = makeOwnedCopy(bytes.data(), len);
    for (int i = 0; i < 3; ++i) {
        b->m_arrSize[i] = sizes[i];
        b->m_arrStride[i] = strides[i];
    }
    b->m_format = format;
    return b;
}

ExecuteBuffer::Ptr plainText(const std::string& s) {
    ExecuteBuffer::Ptr b = makeOwnedCopy(s.data(), static_cast<int>(s.size()));
    return b;
}

// Sum of the bytes a view with these sizes and strides covers.
long viewSum(const ExecuteBuffer::Ptr& b) {
    long sum = 0;
    const auto* p = static_cast<const uint8_t*>(b->m_buf);
    for (int k = 0; k < b->m_arrSize[2]; ++k)
        for (int j = 0; j < b->m_arrSize[1]; ++j)
            for (int i = 0; i < b->m_arrSize[0]; ++i)
                sum += p[i * b->m_arrStride[0] + j * b->m_arrStride[1] + k * b->m_arrStride[2]];
    return sum;
}

// First in the program: nothing has started the interpreter yet.
TEST(PythonStart, InterpreterLeavesTheHostsSignalHandlingAlone) {
    struct sigaction before {};
    ASSERT_EQ(0, sigaction(SIGINT, nullptr, &before));
    PythonCallback::initPython();
    struct sigaction after {};
    ASSERT_EQ(0, sigaction(SIGINT, nullptr, &after));
    EXPECT_EQ(before.sa_handler, after.sa_handler);
}

TEST(CallbackFactory, TypeSelectsTheKind) {
    struct Case {
        Callback::ParamMap params;
        bool made;
        std::string log;
    } cases[] = {
        {{}, false, "[sorv][error]No key for 'Type' in the map of parameters"},
        {{{"Type", "python"}}, false, "[sorv][error]No support type python for callback!"},
        {{{"Type", "Lua"}, {"PreProcFile", "x.lua"}}, false, "[sorv][error]No support type Lua for callback!"},
        {{{"Type", "Python"}}, true, ""},
    };
    for (auto& c : cases) {
        sorv_test::LogCapture log;
        Callback::Ptr cb = Callback::getCallback(c.params);
        EXPECT_EQ(c.made, cb != nullptr) << c.log;
        if (cb) {
            // Nothing configured: a hook that declines both steps.
            EXPECT_FALSE(cb->enablePreProcess());
            EXPECT_FALSE(cb->enablePostProcess());
        }
        if (!c.log.empty()) EXPECT_TRUE(log.contains(c.log)) << log.text();
    }
}

// A configured function that cannot be loaded is not enabled, and the hook
// records a failure whose message names the file, the function and why.
TEST(CallbackFactory, UnloadableStepsFailTheHookAndSayWhy) {
    const std::string dir = sorv_test::makeTempDir("sorvbad");
    const std::string broken = dir + "/broken.py";
    std::ofstream(broken) << "def f(obj, frame:\n";
    const struct {
        std::string file, func, error;
    } cases[] = {
        {hookFile(), "no_such_function", "the hook file " + hookFile() + " has no function no_such_function"},
        {hookFile(), "not_callable", "the hook not_callable of " + hookFile() + " is not callable (it is a int)"},
        {dir + "/missing.py", "f",
         "the hook file " + dir + "/missing.py cannot be read: No such file or directory"},
        {broken, "f", "the hook file " + broken + " cannot be loaded: SyntaxError: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.func);
        Callback::ParamMap params{{"Type", "Python"},        {"GetObjectFile", hookFile()},
                                  {"GetObjectFunc", "get_object"}, {"PostProcFile", c.file},
                                  {"PostProcFunc", c.func}};
        sorv_test::LogCapture log;
        Callback::Ptr cb = Callback::getCallback(params);
        ASSERT_TRUE(cb);
        EXPECT_FALSE(cb->enablePostProcess());
        EXPECT_TRUE(cb->failed());
        EXPECT_TRUE(log.contains("[sorv][error]Python post-processing hook: " + c.error)) << log.text();
    }
    // An empty file or function is no configured step: nothing fails.
    Callback::ParamMap none{{"Type", "Python"}, {"PreProcFile", hookFile()}, {"PreProcFunc", ""},
                            {"PostProcFile", ""},  {"PostProcFunc", "describe"}};
    Callback::Ptr cb = Callback::getCallback(none);
    EXPECT_FALSE(cb->enablePreProcess() || cb->enablePostProcess() || cb->failed());
    EXPECT_EQ(nullptr, PythonCallback::loadPython(hookFile(), "Obj.__init__"));
    EXPECT_EQ(nullptr, PythonCallback::loadPython("", "describe"));
}

TEST(PythonBridge, InputArraysFollowTheFormatAndFitTheLength) {
    struct Case {
        const char* name;
        int len;
        std::array<int, 3> sizes, strides;
        int format;
        std::string shape;  // "shape=... strides=..." or "none"
    } cases[] = {
        {"rgb4", 64 * 48 * 4, {64, 48, 4}, {4, 256, 1}, RGB4, "shape=(48, 64, 4) strides=(256, 4, 1)"},
        {"rgbp", 384, {16, 8, 3}, {1, 16, 128}, RGBP, "shape=(3, 8, 16) strides=(128, 16, 1)"},
        {"plain", 10, {10, 1, 1}, {1, 1, 1}, UNKNOWN, "shape=(1, 10) strides=(1, 1)"},
        {"padded_bgr4", 31, {5, 2, 3}, {3, 16, 1}, BGR4, "shape=(2, 5, 3) strides=(16, 3, 1)"},
        {"empty_plain", 0, {0, 1, 1}, {1, 1, 1}, UNKNOWN, "shape=(1, 0) strides=(1, 1)"},
        {"nv12", 24, {4, 4, 2}, {1, 4, 16}, NV12, "none"},
        {"unshaped", 16, {0, 0, 0}, {0, 0, 0}, UNKNOWN, "none"},
        // Sizes and strides that reach past the bytes give no array.
        {"short_rgb4", 64 * 48 * 4 - 1, {64, 48, 4}, {4, 256, 1}, RGB4, "none"},
        {"short_plain", 9, {10, 1, 1}, {1, 1, 1}, UNKNOWN, "none"},
        {"negative_stride", 4, {4, 1, 1}, {-1, 1, 1}, UNKNOWN, "none"},
        {"negative_size", 4, {-4, 1, 1}, {1, 1, 1}, UNKNOWN, "none"},
        {"overflow", 64, {1 << 30, 4, 1}, {1 << 30, 1, 1}, UNKNOWN, "none"},
    };
    BufferMap in;
    for (auto& c : cases) in[c.name] = shaped(c.len, c.sizes, c.strides, c.format);
    in["FrameNo"] = plainText("hidden");
    in["null"] = nullptr;
    in["no_bytes"] = makeInPlaceBuffer(nullptr, 0);
    in["no_bytes"]->setPlain();

    Callback::Ptr cb = hook("describe");
    ASSERT_TRUE(cb);
    BufferMap out;
    cb->preProcess(in, out, 7);

    EXPECT_EQ("7", text(out["FrameNo"]));
    EXPECT_EQ(0u, out.count("d:null"));
    EXPECT_EQ("shape=(1, 0) strides=(1, 1) dtype=uint8 writeable=False sum=0 len=0 fmt=-1", text(out["d:no_bytes"]));
    for (auto& c : cases) {
        const ExecuteBuffer::Ptr& b = in[c.name];
        auto tuple = [](const std::array<int, 3>& v) {
            return "(" + std::to_string(v[0]) + ", " + std::to_string(v[1]) + ", " + std::to_string(v[2]) + ")";
        };
        std::string expect =
            c.shape == "none"
                ? "none len=" + std::to_string(c.len) + " sizes=" + tuple(c.sizes) + " strides=" + tuple(c.strides) +
                      " fmt=" + std::to_string(c.format)
                : c.shape + " dtype=uint8 writeable=False sum=" + std::to_string(viewSum(b)) +
                      " len=" + std::to_string(c.len) + " fmt=" + std::to_string(c.format);
        EXPECT_EQ(expect, text(out["d:" + std::string(c.name)])) << c.name;
    }
}

// A decoder's picture whose chroma planes lie apart from its luma plane
// (rows below the picture between them) reads in Python like any compact
// YUV picture: its compact copy, with the copy's length and strides, so an
// array handed back makes a consistent buffer.
TEST(PythonBridge, AYuvPictureWithItsChromaApartReadsAsItsCompactCopy) {
    // 4x4 YUV420P, pitch 4, two extra luma rows: chroma planes 24 bytes in,
    // V a quarter of that after U.
    std::vector<uint8_t> bytes(34, 200);
    std::vector<uint8_t> compact;
    for (int i = 0; i < 16; ++i) bytes[static_cast<size_t>(i)] = static_cast<uint8_t>(i + 1);
    for (int i = 0; i < 4; ++i) bytes[static_cast<size_t>(24 + i)] = static_cast<uint8_t>(50 + i);
    for (int i = 0; i < 4; ++i) bytes[static_cast<size_t>(30 + i)] = static_cast<uint8_t>(60 + i);
    compact.assign(bytes.begin(), bytes.begin() + 16);
    compact.insert(compact.end(), bytes.begin() + 24, bytes.begin() + 28);
    compact.insert(compact.end(), bytes.begin() + 30, bytes.begin() + 34);
    long sum = 0;
    for (uint8_t b : compact) sum += b;
    BufferMap in{{"pic", shaped(34, {4, 6, 1}, {1, 4, 24}, YUV420P)}};
    std::memcpy(in["pic"]->m_buf, bytes.data(), bytes.size());

    BufferMap described;
    Callback::Ptr describe = hook("describe");
    ASSERT_TRUE(describe);
    describe->preProcess(in, described, 0);
    EXPECT_EQ("shape=(6, 4) strides=(4, 1) dtype=uint8 writeable=False sum=" + std::to_string(sum) + " len=24 fmt=3",
              text(described["d:pic"]));

    BufferMap echoed;
    Callback::Ptr echo = hook("echo");
    ASSERT_TRUE(echo);
    echo->preProcess(in, echoed, 0);
    ASSERT_TRUE(echoed["pic"]);
    const ExecuteBuffer& out = *echoed["pic"];
    EXPECT_EQ(out.m_len, 24);
    EXPECT_EQ(out.m_arrStride[1], 4);
    EXPECT_EQ(out.m_arrStride[2], 1);
    EXPECT_EQ(std::vector<uint8_t>(static_cast<const uint8_t*>(out.m_buf), static_cast<const uint8_t*>(out.m_buf) + 24),
              compact);
}

TEST(PythonBridge, ResultEntriesBecomeOutputBuffers) {
    ExecuteBuffer::Ptr a = plainText("A"), b = plainText("B"), kept = plainText("K"), old = plainText("O");
    BufferMap in{{"out", a}, {"in", b}};

    struct Case {
        const char* func;
        std::map<std::string, ExecuteBuffer::Ptr> expect;  // besides "keep"
        bool failed;
    } cases[] = {
        {"returns_none", {{"copy", old}}, true},
        {"returns_empty", {{"copy", old}}, false},
        {"two_tuple", {{"copy", old}}, true},
        // Data None: the input of the entry's name; a string: the input it
        // names; a name the frame does not have fails. Entries replace.
        {"pass_through", {{"out", a}, {"copy", b}}, true},
    };
    for (auto& c : cases) {
        BufferMap out{{"keep", kept}, {"copy", old}};
        Callback::Ptr cb = hook(c.func);
        cb->preProcess(in, out, 1);
        BufferMap expect = c.expect;
        expect["keep"] = kept;
        EXPECT_EQ(expect, out) << c.func;
        EXPECT_EQ(c.failed, cb->failed()) << c.func;
    }

    BufferMap out;
    Callback::Ptr cb = hook("one_tuple");
    cb->preProcess(in, out, 1);
    ASSERT_EQ(1u, out.size());
    EXPECT_EQ("a", text(out["a"]));
    EXPECT_FALSE(cb->failed());
}

// An answer other than the documented dict, or with entries the stage
// cannot use, fails the hook: the first failure is logged with the hook and
// what was wrong, later ones are counted.
TEST(PythonBridge, UnusableAnswersFailTheHookAndAreLoggedOnce) {
    const std::string where = "[sorv][error]Python pre-processing hook ";
    const std::string doc = "; a hook returns a dict of output buffers, or a 1-tuple holding one";
    const struct {
        const char* func;
        std::string error;  // after "<func> of <file>, frame 4: "
    } cases[] = {
        {"returns_none", "returned None" + doc},
        {"returns_list", "returned a list" + doc},
        {"two_tuple", "returned a tuple of 2 items" + doc},
        {"one_tuple_list", "returned a 1-tuple holding a list" + doc},
        {"pass_through", "entry 'missing' passes on the input 'missing', which the frame does not have (its "
                         "buffers: in, out)"},
        {"oversized", "entry 'too_long': its length 385 or its sizes and strides reach past the 384 bytes of its "
                      "array"},
        {"malformed", "its answer has the key 7, not a buffer name (str)"},
    };
    BufferMap in{{"out", plainText("A")}, {"in", plainText("B")}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.func);
        Callback::Ptr cb = hook(c.func);
        sorv_test::LogCapture log;
        for (int call = 0; call < 3; ++call) {
            BufferMap out;
            cb->preProcess(in, out, 4);
        }
        EXPECT_EQ(3, cb->failureCount());
        const std::string message = where + c.func + " of " + hookFile() + ", frame 4: " + c.error;
        EXPECT_EQ(log.lines(), std::vector<std::string>{message});
    }
    // Each malformed entry is named when it is the first problem.
    const struct {
        const char* entry;
        std::string error;
    } entries[] = {
        {"not_tuple", "entry 'not_tuple' is a list, not a tuple (data, length, (3 sizes), (3 strides)[, format])"},
        {"short", "entry 'short' is a tuple of 3 items, not (data, length, (3 sizes), (3 strides)[, format])"},
        {"bad_len", "entry 'bad_len': the length is not a 32-bit int"},
        {"bad_sizes", "entry 'bad_sizes': the sizes are not a tuple of 3 32-bit ints"},
        {"bad_format", "entry 'bad_format': the format is not a 32-bit int"},
        {"huge_len", "entry 'huge_len': the length is not a 32-bit int"},
    };
    PythonCallback::PyRef only = PythonCallback::loadPython(hookFile(), "only_entry");
    ASSERT_NE(nullptr, only);
    for (const auto& e : entries) {
        auto params = hookParams("describe", true, e.entry);
        Callback::Ptr cb = Callback::getCallback(params);
        sorv_test::LogCapture log;
        BufferMap none, out;
        static_cast<PythonCallback*>(cb.get())->execute(only, none, out, 0);
        EXPECT_TRUE(cb->failed()) << e.entry;
        EXPECT_TRUE(log.contains(e.error)) << log.text();
    }
}

TEST(PythonBridge, ReturnedArraysAreCheckedAgainstTheirBytes) {
    BufferMap in, out;
    hook("oversized")->preProcess(in, out, 0);
    std::vector<std::string> names;
    for (auto& kv : out) names.push_back(kv.first);
    EXPECT_EQ((std::vector<std::string>{"fits", "view_ok"}), names);
    EXPECT_EQ(1, out["fits"]->m_format);
    EXPECT_EQ(383, out["view_ok"]->m_len);

    out.clear();
    hook("malformed")->preProcess(in, out, 0);
    ASSERT_EQ(1u, out.size());
    const ExecuteBuffer::Ptr& good = out["good"];
    ASSERT_TRUE(good);
    EXPECT_EQ(4, good->m_len);
    EXPECT_EQ(2, good->m_format);
    EXPECT_EQ(nullptr, good->m_handle);
}

TEST(PythonBridge, ReturnedArrayLivesAsLongAsItsBuffer) {
    Callback::Ptr cb = hook("image");
    BufferMap in, out;
    cb->preProcess(in, out, 0);
    ExecuteBuffer::Ptr img = out["img"];
    ASSERT_TRUE(img);
    EXPECT_EQ(384, img->m_len);
    EXPECT_EQ((std::array<int, 3>{16, 8, 3}), (std::array<int, 3>{img->m_arrSize[0], img->m_arrSize[1], img->m_arrSize[2]}));
    EXPECT_EQ((std::array<int, 3>{3, 48, 1}),
              (std::array<int, 3>{img->m_arrStride[0], img->m_arrStride[1], img->m_arrStride[2]}));
    EXPECT_EQ(UNKNOWN, img->m_format);
    EXPECT_EQ(383 % 256, static_cast<const uint8_t*>(img->m_buf)[383]);

    // The same user object answers whether the array still exists.
    auto askAlive = [&cb](PythonCallback::PyRef fn) {
        BufferMap none, answer;
        static_cast<PythonCallback*>(cb.get())->execute(fn, none, answer, 0);
        return text(answer["alive"]);
    };
    PythonCallback::PyRef aliveFn = PythonCallback::loadPython(hookFile(), "image_alive");
    ASSERT_NE(nullptr, aliveFn);
    out.clear();
    EXPECT_EQ("True", askAlive(aliveFn));
    img.reset();
    EXPECT_EQ("False", askAlive(aliveFn));
}

TEST(PythonBridge, InputArraysKeepTheirBuffersAlive) {
    static std::atomic<int> released{0};
    auto* bytes = new uint8_t[100];
    for (int i = 0; i < 100; ++i) bytes[i] = static_cast<uint8_t>(i);
    ExecuteBuffer::Ptr buf = makeReleaseBuffer(
        bytes, 100,
        [](void* h) {
            delete[] static_cast<uint8_t*>(h);
            ++released;
        },
        bytes);
    buf->setPlain();

    Callback::Ptr cb = hook("keep");
    auto* py = static_cast<PythonCallback*>(cb.get());
    BufferMap in{{"frame", buf}}, out;
    cb->preProcess(in, out, 0);
    in.clear();
    buf.reset();
    EXPECT_EQ(0, released.load()) << "a Python array still views the bytes";

    BufferMap none, answer;
    py->execute(PythonCallback::loadPython(hookFile(), "kept_sum"), none, answer, 0);
    EXPECT_EQ(std::to_string(99 * 100 / 2), text(answer["sum"]));
    py->execute(PythonCallback::loadPython(hookFile(), "drop"), none, answer, 0);
    EXPECT_EQ(1, released.load());
}

TEST(PythonBridge, FailedCallsLeaveTheOutputAsGivenAndFailTheHook) {
    struct Case {
        const char* func;
        bool withObject;
        const char* getObject;
        std::string error;  // the one message logged
    } cases[] = {
        {"raises", true, "get_object",
         "[sorv][error]Python Error: pre-processing hook raises of " + hookFile() +
             ", frame 3: raised ValueError: hook failed"},
        // SystemExit must not end the host.
        {"exits", true, "get_object", "frame 3: raised SystemExit: 3"},
        // No user object: no call can be made; said once, when it is built.
        {"describe", false, "",
         "[sorv][error]Python pre-processing hook describe of " + hookFile() +
             " has no get-object hook (get_object) to give it the user object it is called with"},
        {"describe", true, "get_raises",
         "[sorv][error]Python get-object hook get_raises of " + hookFile() + " raised RuntimeError: no object today"},
    };
    for (auto& c : cases) {
        sorv_test::LogCapture log;
        auto params = hookParams(c.func, c.withObject);
        if (c.withObject) params["GetObjectFunc"] = c.getObject;
        Callback::Ptr cb = Callback::getCallback(params);
        ASSERT_TRUE(cb && cb->enablePreProcess()) << c.func;
        ExecuteBuffer::Ptr kept = plainText("K");
        BufferMap in{{"x", plainText("x")}}, out{{"keep", kept}};
        cb->preProcess(in, out, 3);
        cb->preProcess(in, out, 4);
        EXPECT_EQ((BufferMap{{"keep", kept}}), out) << c.func;
        EXPECT_TRUE(cb->failed()) << c.func;
        std::vector<std::string> errors;
        for (const auto& line : log.lines()) {
            if (line.rfind("[sorv][error]", 0) == 0) errors.push_back(line);
        }
        ASSERT_EQ(errors.size(), 1u) << log.text();
        EXPECT_NE(errors[0].find(c.error), std::string::npos) << errors[0];
    }
}

TEST(PythonBridge, GetObjectReceivesItsParameter) {
    for (auto& [param, expect] : std::map<std::string, std::string>{{"", "None"}, {"abc", "'abc'"}}) {
        auto params = hookParams("param", true, param);
        Callback::Ptr cb = Callback::getCallback(params);
        BufferMap in, out;
        cb->preProcess(in, out, 0);
        EXPECT_EQ(expect, text(out["param"]));
    }
}

TEST(PythonBridge, ModuleIsImportedOncePerFileText) {
    auto imports = [] {
        BufferMap in, out;
        hook("imports")->preProcess(in, out, 0);
        return text(out["imports"]);
    };
    EXPECT_EQ("1", imports());
    EXPECT_EQ("1", imports());
}

TEST(PythonBridge, ModuleFolderEntersTheSearchPathAsData) {
    const std::string base = sorv_test::makeTempDir("sorvpy");
    const std::string hostile = base + "/it's');import os;os._exit(9);('";
    const std::string deep = base + "/" + std::string(240, 'd');
    struct Case {
        std::string dir, pkg;
    } cases[] = {{hostile, "sorvpkgq"}, {deep, "sorvpkgdeep"}};
    for (auto& c : cases) {
        ASSERT_EQ(0, mkdir(c.dir.c_str(), 0755));
        ASSERT_EQ(0, mkdir((c.dir + "/" + c.pkg).c_str(), 0755));
        writeFile(c.dir + "/" + c.pkg + "/mod.py",
                  "import numpy as np\n"
                  "def get_object():\n    return 1\n"
                  "def hello(obj, frame):\n"
                  "    a = np.frombuffer(b'hi', dtype=np.uint8)\n"
                  "    return {'hello': (a, 2, (2, 1, 1), (1, 1, 1))}\n");
        const std::string file = c.dir + "/" + c.pkg + "/mod.py";
        Callback::ParamMap params{{"Type", "Python"},      {"GetObjectFile", file}, {"GetObjectFunc", "get_object"},
                                  {"PostProcFile", file}, {"PostProcFunc", "hello"}};
        Callback::Ptr cb = Callback::getCallback(params);
        ASSERT_TRUE(cb && cb->enablePostProcess()) << c.pkg;
        BufferMap in, out;
        cb->postProcess(in, out, 0);
        EXPECT_EQ("hi", text(out["hello"])) << c.pkg;
    }
}

// A hook is the code its file holds when the hook is made: a file replaced
// by other bytes is read and imported again (a file that failed to import
// too), while hooks made before keep the code they were made from.
TEST(PythonBridge, AHookRunsTheBytesItsFileHoldsWhenTheHookIsMade) {
    const std::string file = sorv_test::makeTempDir("sorvreplaced") + "/hk.py";
    // Each version counts the imports of the test's hook files when it is
    // imported.
    auto version = [](const std::string& name) {
        return "import builtins, numpy as np\n"
               "builtins.sorv_replaced_imports = getattr(builtins, 'sorv_replaced_imports', 0) + 1\n"
               "IMPORTS = builtins.sorv_replaced_imports\n"
               "def get_object():\n    return 1\n"
               "def which(obj, frame):\n"
               "    a = np.frombuffer(b'" + name + "', dtype=np.uint8)\n"
               "    n = np.frombuffer(str(IMPORTS).encode(), dtype=np.uint8)\n"
               "    return {'which': (a, a.size, (a.size, 1, 1), (1, 1, 1)), 'imports': (n, n.size, (n.size, 1, 1), (1, 1, 1))}\n";
    };
    auto make = [&file]() {
        Callback::ParamMap params{{"Type", "Python"},      {"GetObjectFile", file}, {"GetObjectFunc", "get_object"},
                                  {"PostProcFile", file}, {"PostProcFunc", "which"}};
        return Callback::getCallback(params);
    };
    auto run = [](const Callback::Ptr& cb) {
        BufferMap in, out;
        cb->postProcess(in, out, 0);
        return text(out["which"]) + " after " + text(out["imports"]) + " import(s)";
    };
    writeFile(file, version("one"));
    Callback::Ptr first = make();
    EXPECT_EQ("one after 1 import(s)", run(first));
    EXPECT_EQ("one after 1 import(s)", run(make())) << "the same bytes are imported once";

    writeFile(file, version("two"));
    Callback::Ptr second = make();
    EXPECT_EQ("two after 2 import(s)", run(second));
    EXPECT_EQ("one after 1 import(s)", run(first)) << "a hook keeps the code it was made from";

    writeFile(file, "raise RuntimeError('broken version')\n");
    {
        sorv_test::LogCapture log;
        Callback::Ptr broken = make();
        EXPECT_TRUE(broken->failed());
        EXPECT_TRUE(log.contains("cannot be loaded: RuntimeError: broken version")) << log.text();
    }
    writeFile(file, version("three"));
    Callback::Ptr third = make();
    EXPECT_FALSE(third->failed());
    EXPECT_EQ("three after 3 import(s)", run(third));
    EXPECT_EQ("two after 2 import(s)", run(second));
}

// The __pycache__ folders under `dir`.
std::vector<std::string> byteCodeFolders(const std::string& dir) {
    std::vector<std::string> found;
    if (DIR* d = opendir(dir.c_str())) {
        while (const dirent* e = readdir(d)) {
            const std::string name = e->d_name;
            if (name == "." || name == ".." || e->d_type != DT_DIR) continue;
            if (name == "__pycache__") found.push_back(dir + "/" + name);
            for (auto& inner : byteCodeFolders(dir + "/" + name)) found.push_back(inner);
        }
        closedir(d);
    }
    return found;
}

// Each hook file is its own module, and the modules of its folder are its
// own: files of the same names in folders of the same name do not mix,
// whether imported by name, from a package with relative imports, or
// through importlib, and folders named like standard modules or holding
// dots load.
TEST(PythonBridge, HookFilesAndTheModulesBesideThemAreTheirFoldersOwn) {
    const std::string base = sorv_test::makeTempDir("sorvpath");
    const std::vector<std::string> folders{"one/hooks", "two/hooks", "json", "test", "email", "a.b", "x/sorvpy"};
    for (const auto& folder : folders) {
        writeTree(base, {
            {folder + "/helper.py", "from hpkg import INNER\nNAME = '" + folder + "'\n"},
            {folder + "/hpkg/__init__.py", "from .inner import INNER\nfrom . import more\n"},
            {folder + "/hpkg/inner.py", "INNER = '" + folder + " inner'\n"},
            {folder + "/hpkg/more.py", "MORE = '" + folder + " more'\n"},
            {folder + "/hooks.py",
             whoHook("import importlib, json, email\n"
                     "import hpkg.inner\n"
                     "from helper import NAME, INNER\n",
                     "' | '.join([NAME, INNER, hpkg.more.MORE, importlib.import_module('helper').NAME,"
                     " importlib.import_module('.inner', 'hpkg').INNER, json.dumps(email.__name__)])")},
        });
    }
    for (const auto& folder : folders) {
        Callback::Ptr cb = whoOf(base + "/" + folder + "/hooks.py");
        EXPECT_EQ(folder + " | " + folder + " inner | " + folder + " more | " + folder + " | " + folder +
                      " inner | \"email\"",
                  whoSays(cb));
    }
    EXPECT_EQ(std::vector<std::string>{}, byteCodeFolders(base));
}

// A folder's modules, and the names it holds, are its hooks' alone: a
// folder holding json.py and numpy.py gives them to its own hooks, and to no
// other folder's.
TEST(PythonBridge, AFoldersModulesShadowNothingForOtherFolders) {
    const std::string base = sorv_test::makeTempDir("sorvshadow");
    writeTree(base, {
        {"own/json.py", "WHO = 'its own json'\n"},
        {"own/numpy.py", "import sys\n"
                         "frombuffer, uint8 = sys.modules['numpy'].frombuffer, sys.modules['numpy'].uint8\n"
                         "WHO = 'its own numpy'\n"},
        {"own/ownonly.py", "WHO = 'its own module'\n"},
        {"own/hk.py", whoHook("import json, ownonly\n", "', '.join([json.WHO, np.WHO, ownonly.WHO])")},
        {"other/hk.py",
         whoHook("import json\n"
                 "try:\n    import ownonly\nexcept ImportError:\n    ownonly = None\n",
                 "', '.join([json.dumps('json'), getattr(np, 'WHO', 'numpy'), 'no ownonly' if ownonly is None "
                 "else ownonly.WHO])")},
    });
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ("its own json, its own numpy, its own module", whoSays(whoOf(base + "/own/hk.py"))) << round;
        EXPECT_EQ("\"json\", numpy, no ownonly", whoSays(whoOf(base + "/other/hk.py"))) << round;
    }
}

// A hook runs the modules of its folder as they were when the hook was
// made: hooks of an unchanged folder share one import of them; a replaced
// module (one that failed to import too), or one the folder gains, is read
// again for later hooks, while hooks made before keep theirs; byte code
// beside a module is never read.
TEST(PythonBridge, AHookRunsTheModulesItsFolderHoldsWhenTheHookIsMade) {
    const std::string dir = sorv_test::makeTempDir("sorvhelper");
    const std::string hook = dir + "/hk.py";
    // Each version of the helper counts the imports of the test's helpers.
    auto helper = [&dir](const std::string& name) {
        writeFile(dir + "/helper.py",
                  "import builtins\n"
                  "builtins.sorv_helper_imports = getattr(builtins, 'sorv_helper_imports', 0) + 1\n"
                  "NAME = '" + name + " #' + str(builtins.sorv_helper_imports)\n");
    };
    // The helper is imported again inside `who`, as it was when the hook was
    // made.
    writeFile(hook, whoHook("import helper\n"
                            "try:\n    import extra\nexcept ImportError:\n    extra = None\n",
                            "helper.NAME + (' ' + extra.WHO if extra else '') + "
                            "(' ' if __import__('helper') is helper else ' another helper')"));
    helper("one");
    // Byte code the interpreter would take for helper.py's.
    {
        mkdir((dir + "/__pycache__").c_str(), 0755);
        const std::string pyc = dir + "/__pycache__/helper.cpython-" + std::to_string(PY_MAJOR_VERSION) +
                                std::to_string(PY_MINOR_VERSION) + ".pyc";
        writeFile(dir + "/fake.py", "NAME = 'byte code'\n");
        PythonCallback::initPython();
        PyGILState_STATE gil = PyGILState_Ensure();
        ASSERT_EQ(0, PyRun_SimpleString(("import py_compile\npy_compile.compile('" + dir + "/fake.py', cfile='" + pyc +
                                         "', invalidation_mode=py_compile.PycInvalidationMode.UNCHECKED_HASH)\n")
                                            .c_str()));
        PyGILState_Release(gil);
        ASSERT_EQ(0, access(pyc.c_str(), R_OK));
        std::remove((dir + "/fake.py").c_str());
    }
    Callback::Ptr first = whoOf(hook);
    EXPECT_EQ("one #1 ", whoSays(first));
    EXPECT_EQ("one #1 ", whoSays(whoOf(hook))) << "hooks of an unchanged folder share its modules";

    helper("two");
    Callback::Ptr second = whoOf(hook);
    EXPECT_EQ("two #2 ", whoSays(second));
    EXPECT_EQ("one #1 ", whoSays(first)) << "a hook keeps the modules it was made with";

    writeFile(dir + "/helper.py", "raise RuntimeError('broken helper')\n");
    {
        sorv_test::LogCapture log;
        EXPECT_EQ("failed", whoSays(whoOf(hook)));
        EXPECT_TRUE(log.contains("cannot be loaded: RuntimeError: broken helper")) << log.text();
    }
    helper("three");
    EXPECT_EQ("three #3 ", whoSays(whoOf(hook)));

    writeFile(dir + "/extra.py", "WHO = 'and extra'\n");
    EXPECT_EQ("three #4 and extra ", whoSays(whoOf(hook))) << "a module the folder gained";
    EXPECT_EQ("two #2 ", whoSays(second));
}

// An import under way holds up only what imports the same module: other
// hooks of its folder load meanwhile, also once the folder has changed and
// its modules are made anew; the import then still makes its hook.
TEST(PythonBridge, AnImportUnderWayHoldsUpNoOtherHookOfItsFolderAndOutlivesAChangeThere) {
    const std::string dir = sorv_test::makeTempDir("sorvslow");
    const std::string slow = "import os, time\n"
                             "here = os.path.dirname(__file__)\n"
                             "open(os.path.join(here, 'waiting'), 'w').close()\n"
                             "while not os.path.exists(os.path.join(here, 'go')):\n"
                             "    time.sleep(0.01)\n";
    writeTree(dir, {{"slow.py", slow},
                    {"helper.py", "NAME = 'helper'\n"},
                    {"waits.py", whoHook("import slow, helper\n", "'waited with ' + helper.NAME")},
                    {"quick.py", whoHook("import helper\n", "'quick with ' + helper.NAME")}});
    std::string waited;
    std::thread waiter([&] { waited = whoSays(whoOf(dir + "/waits.py")); });
    const bool waiting = appears(dir + "/waiting");
    if (waiting) {
        EXPECT_EQ("quick with helper", whoSays(whoOf(dir + "/quick.py")));
        writeFile(dir + "/slow.py", slow + "# changed while it was imported\n");
        EXPECT_EQ("quick with helper", whoSays(whoOf(dir + "/quick.py")));
    }
    writeFile(dir + "/go", "");
    waiter.join();
    ASSERT_TRUE(waiting);
    EXPECT_EQ("waited with helper", waited);
}

TEST(PythonBridge, SeveralThreadsShareTheInterpreter) {
    Callback::Ptr shared = hook("describe");
    constexpr int kThreads = 6;
    constexpr int kFrames = 40;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            Callback::Ptr own = hook("describe");
            for (int f = 0; f < kFrames; ++f) {
                const int frame = t * 1000 + f;
                ExecuteBuffer::Ptr b = shaped(16 + t, {16 + t, 1, 1}, {1, 1, 1}, UNKNOWN);
                BufferMap in{{"b", b}};
                for (const Callback::Ptr& cb : {shared, own}) {
                    BufferMap out;
                    cb->preProcess(in, out, frame);
                    const std::string expect = "shape=(1, " + std::to_string(16 + t) +
                                               ") strides=(1, 1) dtype=uint8 writeable=False sum=" +
                                               std::to_string(viewSum(b)) + " len=" + std::to_string(16 + t) +
                                               " fmt=-1";
                    if (text(out["FrameNo"]) != std::to_string(frame) || text(out["d:b"]) != expect) ++failures;
                    // `out` holds buffers over Python arrays; dropping them
                    // here takes the interpreter lock on this thread.
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(0, failures.load());
}

}  // namespace
}  // namespace sorv
