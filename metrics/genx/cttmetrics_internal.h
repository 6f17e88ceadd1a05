// Shared pieces of the two engine-counter collectors, and the seams through
// which tests point them at a fixture tree and a scripted PMU.
#pragma once

#include <linux/perf_event.h>
#include <sys/types.h>

#include <cstddef>
#include <string>

namespace ctt {

struct Hooks {
    // Prefixed to every /sys and debugfs path ("" on a real host).
    std::string root;
    long (*perfEventOpen)(struct perf_event_attr* attr, pid_t pid, int cpu, int groupFd, unsigned long flags);
    ssize_t (*read)(int fd, void* buf, size_t count);
    uid_t (*getuid)();
};

// The hooks in force; the defaults call the kernel.
Hooks& hooks();
// Back to the kernel's functions and the real root.
void resetHooks();

// Writes a, sep, b, sep, c; -1 (nothing written) when it does not fit.
int path_gen(char* out, size_t size, char sep, const char* a, const char* b, const char* c);
// The decimal value of at most 16 bytes at the start of `fd`; 0 on failure.
int read_freq(int fd);
// Finds the first i915 GPU (a display-class card of vendor 0x8086) under
// /sys/class/drm; 0 or -9.
int discover_path_to_gpu();
// Card number and directory name found by discover_path_to_gpu.
extern char CARD_N[3];
extern char CARD[8];

// Root-prefixed path.
std::string rooted(const char* path);

}  // namespace ctt
