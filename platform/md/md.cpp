// The simulated GPU behind "libmd.so". Figures are synthetic: constants for
// the global symbols and a deterministic pattern for the measured metrics.
#include "md.h"

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "sorv_log.h"

namespace md {
namespace {

// Each raw report is this many bytes; ReadIoStream writes the report's sequence number into its
// first 4 bytes and zeros the rest, and CalculateMetrics reads only that number back.
constexpr uint32_t kRawReportSize = 64;

// Each builder zero-initialises the value before setting its type tag and one member, so unused
// members read as zero.
TypedValue u32(uint32_t v) {
    TypedValue t{};
    t.type = VALUE_TYPE_UINT32;
    t.u32 = v;
    return t;
}
TypedValue u64(uint64_t v) {
    TypedValue t{};
    t.type = VALUE_TYPE_UINT64;
    t.u64 = v;
    return t;
}
TypedValue f32(float v) {
    TypedValue t{};
    t.type = VALUE_TYPE_FLOAT;
    t.f = v;
    return t;
}
TypedValue boolean(bool v) {
    TypedValue t{};
    t.type = VALUE_TYPE_BOOL;
    t.b = v;
    return t;
}
TypedValue cstr(const char* v) {
    TypedValue t{};
    t.type = VALUE_TYPE_CSTRING;
    t.str = v;
    return t;
}

class SimMetric : public Metric {
public:
    explicit SimMetric(const char* name) : m_params{name} {}
    const MetricParams* GetParams() override { return &m_params; }

private:
    MetricParams m_params;
};

// A metric's synthetic value in report number `seq`.
using ValueFn = TypedValue (*)(uint32_t seq);

class SimMetricSet : public MetricSet {
public:
    // Metric names and value functions are kept index-aligned; m_params records the name, the raw
    // report size, one metric per pair and one information column, which CalculateMetrics fills
    // with the report reason after the metrics.
    SimMetricSet(const char* name, std::vector<std::pair<const char*, ValueFn>> metrics) : m_fns() {
        for (auto& m : metrics) {
            m_metrics.emplace_back(m.first);
            m_fns.push_back(m.second);
        }
        m_params = SetParams{name, kRawReportSize, static_cast<uint32_t>(m_metrics.size()), 1};
    }
    const SetParams* GetParams() override { return &m_params; }
    // m_metrics is filled only in the constructor, so pointers handed out here stay valid for the
    // set's lifetime.
    Metric* GetMetric(uint32_t index) override { return index < m_metrics.size() ? &m_metrics[index] : nullptr; }
    Status SetApiFiltering(uint32_t) override { return CC_OK; }
    Status CalculateMetrics(const unsigned char* raw, uint32_t rawSize, TypedValue* out, uint32_t outSize,
                            uint32_t* reportCount, bool) override {
        if (!raw || !out || !reportCount) return CC_ERROR_INVALID_PARAMETER;
        // Each output row holds the metrics and then the reason: 14 + 1 = 15 values for
        // RenderBasic.
        const uint32_t perReport = m_params.metricsCount + m_params.informationCount;
        uint32_t reports = rawSize / kRawReportSize;
        // outSize is in bytes, and reports are capped by what fits; e.g. rawSize 128 gives 2
        // reports, but an out buffer of 20 values fits 20 / 15 = 1 row, so reportCount comes back
        // 1.
        if (outSize / sizeof(TypedValue) / perReport < reports) reports = outSize / sizeof(TypedValue) / perReport;
        for (uint32_t r = 0; r < reports; ++r) {
            uint32_t seq = 0;
            // Values depend only on this sequence number, so the same raw data always yields the
            // same values.
            std::memcpy(&seq, raw + r * kRawReportSize, sizeof(seq));
            TypedValue* row = out + r * perReport;
            for (uint32_t m = 0; m < m_params.metricsCount; ++m) row[m] = m_fns[m](seq);
            row[m_params.metricsCount] = u32(1);  // report reason: timer
        }
        *reportCount = reports;
        return CC_OK;
    }

private:
    SetParams m_params;
    std::vector<SimMetric> m_metrics;
    std::vector<ValueFn> m_fns;
};

class SimGroup : public ConcurrentGroup {
public:
    // Takes ownership of the sets and deletes them in its destructor.
    SimGroup(const char* name, std::vector<SimMetricSet*> sets) : m_sets(std::move(sets)) {
        m_params = GroupParams{name, static_cast<uint32_t>(m_sets.size())};
    }
    ~SimGroup() override {
        for (auto* s : m_sets) delete s;
    }
    const GroupParams* GetParams() override { return &m_params; }
    MetricSet* GetMetricSet(uint32_t index) override { return index < m_sets.size() ? m_sets[index] : nullptr; }
    // Only one stream may be open at a time; opening resets the read count, so the next read again
    // finds two reports, while m_seq keeps running across streams.
    Status OpenIoStream(MetricSet* set, uint32_t, uint32_t* timerPeriodNs, uint32_t* bufferSize) override {
        if (!set || !timerPeriodNs || !bufferSize) return CC_ERROR_INVALID_PARAMETER;
        if (m_open) return CC_ERROR_GENERAL;
        m_open = true;
        m_reads = 0;
        return CC_OK;
    }
    // The first read finds two reports and more pending; the next finds one.
    Status ReadIoStream(uint32_t* reportCount, char* buffer, uint32_t) override {
        if (!m_open) return CC_ERROR_NOT_OPEN;
        if (!reportCount || !buffer) return CC_ERROR_INVALID_PARAMETER;
        // *reportCount is the caller's capacity in reports and buffer must hold that many 64-byte
        // reports; e.g. asking for 5 on the first read gives 2 (seq 0 and 1) with CC_READ_PENDING,
        // then 1 with CC_OK on each later read.
        uint32_t available = m_reads == 0 ? 2 : 1;
        uint32_t n = *reportCount < available ? *reportCount : available;
        for (uint32_t r = 0; r < n; ++r) {
            uint32_t seq = m_seq++;
            std::memset(buffer + r * kRawReportSize, 0, kRawReportSize);
            std::memcpy(buffer + r * kRawReportSize, &seq, sizeof(seq));
        }
        *reportCount = n;
        return m_reads++ == 0 ? CC_READ_PENDING : CC_OK;
    }
    Status CloseIoStream() override {
        if (!m_open) return CC_ERROR_NOT_OPEN;
        m_open = false;
        return CC_OK;
    }
    // Returns at once while open; no report is ever awaited.
    Status WaitForReports(uint32_t) override { return m_open ? CC_OK : CC_ERROR_NOT_OPEN; }

private:
    GroupParams m_params;
    std::vector<SimMetricSet*> m_sets;
    bool m_open = false;
    uint32_t m_reads = 0;
    uint32_t m_seq = 0;
};

class SimDevice : public MetricsDevice {
public:
    SimDevice() {
        // 26 constant global symbols, served by GetGlobalSymbol in this order.
        m_globals = {
            {"EuCoresTotalCount", u32(24)},        {"EuCoresPerSubsliceCount", u32(8)},
            {"EuSubslicesTotalCount", u32(3)},     {"EuSubslicesPerSliceCount", u32(3)},
            {"EuSlicesTotalCount", u32(1)},        {"EuThreadsCount", u32(7)},
            {"SubsliceMask", u32(7)},              {"SliceMask", u32(1)},
            {"SamplersTotalCount", u32(3)},        {"GpuMinFrequencyMHz", u32(300)},
            {"GpuMaxFrequencyMHz", u32(1150)},     {"GpuCurrentFrequencyMHz", u32(950)},
            {"PciDeviceId", u32(0x3E92)},          {"SkuRevisionId", u32(2)},
            {"PlatformIndex", u32(12)},            {"ApertureSize", u64(268435456ULL)},
            {"Capabilities", u32(0x1F)},           {"PavpDisabled", boolean(false)},
            {"NumberOfRenderOutputUnits", u32(2)}, {"NumberOfShadingUnits", u32(3)},
            {"OABufferMinSize", u32(131072)},      {"OABufferMaxSize", u32(16777216)},
            {"GpuTimestampFrequency", u64(12000000ULL)}, {"EdramSize", u64(0)},
            {"MaxTimestamp", u64(357913941333ULL)}, {"DeviceName", cstr("Simulated GenX GT2")},
        };
        // Every RenderBasic value is derived from the report's sequence number; e.g. seq 7 gives
        // GpuTime 10000000 + 7*1000 = 10007000 and GpuBusy 50 + 7*3 = 71.
        auto* render = new SimMetricSet(
            "RenderBasic",
            {{"GpuTime", [](uint32_t s) { return u32(10000000 + s * 1000); }},
             {"GpuCoreClocks", [](uint32_t s) { return u32(11500 + s); }},
             {"AvgGpuCoreFrequencyMHz", [](uint32_t s) { return u32(900 + (s % 5) * 50); }},
             {"VsThreads", [](uint32_t s) { return u32(s % 7); }},
             {"HsThreads", [](uint32_t) { return u32(0); }},
             {"DsThreads", [](uint32_t) { return u32(0); }},
             {"GsThreads", [](uint32_t) { return u32(0); }},
             {"PsThreads", [](uint32_t s) { return u32(100 + s % 3); }},
             {"CsThreads", [](uint32_t s) { return u32(200 + s % 11); }},
             {"GpuBusy", [](uint32_t s) { return f32(50.0f + static_cast<float>(s % 10) * 3.0f); }},
             {"EuActive", [](uint32_t s) { return f32(35.0f + static_cast<float>(s % 8) * 2.5f); }},
             {"EuStall", [](uint32_t s) { return f32(4.0f + static_cast<float>(s % 4) * 0.5f); }},
             {"GpuTimestamp", [](uint32_t s) { return u64(1000000000ULL + s); }},
             {"SamplerBusy", [](uint32_t) { return boolean(true); }}});
        auto* compute = new SimMetricSet(
            "ComputeBasic", {{"EuActive", [](uint32_t s) { return f32(20.0f + static_cast<float>(s % 4)); }}});
        // One group, "OA", owns both sets, and the device owns the group.
        m_groups.push_back(new SimGroup("OA", {render, compute}));
        m_params = DeviceParams{static_cast<uint32_t>(m_globals.size()), static_cast<uint32_t>(m_groups.size())};
    }
    ~SimDevice() override {
        for (auto* g : m_groups) delete g;
    }
    const DeviceParams* GetParams() override { return &m_params; }
    GlobalSymbol* GetGlobalSymbol(uint32_t index) override {
        return index < m_globals.size() ? &m_globals[index] : nullptr;
    }
    ConcurrentGroup* GetConcurrentGroup(uint32_t index) override {
        return index < m_groups.size() ? m_groups[index] : nullptr;
    }

private:
    DeviceParams m_params;
    std::vector<GlobalSymbol> m_globals;
    std::vector<SimGroup*> m_groups;
};

}  // namespace
}  // namespace md

// Each call makes a new device, which the caller returns through CloseMetricsDevice.
extern "C" int OpenMetricsDevice(md::MetricsDevice** device) {
    if (!device) return md::CC_ERROR_INVALID_PARAMETER;
    // Said once a process, with the warning bit of the level mask in force.
    static std::atomic<bool> told{false};
    // told is exchanged only when warnings are enabled, so a first call with warnings masked off
    // leaves the note for the next call that has them on.
    if (sorv::LogUtils::enabled(sorv::LOG_MASK_WARNING) && !told.exchange(true)) {
        SORV_LOG_WARNING("[md] libmd.so is a stand-in: it simulates one GenX GPU with synthetic figures\n");
    }
    *device = new md::SimDevice();
    return md::CC_OK;
}

extern "C" int CloseMetricsDevice(md::MetricsDevice* device) {
    if (!device) return md::CC_ERROR_INVALID_PARAMETER;
    // Only devices made by OpenMetricsDevice may be passed, as the cast assumes SimDevice;
    // deleting it frees its groups and, through them, their sets.
    delete static_cast<md::SimDevice*>(device);
    return md::CC_OK;
}
