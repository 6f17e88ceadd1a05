// Engine-counter dispatcher and the helpers both collectors share.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cttmetrics.h"
#include "cttmetrics_internal.h"

namespace ctt {

namespace {
// Calls perf_event_open through syscall, as glibc offers no wrapper for it; this is the hook's
// default.
long kernelPerfEventOpen(struct perf_event_attr* attr, pid_t pid, int cpu, int groupFd, unsigned long flags) {
    return syscall(SYS_perf_event_open, attr, pid, cpu, groupFd, flags);
}
uid_t kernelGetuid() { return ::getuid(); }

// Hooks in force for both collectors; tests replace them through hooks() and restore them with
// resetHooks.
Hooks g_hooks{"", kernelPerfEventOpen, ::read, kernelGetuid};
}  // namespace

Hooks& hooks() { return g_hooks; }

void resetHooks() { g_hooks = Hooks{"", kernelPerfEventOpen, ::read, kernelGetuid}; }

std::string rooted(const char* path) { return g_hooks.root + path; }

// Sized for one digit and the terminator, enough for cards 0 to 9 as written by
// discover_path_to_gpu; CARD likewise fits "card9".
char CARD_N[3] = "0";
char CARD[8] = "card0";

int path_gen(char* out, size_t size, char sep, const char* a, const char* b, const char* c) {
    // The 2 counts the separators and >= keeps a byte for the terminator: lengths 2, 1 and 1 need
    // size 7 or more.
    if (strlen(a) + strlen(b) + strlen(c) + 2 >= size) return -1;
    snprintf(out, size, "%s%c%s%c%s", a, sep, b, sep, c);
    return 0;
}

int read_freq(int fd) {
    if (fd == -1) return 0;
    // Rewinds so that a descriptor reused across calls reads from the start; a full 16-byte read
    // counts as too long and gives 0.
    if (lseek(fd, 0, SEEK_SET) != 0) return 0;
    char buf[17] = {};
    ssize_t n = g_hooks.read(fd, buf, 16);
    if (n <= 0 || n > 15) return 0;
    buf[n] = '\0';
    return atoi(buf);
}

namespace {
// The hexadecimal value of at most 15 characters of `path`; false on failure.
bool readHex(const std::string& path, unsigned long& value) {
    FILE* f = fopen(path.c_str(), "r");
    if (!f) return false;
    char buf[16] = {};
    size_t n = fread(buf, 1, 15, f);
    fclose(f);
    if (n == 0) return false;
    value = strtoul(buf, nullptr, 16);
    return true;
}
}  // namespace

int discover_path_to_gpu() {
    // Tries card0 to card9, stopping at the first card directory that does not exist; a card that
    // fails the class or vendor test is passed over. On failure CARD_N and CARD keep the last
    // number tried.
    for (int i = 0; i < 10; ++i) {
        snprintf(CARD_N, sizeof(CARD_N), "%d", i);
        snprintf(CARD, sizeof(CARD), "card%d", i);
        std::string dir = rooted("/sys/class/drm/") + CARD + "/";
        struct stat st;
        if (lstat(dir.c_str(), &st) != 0) break;
        unsigned long cls = 0, vendor = 0;
        if (!readHex(dir + "device/class", cls) || (cls >> 16) != 3) continue;
        if (!readHex(dir + "device/vendor", vendor)) continue;
        if (vendor == 0x8086) return 0;
    }
    return CTT_ERR_NO_GPU;
}

}  // namespace ctt

namespace {

struct Collector {
    int (*init)();
    void (*close)();
    int (*setSamplePeriod)(unsigned int);
    int (*setSampleCount)(unsigned int);
    int (*getMetricCount)(int*);
    int (*getMetricInfo)(int, cttMetric*);
    int (*subscribe)(int, const cttMetric*);
    int (*getValue)(int, float*);
};

// CTTMetrics_Init tries entry 0 (PMU) first and entry 1 (debugfs) only when that fails.
const Collector g_Collectors[2] = {
    {CTTMetrics_PMU_Init, CTTMetrics_PMU_Close, CTTMetrics_PMU_SetSamplePeriod, CTTMetrics_PMU_SetSampleCount,
     CTTMetrics_PMU_GetMetricCount, CTTMetrics_PMU_GetMetricInfo, CTTMetrics_PMU_Subscribe, CTTMetrics_PMU_GetValue},
    {CTTMetrics_Custom_Init, CTTMetrics_Custom_Close, CTTMetrics_Custom_SetSamplePeriod,
     CTTMetrics_Custom_SetSampleCount, CTTMetrics_Custom_GetMetricCount, CTTMetrics_Custom_GetMetricInfo,
     CTTMetrics_Custom_Subscribe, CTTMetrics_Custom_GetValue},
};

// Null until an Init succeeds; it also serves as the dispatcher's initialized flag.
const Collector* g_SelectedCollector = nullptr;

}  // namespace

extern "C" {

int CTTMetrics_Init() {
    if (g_SelectedCollector) return CTT_ERR_ALREADY_INITIALIZED;
    // When both collectors fail, only the debugfs collector's error code reaches the caller.
    if (g_Collectors[0].init() == 0) {
        g_SelectedCollector = &g_Collectors[0];
        return 0;
    }
    int rc = g_Collectors[1].init();
    if (rc == 0) g_SelectedCollector = &g_Collectors[1];
    return rc;
}

void CTTMetrics_Close() {
    if (!g_SelectedCollector) return;
    g_SelectedCollector->close();
    // Clearing the pointer lets CTTMetrics_Init run again.
    g_SelectedCollector = nullptr;
}

// Each call forwards to the selected collector, or returns CTT_ERR_NOT_INITIALIZED before Init
// succeeds or after Close.
int CTTMetrics_SetSamplePeriod(unsigned int ms) {
    return g_SelectedCollector ? g_SelectedCollector->setSamplePeriod(ms) : CTT_ERR_NOT_INITIALIZED;
}
int CTTMetrics_SetSampleCount(unsigned int count) {
    return g_SelectedCollector ? g_SelectedCollector->setSampleCount(count) : CTT_ERR_NOT_INITIALIZED;
}
int CTTMetrics_GetMetricCount(int* count) {
    return g_SelectedCollector ? g_SelectedCollector->getMetricCount(count) : CTT_ERR_NOT_INITIALIZED;
}
int CTTMetrics_GetMetricInfo(int count, cttMetric* ids) {
    return g_SelectedCollector ? g_SelectedCollector->getMetricInfo(count, ids) : CTT_ERR_NOT_INITIALIZED;
}
int CTTMetrics_Subscribe(int count, const cttMetric* ids) {
    return g_SelectedCollector ? g_SelectedCollector->subscribe(count, ids) : CTT_ERR_NOT_INITIALIZED;
}
int CTTMetrics_GetValue(int count, float* values) {
    return g_SelectedCollector ? g_SelectedCollector->getValue(count, values) : CTT_ERR_NOT_INITIALIZED;
}

}  // extern "C"
