// Engine counters from the i915 PMU events, read as one perf event group.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cttmetrics.h"
#include "cttmetrics_internal.h"

namespace {

constexpr int kMaxEvents = 6;
// Group reads on the leader then return the number of events, the leader's enabled time and one
// value per event, which is the layout GetValue parses.
constexpr int kReadFormat = PERF_FORMAT_TOTAL_TIME_ENABLED | PERF_FORMAT_GROUP;  // 9

// One opened counter: its descriptor and its two latest readings, which GetValue subtracts.
struct pmu_event {
    uint32_t config;
    uint64_t prev_value;
    uint64_t prev_time;
    uint64_t cur_value;
    uint64_t cur_time;
    int fd;
};

// Process-wide state shared by every CTTMetrics_PMU_ call. events holds the opened counters in
// opening order. slot_event and slot_metric map each reported slot to an event index and its
// metric. subscribed maps a caller position to a slot, or to metric_count for an id that matched
// nothing.
struct pmu_metrics {
    bool initialized;
    int sample_period_us;
    int metric_count;
    int subscribed[kMaxEvents];
    int slot_event[kMaxEvents];
    int slot_metric[kMaxEvents];
    int group_fd;
    int read_format;
    size_t event_count;
    pmu_event events[kMaxEvents];
};

pmu_metrics g_ctx;

// Opening order, and the metric each configuration measures.
const struct {
    uint32_t config;
    cttMetric metric;
} kEvents[kMaxEvents] = {
    {0x0, CTT_USAGE_RENDER},     {0x2000, CTT_USAGE_VIDEO}, {0x2010, CTT_USAGE_VIDEO2},
    {0x1000, CTT_USAGE_BLITTER}, {0x3000, CTT_USAGE_VIDEO_ENHANCEMENT}, {0x100000, CTT_AVG_GT_FREQ},
};
// Slot order: the metric of each configuration, by configuration.
const uint32_t kSlotOrder[kMaxEvents] = {0x0, 0x1000, 0x2000, 0x2010, 0x3000, 0x100000};

// Returns the PMU type number the kernel lists for i915, read through ctt::rooted. strtol with
// base 0 accepts decimal or 0x-prefixed text. 0 means the file was missing or empty, and openEvent
// treats it as failure.
int pmuType() {
    std::string path = ctt::rooted("/sys/bus/event_source/devices/i915/type");
    FILE* f = fopen(path.c_str(), "r");
    if (!f) return 0;
    char buf[1024] = {};
    size_t n = fread(buf, 1, sizeof(buf) - 1, f);
    fclose(f);
    if (n == 0) return 0;
    return static_cast<int>(strtol(buf, nullptr, 0));
}

// Opens one event (as group leader when there is none yet); -1 on failure,
// -2 when the PMU type cannot be read.
long openEvent(uint32_t config, int groupFd) {
    int type = pmuType();
    if (type == 0) return CTT_ERR_NULL_PTR;
    struct perf_event_attr attr;
    memset(&attr, 0, sizeof(attr));
    attr.type = type;
    attr.size = 112;
    attr.config = config;
    // Only the group leader gets PERF_FORMAT_GROUP, so one read of the leader returns every
    // member's value.
    attr.read_format = groupFd == -1 ? kReadFormat : (kReadFormat & ~PERF_FORMAT_GROUP);
    // pid -1 with cpu 0 counts every process on CPU 0 rather than a single task. A group fd of -1
    // makes this event a new leader.
    return ctt::hooks().perfEventOpen(&attr, -1, 0, groupFd, 0);
}

// Closes every listed event, then the leader only if it is not among them, so no descriptor is
// closed twice.
void closeAll() {
    for (size_t i = 0; i < g_ctx.event_count; ++i)
        if (g_ctx.events[i].fd >= 0) close(g_ctx.events[i].fd);
    if (g_ctx.group_fd >= 0) {
        bool leaderListed = false;
        for (size_t i = 0; i < g_ctx.event_count; ++i) leaderListed |= g_ctx.events[i].fd == g_ctx.group_fd;
        if (!leaderListed) close(g_ctx.group_fd);
    }
}

}  // namespace

extern "C" {

int CTTMetrics_PMU_Init() {
    if (g_ctx.initialized) return CTT_ERR_ALREADY_INITIALIZED;
    // Reset before use. group_fd must then be set to -1, because 0 would be taken as an open
    // leader.
    memset(&g_ctx, 0, sizeof(g_ctx));
    g_ctx.sample_period_us = 500000;
    g_ctx.group_fd = -1;
    int rc = ctt::discover_path_to_gpu();
    if (rc != 0) return rc;
    g_ctx.read_format = kReadFormat;
    for (const auto& ev : kEvents) {
        long fd = openEvent(ev.config, g_ctx.group_fd);
        // Until a leader exists, each event is opened as leader, and a failure lets the next
        // configuration try. Example: if 0x0 fails and 0x2000 opens, 0x2000 leads and later events
        // join its group.
        if (g_ctx.group_fd == -1) {
            g_ctx.group_fd = fd >= 0 ? static_cast<int>(fd) : -1;
            if (fd < 0) continue;
        } else if (fd < 0) {
            continue;
        }
        // The leader is recorded too, so its own value is read along with the members.
        pmu_event& rec = g_ctx.events[g_ctx.event_count++];
        rec.config = ev.config;
        rec.fd = static_cast<int>(fd);
    }
    // Slots follow kSlotOrder, not opening order. With all six open, slot 1 is 0x1000 although it
    // was opened fourth. A configuration that failed to open leaves no gap.
    for (uint32_t config : kSlotOrder) {
        for (size_t e = 0; e < g_ctx.event_count; ++e) {
            if (g_ctx.events[e].config != config) continue;
            for (const auto& ev : kEvents)
                if (ev.config == config) g_ctx.slot_metric[g_ctx.metric_count] = ev.metric;
            g_ctx.slot_event[g_ctx.metric_count++] = static_cast<int>(e);
        }
    }
    // No counter opened: release the descriptors and reset, so a later Init can start over.
    if (g_ctx.metric_count == 0) {
        closeAll();
        memset(&g_ctx, 0, sizeof(g_ctx));
        g_ctx.group_fd = -1;
        return CTT_ERR_FILE_IO;
    }
    g_ctx.initialized = true;
    return 0;
}

void CTTMetrics_PMU_Close() {
    if (g_ctx.initialized) closeAll();
    memset(&g_ctx, 0, sizeof(g_ctx));
    g_ctx.group_fd = -1;
}

int CTTMetrics_PMU_SetSamplePeriod(unsigned int ms) {
    if (!g_ctx.initialized) return CTT_ERR_NOT_INITIALIZED;
    // The period is kept in microseconds, so 10 ms becomes 10000.
    if (ms < 10 || ms > 1000) return CTT_ERR_OUT_OF_RANGE;
    g_ctx.sample_period_us = static_cast<int>(ms * 1000);
    return 0;
}

int CTTMetrics_PMU_SetSampleCount(unsigned int count) {
    if (!g_ctx.initialized) return CTT_ERR_NOT_INITIALIZED;
    // Only checks the range; nothing is stored.
    if (count < 1 || count > 1000) return CTT_ERR_OUT_OF_RANGE;
    return 0;
}

int CTTMetrics_PMU_GetMetricCount(int* count) {
    if (!g_ctx.initialized) return CTT_ERR_NOT_INITIALIZED;
    if (!count) return CTT_ERR_NULL_PTR;
    *count = g_ctx.metric_count;
    return 0;
}

int CTTMetrics_PMU_GetMetricInfo(int count, cttMetric* ids) {
    if (!g_ctx.initialized) return CTT_ERR_NOT_INITIALIZED;
    if (!ids) return CTT_ERR_NULL_PTR;
    if (count < 0 || count > g_ctx.metric_count) return CTT_ERR_OUT_OF_RANGE;
    for (int i = 0; i < g_ctx.metric_count; ++i) ids[i] = g_ctx.slot_metric[i];
    return 0;
}

int CTTMetrics_PMU_Subscribe(int count, const cttMetric* ids) {
    if (!g_ctx.initialized) return CTT_ERR_NOT_INITIALIZED;
    if (!ids) return CTT_ERR_NULL_PTR;
    if (count < 0 || count > g_ctx.metric_count) return CTT_ERR_OUT_OF_RANGE;
    int rc = 0;
    for (int j = 0; j < count; ++j) {
        // Defaults to metric_count, which GetValue answers as 0. An id with no slot makes the
        // result CTT_ERR_NOT_ALL_SUBSCRIBED, but the other positions are still filled.
        g_ctx.subscribed[j] = g_ctx.metric_count;
        for (int s = 0; s < g_ctx.metric_count; ++s) {
            if (g_ctx.slot_metric[s] == ids[j]) {
                g_ctx.subscribed[j] = s;
                break;
            }
        }
        if (g_ctx.subscribed[j] == g_ctx.metric_count) rc = CTT_ERR_NOT_ALL_SUBSCRIBED;
    }
    return rc;
}

int CTTMetrics_PMU_GetValue(int count, float* values) {
    if (!g_ctx.initialized) return CTT_ERR_NOT_INITIALIZED;
    if (!values) return CTT_ERR_NULL_PTR;
    if (count < 0 || count > g_ctx.metric_count) return CTT_ERR_OUT_OF_RANGE;
    // With no events there is nothing to read, and the stored readings stay at zero.
    if (g_ctx.event_count > 0) {
        uint64_t buf[1026] = {};  // 8208 bytes: count, time enabled, values
        ssize_t n = ctt::hooks().read(g_ctx.group_fd, buf, sizeof(buf));
        // Rejects a short read, a changed read format, or an event count other than the group's,
        // before any stored reading changes.
        if (n < static_cast<ssize_t>(2 * sizeof(uint64_t)) || g_ctx.read_format != kReadFormat ||
            buf[0] != g_ctx.event_count || n < static_cast<ssize_t>((2 + g_ctx.event_count) * sizeof(uint64_t)))
            return CTT_ERR_FILE_IO;
        for (size_t e = 0; e < g_ctx.event_count; ++e) {
            pmu_event& ev = g_ctx.events[e];
            // Each read moves the current reading to previous. The first call subtracts the zeros
            // left by Init, so it covers all the time since the group was enabled.
            ev.prev_value = ev.cur_value;
            ev.prev_time = ev.cur_time;
            ev.cur_value = buf[2 + e];
            // The enabled time is the leader's, shared by every event.
            ev.cur_time = buf[1];
        }
    }
    for (int j = 0; j < count; ++j) {
        int slot = g_ctx.subscribed[j];
        if (slot >= g_ctx.metric_count) {
            values[j] = 0.0f;
            continue;
        }
        const pmu_event& ev = g_ctx.events[g_ctx.slot_event[slot]];
        // Unsigned differences of cumulative counters.
        double d = static_cast<double>(ev.cur_value - ev.prev_value);
        double dt = static_cast<double>(ev.cur_time - ev.prev_time);
        if (dt == 0.0) {
            values[j] = 0.0f;  // no time has passed: nothing to measure
            continue;
        }
        // The enabled time is in nanoseconds, so frequency becomes the increase per second, and
        // the other metrics become percent of elapsed time. Example: a usage counter that grew by
        // 250,000,000 over a dt of 500,000,000 gives 50.
        values[j] = static_cast<float>(g_ctx.slot_metric[slot] == CTT_AVG_GT_FREQ ? d * 1e9 / dt : d * 100 / dt);
    }
    return 0;
}

}  // extern "C"
