// CPU affinity texts ("CPUAffinity" of the configuration maps): a string of
// '0' and '1' in which character i stands for CPU i. One reading of them for
// everything that pins threads (the task manager's workers, the routines).
#pragma once

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace sorv {

// The CPUs `mask` marks with '1', limited to the CPUs the host has; false
// when it marks none of them (the caller then leaves its thread as it is).
inline bool affinitySet(const std::string& mask, cpu_set_t& set) {
    CPU_ZERO(&set);
    const long cpus = sysconf(_SC_NPROCESSORS_CONF);
    bool any = false;
    for (size_t i = 0; i < mask.size() && static_cast<long>(i) < cpus && i < CPU_SETSIZE; ++i) {
        if (mask[i] == '1') {
            CPU_SET(i, &set);
            any = true;
        }
    }
    return any;
}

// Pins the calling thread to the CPUs of `mask`; threads it starts later
// inherit them. "" when done or when `mask` marks no CPU of the host (the
// thread keeps its CPUs); otherwise why it could not be done (a CPU outside
// the ones the process may use, for instance).
inline std::string pinCallingThread(const std::string& mask) {
    cpu_set_t set;
    if (!affinitySet(mask, set)) return "";
    const int rc = pthread_setaffinity_np(pthread_self(), sizeof(set), &set);
    return rc == 0 ? "" : std::strerror(rc);
}

}  // namespace sorv
