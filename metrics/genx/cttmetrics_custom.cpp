// Engine counters sampled from the debugfs ring statistics and the sysfs
// actual-frequency file (needs the super-user).
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cttmetrics.h"
#include "cttmetrics_internal.h"

namespace {

constexpr int kMaxRings = 64;

// One engine line of the ring statistics, or the frequency entry: counters holds the six numbers
// of the latest sample, idle_samples the idle count within one GetValue, and value the last
// result.
struct ring {
    int counters[6];
    cttMetric metric;
    int idle_samples;
    float value;
};

bool s_bInitialized = false;
ring rings[kMaxRings];
int RING_NUM = 0;
int AFREQ_RID = -1;
// Maps each subscribed position to a rings index, -1 for none; a successful Init resets every
// position to -1.
int map_to_ring_id[kMaxRings];
// Defaults: 100 samples over 500 ms, one every 5 ms.
unsigned SAMPLES_PER_PERIOD = 100;
unsigned SAMPLE_PERIOD_US = 500000;
char STAT_FILE[512];
char ACT_FREQ_FILE[512];

const char* const DRI_DEBUGFS_PATH = "/sys/kernel/debug/dri";
const char* const STAT_FILE_NAME = "i915_ringstats";
const char* const DRM_DIR = "/sys/class/drm";

int64_t nowUs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// Sleeps again for the remaining time when a signal interrupts.
void sleepUs(int64_t us) {
    struct timespec req{static_cast<time_t>(us / 1000000), static_cast<long>((us % 1000000) * 1000)};
    struct timespec rem;
    while (nanosleep(&req, &rem) != 0 && errno == EINTR) req = rem;
}

// The engine named by a ring-statistics label, -1 for another name.
int engineOf(const char* name) {
    if (strcmp(name, "render ring") == 0) return CTT_USAGE_RENDER;
    if (strcmp(name, "bsd ring") == 0) return CTT_USAGE_VIDEO;
    if (strcmp(name, "blitter ring") == 0) return CTT_USAGE_BLITTER;
    if (strcmp(name, "video enhancement ring") == 0) return CTT_USAGE_VIDEO_ENHANCEMENT;
    // Both spellings map to the second video engine.
    if (strcmp(name, "bsd2 ring") == 0 || strcmp(name, "bds2 ring") == 0) return CTT_USAGE_VIDEO2;
    return -1;
}

}  // namespace

extern "C" {

int CTTMetrics_Custom_Init() {
    if (s_bInitialized) return CTT_ERR_ALREADY_INITIALIZED;
    // The uid comes from the hook, so tests can run as if super-user.
    if (ctt::hooks().getuid() != 0) return CTT_ERR_NEED_ROOT;
    memset(rings, 0, sizeof(rings));
    RING_NUM = 0;
    AFREQ_RID = -1;
    int rc = ctt::discover_path_to_gpu();
    if (rc != 0) return rc;

    std::string debugfs = ctt::rooted(DRI_DEBUGFS_PATH);
    FILE* f = nullptr;
    // Tries <debugfs>/dri/<card number>/i915_ringstats, then the same file under the 128
    // directory.
    if (ctt::path_gen(STAT_FILE, sizeof(STAT_FILE), '/', debugfs.c_str(), ctt::CARD_N, STAT_FILE_NAME) == 0)
        f = fopen(STAT_FILE, "r");
    if (!f && ctt::path_gen(STAT_FILE, sizeof(STAT_FILE), '/', debugfs.c_str(), "128", STAT_FILE_NAME) == 0)
        f = fopen(STAT_FILE, "r");
    if (!f) return CTT_ERR_FILE_IO;

    bool malformed = false;
    bool tooMany = false;
    char line[512];
    while (fgets(line, sizeof(line), f)) {
        line[strcspn(line, "\n")] = '\0';
        char* save = nullptr;
        char* name = strtok_r(line, ":", &save);
        if (!name) {
            malformed = true;
            break;
        }
        int engine = engineOf(name);
        if (engine < 0) continue;
        char* value = strtok_r(nullptr, ":", &save);
        if (!value) {
            malformed = true;
            break;
        }
        // Stops one short of kMaxRings so that rings[RING_NUM] stays valid for the frequency entry
        // below.
        if (RING_NUM >= kMaxRings - 1) {  // one entry stays free for the frequency
            tooMany = true;
            break;
        }
        // Entries are added in the order the engine lines appear; GetValue relies on that order.
        rings[RING_NUM].counters[0] = atoi(value);
        rings[RING_NUM].metric = engine;
        ++RING_NUM;
    }
    fclose(f);
    if (tooMany) return CTT_ERR_OUT_OF_RANGE;

    std::string drm = ctt::rooted(DRM_DIR);
    if (ctt::path_gen(ACT_FREQ_FILE, sizeof(ACT_FREQ_FILE), '/', drm.c_str(), ctt::CARD, "gt_act_freq_mhz") == 0) {
        FILE* freq = fopen(ACT_FREQ_FILE, "r");
        if (freq) {
            fclose(freq);
            rings[RING_NUM].metric = CTT_AVG_GT_FREQ;
            // The frequency entry is added only when gt_act_freq_mhz opens, and it is always last.
            AFREQ_RID = RING_NUM++;
        }
    }
    // A malformed file is reported only after the frequency probe; either error return leaves the
    // collector uninitialized.
    if (malformed) return CTT_ERR_BAD_FILE_FORMAT;
    for (int& id : map_to_ring_id) id = -1;
    s_bInitialized = true;
    return 0;
}

void CTTMetrics_Custom_Close() {
    s_bInitialized = false;
    memset(rings, 0, sizeof(rings));
    RING_NUM = 0;
    AFREQ_RID = -1;
}

int CTTMetrics_Custom_SetSamplePeriod(unsigned int ms) {
    if (!s_bInitialized) return CTT_ERR_NOT_INITIALIZED;
    if (ms < 10 || ms > 1000) return CTT_ERR_OUT_OF_RANGE;
    SAMPLE_PERIOD_US = ms * 1000;
    return 0;
}

int CTTMetrics_Custom_SetSampleCount(unsigned int count) {
    if (!s_bInitialized) return CTT_ERR_NOT_INITIALIZED;
    if (count < 1 || count > 1000) return CTT_ERR_OUT_OF_RANGE;
    SAMPLES_PER_PERIOD = count;
    return 0;
}

int CTTMetrics_Custom_GetMetricCount(int* count) {
    if (!s_bInitialized) return CTT_ERR_NOT_INITIALIZED;
    if (!count) return CTT_ERR_NULL_PTR;
    *count = RING_NUM;
    return 0;
}

int CTTMetrics_Custom_GetMetricInfo(int count, cttMetric* ids) {
    if (!s_bInitialized) return CTT_ERR_NOT_INITIALIZED;
    if (!ids) return CTT_ERR_NULL_PTR;
    if (count < 0 || count > RING_NUM) return CTT_ERR_OUT_OF_RANGE;
    for (int i = 0; i < RING_NUM; ++i) ids[i] = rings[i].metric;
    return 0;
}

int CTTMetrics_Custom_Subscribe(int count, const cttMetric* ids) {
    if (!s_bInitialized) return CTT_ERR_NOT_INITIALIZED;
    if (!ids) return CTT_ERR_NULL_PTR;
    if (count < 0 || count > RING_NUM) return CTT_ERR_OUT_OF_RANGE;
    int rc = 0;
    // Each position takes the first ring with the requested id; an unmatched position maps to -1
    // and the call returns CTT_ERR_NOT_ALL_SUBSCRIBED. Positions at count and beyond keep their
    // earlier mapping.
    for (int j = 0; j < count; ++j) {
        map_to_ring_id[j] = -1;
        for (int r = 0; r < RING_NUM; ++r) {
            if (rings[r].metric == ids[j]) {
                map_to_ring_id[j] = r;
                break;
            }
        }
        if (map_to_ring_id[j] == -1) rc = CTT_ERR_NOT_ALL_SUBSCRIBED;
    }
    return rc;
}

int CTTMetrics_Custom_GetValue(int count, float* values) {
    if (!s_bInitialized) return CTT_ERR_NOT_INITIALIZED;
    if (!values) return CTT_ERR_NULL_PTR;
    if (count < 0 || count > RING_NUM) return CTT_ERR_OUT_OF_RANGE;

    // Example: with the defaults, 500000 / 100 gives one sample every 5000 us.
    const int64_t interval = SAMPLE_PERIOD_US / SAMPLES_PER_PERIOD;
    const int64_t start = nowUs();
    for (int r = 0; r < RING_NUM; ++r) rings[r].idle_samples = 0;
    unsigned taken = SAMPLES_PER_PERIOD;
    for (unsigned i = 0; i < SAMPLES_PER_PERIOD; ++i) {
        const int64_t t = nowUs();
        FILE* f = fopen(STAT_FILE, "r");
        // A stat file that no longer opens ends the call with CTT_ERR_FILE_IO and leaves values
        // unwritten.
        if (!f) return CTT_ERR_FILE_IO;
        char line[512];
        int k = 0;
        // The frequency entry sits last and takes no line, so only the engine entries are filled.
        const int engines = AFREQ_RID >= 0 ? RING_NUM - 1 : RING_NUM;
        while (fgets(line, sizeof(line), f) && k < engines) {
            char* colon = strchr(line, ':');
            if (!colon) continue;
            *colon = '\0';
            // Lines of other names made no entry at start-up; skip them here
            // too so that every line lands on its own engine's entry.
            if (engineOf(line) < 0) continue;
            char* p = colon + 1;
            // Turns the remaining colons into spaces so strtol can walk all six numbers; fewer
            // than six ends the call with CTT_ERR_BAD_FILE_FORMAT.
            for (char* q = p; *q; ++q)
                if (*q == ':') *q = ' ';
            int got = 0;
            for (; got < 6; ++got) {
                char* end = nullptr;
                long v = strtol(p, &end, 10);
                if (end == p) break;
                rings[k].counters[got] = static_cast<int>(v);
                p = end;
            }
            if (got < 6) {
                fclose(f);
                return CTT_ERR_BAD_FILE_FORMAT;
            }
            ++k;
        }
        fclose(f);
        for (int r = 0; r < RING_NUM; ++r) {
            // An engine counts as idle in a sample when counters 2 and 3 are equal or counter 4 is
            // -1. The frequency entry's counters stay 0, so it counts as idle too, but its value
            // is replaced below.
            if (rings[r].counters[2] == rings[r].counters[3] || rings[r].counters[4] == -1) rings[r].idle_samples++;
        }
        const int64_t now = nowUs();
        // Sampling stops once the period has elapsed, and taken becomes the number of samples
        // actually made.
        if (now - start >= static_cast<int64_t>(SAMPLE_PERIOD_US)) {
            taken = i + 1;
            break;
        }
        // Sleeps out the rest of the interval, measured from this sample's start; there is no
        // sleep when reading took longer.
        if (t + interval - now > 0) sleepUs(t + interval - now);
    }
    if (taken > 0) {
        // Example: 75 idle samples out of 100 give 100 - 75 = 25 percent busy.
        for (int r = 0; r < RING_NUM; ++r)
            rings[r].value = static_cast<float>(100.0 - rings[r].idle_samples * 100.0 / taken);
    }
    if (AFREQ_RID >= 0) {
        float freq = 0.0f;
        FILE* f = fopen(ACT_FREQ_FILE, "r");
        if (f) {
            // The frequency is read once per call; an unreadable or empty file gives 0.
            if (fscanf(f, "%f", &freq) != 1) freq = 0.0f;
            fclose(f);
        }
        rings[AFREQ_RID].value = freq;
    }
    // Unmapped positions read 0.
    for (int j = 0; j < count; ++j) values[j] = map_to_ring_id[j] >= 0 ? rings[map_to_ring_id[j]].value : 0.0f;
    return 0;
}

}  // extern "C"
