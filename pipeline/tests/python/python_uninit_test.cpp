// Ending the embedded interpreter while hooks and buffers made from Python
// arrays are still held: dropping them afterwards must not touch the ended
// interpreter. A program of its own, since the interpreter ends for good.
#include <gtest/gtest.h>

#include "PythonCallback.h"
#include "test_hooks.h"

namespace sorv {
namespace {

TEST(PythonInterpreter, HooksAndArrayBuffersOutliveItsEnd) {
    Callback::Ptr cb = hook("image");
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
