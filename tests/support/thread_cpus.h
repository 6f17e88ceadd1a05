// Test helper: the CPUs a thread may run on.
#pragma once

#include <sched.h>

#include <set>

namespace sorv_test {

// The CPUs the calling thread may run on (empty when they cannot be read).
inline std::set<int> callingThreadCpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::set<int> cpus;
    if (sched_getaffinity(0, sizeof(set), &set) != 0) return cpus;
    for (int i = 0; i < CPU_SETSIZE; ++i)
        if (CPU_ISSET(i, &set)) cpus.insert(i);
    return cpus;
}

}  // namespace sorv_test
