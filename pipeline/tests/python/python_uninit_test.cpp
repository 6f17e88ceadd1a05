// Ending the embedded interpreter while hooks and buffers made from Python
// arrays are still held: dropping them afterwards must not touch the ended
// interpreter. A program of its own, since the interpreter ends for good.
#include <gtest/gtest.h>

#include <cstdlib>

#include "PythonCallback.h"

namespace sorv {
namespace {

TEST(PythonInterpreter, HooksAndArrayBuffersOutliveItsEnd) {
    const std::string file = std::string(std::getenv("SORV_PYHOOKS")) + "/sorvpy/hooks.py";
    Callback::ParamMap params{{"Type", "Python"},        {"GetObjectFile", file}, {"GetObjectFunc", "get_object"},
                              {"PreProcFile", file},     {"PreProcFunc", "image"}};
    Callback::Ptr cb = Callback::getCallback(params);
    ASSERT_TRUE(cb && cb->enablePreProcess());
    BufferMap in, out;
    cb->preProcess(in, out, 0);
    ASSERT_TRUE(out["img"]);

    PythonCallback::uninitPython();
    out.clear();
    cb.reset();
}

}  // namespace
}  // namespace sorv
