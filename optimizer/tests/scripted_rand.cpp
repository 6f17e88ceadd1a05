/*
 * Stands in for rand() across the test process: values queued by push come back first, in order,
 * and after them a seeded sequence takes over; every call is counted until reset clears queue,
 * seed and count.
 */
#include "scripted_rand.h"

#include <cstdint>
#include <deque>

namespace {

std::deque<int> gQueue;
uint64_t gState = 1;
long gCalls = 0;

}  // namespace

namespace sorv_test {

void ScriptedRand::reset(unsigned seed) {
    gQueue.clear();
    gState = seed;
    gCalls = 0;
}

void ScriptedRand::push(std::initializer_list<int> values) {
    gQueue.insert(gQueue.end(), values.begin(), values.end());
}

long ScriptedRand::calls() {
    return gCalls;
}

}  // namespace sorv_test

// Interposes the C library's rand() for the whole process.
extern "C" int rand() {
    ++gCalls;
    if (!gQueue.empty()) {
        int v = gQueue.front();
        gQueue.pop_front();
        return v;
    }
    gState = gState * 6364136223846793005ULL + 1442695040888963407ULL;
    // The shift and the 31-bit mask keep the result within 0 to kMax, never negative.
    return static_cast<int>((gState >> 33) & 0x7fffffff);
}
