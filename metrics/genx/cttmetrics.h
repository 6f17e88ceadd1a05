// GPU engine counters: busy share of the i915 engines and the average GT
// frequency, from the kernel's PMU events or, failing that, from the debugfs
// ring statistics. Process-wide state; callers serialise their calls.
#pragma once

typedef int cttMetric;

enum {
    CTT_USAGE_RENDER = 0,
    CTT_USAGE_VIDEO = 1,
    CTT_USAGE_BLITTER = 2,
    CTT_USAGE_VIDEO_ENHANCEMENT = 3,
    CTT_USAGE_VIDEO2 = 4,
    CTT_AVG_GT_FREQ = 5,
};

// Return codes of every operation.
enum {
    CTT_ERR_OK = 0,
    CTT_ERR_NOT_ALL_SUBSCRIBED = 1,   // Subscribe: some requested metric is not available
    CTT_ERR_NULL_PTR = -2,
    CTT_ERR_NOT_INITIALIZED = -4,
    CTT_ERR_ALREADY_INITIALIZED = -6,
    CTT_ERR_BAD_FILE_FORMAT = -7,
    CTT_ERR_OUT_OF_RANGE = -8,
    CTT_ERR_NO_GPU = -9,
    CTT_ERR_FILE_IO = -10,
    CTT_ERR_NEED_ROOT = -11,
};

extern "C" {
// Starts the first collector that works (PMU, then debugfs).
int CTTMetrics_Init();
// Stops the selected collector.
void CTTMetrics_Close();
// Measurement period, 10..1000 ms.
int CTTMetrics_SetSamplePeriod(unsigned int ms);
// Samples per period, 1..1000.
int CTTMetrics_SetSampleCount(unsigned int count);
int CTTMetrics_GetMetricCount(int* count);
// Writes the ids of all available metrics; `count` must not exceed their number.
int CTTMetrics_GetMetricInfo(int count, cttMetric* ids);
// Maps positions 0..count-1 to the requested ids.
int CTTMetrics_Subscribe(int count, const cttMetric* ids);
// One value per subscribed position (percent, or MHz for the frequency).
int CTTMetrics_GetValue(int count, float* values);

int CTTMetrics_PMU_Init();
void CTTMetrics_PMU_Close();
int CTTMetrics_PMU_SetSamplePeriod(unsigned int ms);
int CTTMetrics_PMU_SetSampleCount(unsigned int count);
int CTTMetrics_PMU_GetMetricCount(int* count);
int CTTMetrics_PMU_GetMetricInfo(int count, cttMetric* ids);
int CTTMetrics_PMU_Subscribe(int count, const cttMetric* ids);
int CTTMetrics_PMU_GetValue(int count, float* values);

int CTTMetrics_Custom_Init();
void CTTMetrics_Custom_Close();
int CTTMetrics_Custom_SetSamplePeriod(unsigned int ms);
int CTTMetrics_Custom_SetSampleCount(unsigned int count);
int CTTMetrics_Custom_GetMetricCount(int* count);
int CTTMetrics_Custom_GetMetricInfo(int count, cttMetric* ids);
int CTTMetrics_Custom_Subscribe(int count, const cttMetric* ids);
int CTTMetrics_Custom_GetValue(int count, float* values);
}
