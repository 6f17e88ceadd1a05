// Test helper: this program's own rand(), which the optimizer library calls
// in place of the C library's. Values queued with ScriptedRand::push come out
// first, in order; after them a fixed pseudo-random sequence follows.
#pragma once

#include <initializer_list>

namespace sorv_test {

struct ScriptedRand {
    static constexpr int kMax = 2147483647;
    // Empties the queue and restarts the fallback sequence from `seed`.
    static void reset(unsigned seed = 1);
    static void push(std::initializer_list<int> values);
    // Number of rand() calls since the last reset.
    static long calls();
};

}  // namespace sorv_test
