// Stand-in for the GPU metrics library loaded by the name "libmd.so": one
// simulated GenX GPU with synthetic figures. The object model is our own:
// a device with global symbols and concurrent groups; a group with metric
// sets and one measurement stream; a set with metrics that turns raw reports
// into typed values. Objects belong to the library and stay valid until
// CloseMetricsDevice. Not thread-safe: callers serialise.
#pragma once

#include <cstdint>

namespace md {

enum ValueType : uint32_t {
    VALUE_TYPE_UINT32 = 0,
    VALUE_TYPE_UINT64 = 1,
    VALUE_TYPE_FLOAT = 2,
    VALUE_TYPE_BOOL = 3,
    VALUE_TYPE_CSTRING = 4,
};

// 16 bytes: the type code, then the value.
struct TypedValue {
    uint32_t type;
    uint32_t reserved;
    union {
        uint32_t u32;
        uint64_t u64;
        float f;
        bool b;
        const char* str;
    };
};

struct GlobalSymbol {
    const char* name;
    TypedValue value;
};

// Status codes.
enum Status : int {
    CC_OK = 0,
    CC_READ_PENDING = 1,   // more reports are waiting
    CC_ERROR_GENERAL = 2,
    CC_ERROR_INVALID_PARAMETER = 3,
    CC_ERROR_NOT_OPEN = 4,
    CC_WAIT_TIMEOUT = 5,   // no report yet; keep reading
};

enum ReadFlags : uint32_t { READ_FLAG_NONE = 0, READ_FLAG_DROP_OLD = 1 };

struct DeviceParams {
    uint32_t globalSymbolsCount;
    uint32_t concurrentGroupsCount;
};
struct GroupParams {
    const char* symbolName;
    uint32_t metricSetsCount;
};
struct SetParams {
    const char* symbolName;
    uint32_t rawReportSize;
    uint32_t metricsCount;
    uint32_t informationCount;
};
struct MetricParams {
    const char* symbolName;
};

class Metric {
public:
    virtual const MetricParams* GetParams() = 0;

protected:
    virtual ~Metric() = default;
};

class MetricSet {
public:
    virtual const SetParams* GetParams() = 0;
    // Null for an index out of range.
    virtual Metric* GetMetric(uint32_t index) = 0;
    virtual Status SetApiFiltering(uint32_t filter) = 0;
    // Turns the raw reports of `rawSize` bytes into typed values (metrics
    // then information items, per report) in `out` of `outSize` bytes and
    // stores the number of reports done in `reportCount`.
    virtual Status CalculateMetrics(const unsigned char* raw, uint32_t rawSize, TypedValue* out, uint32_t outSize,
                                    uint32_t* reportCount, bool enableContextFiltering) = 0;

protected:
    virtual ~MetricSet() = default;
};

class ConcurrentGroup {
public:
    virtual const GroupParams* GetParams() = 0;
    virtual MetricSet* GetMetricSet(uint32_t index) = 0;
    // Starts sampling `set` for process `processId` (0: all).
    virtual Status OpenIoStream(MetricSet* set, uint32_t processId, uint32_t* timerPeriodNs,
                                uint32_t* bufferSize) = 0;
    // Reads up to *reportCount raw reports into `buffer`; stores how many.
    virtual Status ReadIoStream(uint32_t* reportCount, char* buffer, uint32_t flags) = 0;
    virtual Status CloseIoStream() = 0;
    virtual Status WaitForReports(uint32_t milliseconds) = 0;

protected:
    virtual ~ConcurrentGroup() = default;
};

class MetricsDevice {
public:
    virtual const DeviceParams* GetParams() = 0;
    virtual GlobalSymbol* GetGlobalSymbol(uint32_t index) = 0;
    virtual ConcurrentGroup* GetConcurrentGroup(uint32_t index) = 0;

protected:
    virtual ~MetricsDevice() = default;
};

}  // namespace md

extern "C" {
// Opens the (simulated) device; CC_OK and *device set on success.
int OpenMetricsDevice(md::MetricsDevice** device);
int CloseMetricsDevice(md::MetricsDevice* device);
}

typedef int (*OpenMetricsDeviceFn)(md::MetricsDevice** device);
typedef int (*CloseMetricsDeviceFn)(md::MetricsDevice* device);
