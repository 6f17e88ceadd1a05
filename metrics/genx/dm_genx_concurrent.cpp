// GenX metrics measured through the GPU metrics library's concurrent
// groups: "Concurrent_<group>_<set>_<metric>".
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "dm_genx.h"
#include "sorv_log.h"

namespace sorv {

namespace {

constexpr size_t kConcurrentPrefix = 11;  // "Concurrent_"
// Number of reports averaged per measurement; it also sizes both result buffers in measure.
constexpr uint32_t kReports = 3;

// Sleeps ms milliseconds and resumes with the remaining time after a signal; 1500 becomes 1 s and
// 500,000,000 ns.
void sleepMs(long ms) {
    struct timespec req{ms / 1000, (ms % 1000) * 1000000L};
    struct timespec rem;
    while (nanosleep(&req, &rem) != 0 && errno == EINTR) req = rem;
}

}  // namespace

bool GenXMetrics::concurrentOption(const std::string& name, DeviceOption& out, bool probeOnly) {
    if (!m_pMdDevice) return false;
    const md::DeviceParams* params = m_pMdDevice->GetParams();
    if (!params) {
        SORV_LOG_ERROR("Cannot get device params!\n");
        return false;
    }
    // rest is matched against group and set symbol names joined by '_'.
    const std::string rest = name.substr(kConcurrentPrefix);  // <group>_<set>_<metric>
    for (uint32_t g = 0; g < params->concurrentGroupsCount; ++g) {
        md::ConcurrentGroup* group = m_pMdDevice->GetConcurrentGroup(g);
        if (!group) continue;
        const md::GroupParams* gp = group->GetParams();
        // Missing group or set params end the whole search with false, not just that entry.
        if (!gp) return false;
        const std::string gprefix = std::string(gp->symbolName) + "_";
        // Prefix match on "<group>_". For "Concurrent_A_B_C", a group named A leaves rest as
        // "A_B_C", a set named B then needs the prefix "A_B_", and "C" must equal a metric's
        // symbol name exactly.
        if (rest.compare(0, gprefix.size(), gprefix) != 0) continue;
        for (uint32_t s = 0; s < gp->metricSetsCount; ++s) {
            md::MetricSet* set = group->GetMetricSet(s);
            if (!set) continue;
            const md::SetParams* sp = set->GetParams();
            if (!sp) return false;
            const std::string sprefix = gprefix + sp->symbolName + "_";
            if (rest.compare(0, sprefix.size(), sprefix) != 0 || sp->metricsCount == 0) continue;
            const std::string metric = rest.substr(sprefix.size());
            for (uint32_t m = 0; m < sp->metricsCount; ++m) {
                md::Metric* met = set->GetMetric(m);
                const md::MetricParams* mp = met ? met->GetParams() : nullptr;
                if (!mp || metric != mp->symbolName) continue;
                if (probeOnly) return true;
                // A failed measurement keeps searching, so a later set or group with the same
                // names can still answer.
                if (measure(group, set, m, out)) return true;
            }
        }
    }
    return false;
}

bool GenXMetrics::measure(md::ConcurrentGroup* group, md::MetricSet* set, uint32_t metricIndex,
                          DeviceOption& out) {
    set->SetApiFiltering(1);
    uint32_t timerPeriod = 10000;
    uint32_t bufferSize = 0x100000;
    md::Status openRc = group->OpenIoStream(set, 0, &timerPeriod, &bufferSize);
    // Params are fetched after opening, so a stream that did open must be closed on this failure
    // path.
    const md::SetParams* sp = set->GetParams();
    if (!sp) {
        if (openRc == md::CC_OK) group->CloseIoStream();
        return false;
    }
    if (openRc != md::CC_OK) return false;
    // Each computed report holds the set's metrics followed by its information values; metricIndex
    // addresses a value within one report.
    const uint32_t perReport = sp->metricsCount + sp->informationCount;
    std::vector<md::TypedValue> values(static_cast<size_t>(kReports) * perReport);
    std::vector<char> raw(static_cast<size_t>(kReports) * sp->rawReportSize);

    uint32_t computed = 0;
    uint32_t wanted = kReports;
    size_t rawAt = 0;
    uint32_t got = wanted;
    // The first read asks for kReports reports and drops older ones, so the measurement starts
    // from fresh data. got returns how many arrived.
    md::Status rc = group->ReadIoStream(&got, raw.data(), md::READ_FLAG_DROP_OLD);
    // While more reports are pending, compute what arrived, then wait and read into the raw space
    // after the computed reports.
    while (rc == md::CC_READ_PENDING && computed < kReports) {
        uint32_t done = 0;
        set->CalculateMetrics(reinterpret_cast<unsigned char*>(raw.data() + rawAt), got * sp->rawReportSize,
                              values.data() + static_cast<size_t>(computed) * perReport,
                              (kReports - computed) * perReport * sizeof(md::TypedValue), &done, false);
        // Clamped so computed never passes kReports, even if the library reports more.
        done = std::min(done, kReports - computed);
        computed += done;
        wanted -= std::min(wanted, done);
        rawAt += static_cast<size_t>(done) * sp->rawReportSize;
        sleepMs(10);
        md::Status w = group->WaitForReports(10);
        // A wait error ends the loop as if reading had finished, keeping what was already
        // computed.
        if (w != md::CC_OK && w != md::CC_WAIT_TIMEOUT) {
            got = 0;
            rc = md::CC_OK;
            break;
        }
        // Enough reports: got is cleared so nothing is computed again after the loop.
        if (wanted == 0) {
            got = 0;
            rc = md::CC_OK;
            break;
        }
        got = wanted;
        rc = group->ReadIoStream(&got, raw.data() + rawAt, md::READ_FLAG_NONE);
    }
    // Any read status other than done or pending fails the measurement.
    if (rc != md::CC_OK && rc != md::CC_READ_PENDING) {
        group->CloseIoStream();
        return false;
    }
    // Computes reports from the last read that were not computed yet. Example: a first read that
    // returns CC_OK with got 2 skips the loop, and this step computes the 2 reports that are
    // averaged.
    if (got > 0 && computed < kReports) {
        uint32_t done = 0;
        if (set->CalculateMetrics(reinterpret_cast<unsigned char*>(raw.data() + rawAt), got * sp->rawReportSize,
                                  values.data() + static_cast<size_t>(computed) * perReport,
                                  (kReports - computed) * perReport * sizeof(md::TypedValue), &done,
                                  false) != md::CC_OK) {
            group->CloseIoStream();
            return false;
        }
        computed += std::min(done, kReports - computed);
    }

    // The average over the reports actually computed.
    const uint32_t type = computed ? values[metricIndex].type : md::VALUE_TYPE_FLOAT;
    bool ok = true;
    // The first report's value type decides how every report is summed. With nothing computed the
    // type is FLOAT and the answer is 0.
    switch (type) {
        case md::VALUE_TYPE_UINT32: {
            uint64_t sum = 0;
            for (uint32_t r = 0; r < computed; ++r) sum += values[r * perReport + metricIndex].u32;
            // Integer averages truncate: 3, 4 and 4 give 11 / 3 = 3.
            answerOption(out, OPT_TYPE_INT32, static_cast<uint32_t>(computed ? sum / computed : 0));
            break;
        }
        case md::VALUE_TYPE_UINT64: {
            uint64_t sum = 0;
            for (uint32_t r = 0; r < computed; ++r) sum += values[r * perReport + metricIndex].u64;
            answerOption(out, OPT_TYPE_INT64, computed ? sum / computed : 0);
            break;
        }
        case md::VALUE_TYPE_FLOAT: {
            double sum = 0;
            for (uint32_t r = 0; r < computed; ++r) sum += values[r * perReport + metricIndex].f;
            answerOption(out, OPT_TYPE_FLOAT32, static_cast<float>(computed ? sum / computed : 0.0));
            break;
        }
        case md::VALUE_TYPE_BOOL: {
            uint32_t sum = 0;
            for (uint32_t r = 0; r < computed; ++r) sum += values[r * perReport + metricIndex].b ? 1 : 0;
            // True counts as 1, so the byte is 1 only when every report was true; 2 of 3 gives 0.
            answerOption(out, OPT_TYPE_INT8, static_cast<uint8_t>(computed ? sum / computed : 0));
            break;
        }
        // An unknown value type answers false, but the stream is still closed below.
        default: ok = false; break;
    }
    group->CloseIoStream();
    return ok;
}

}  // namespace sorv
