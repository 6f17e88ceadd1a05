/*
 * MoviMetrics is a base that supports no option, while MoviHddlMetrics answers a fixed set of
 * option names from the inference runtime's HDDL metrics. Its constructor maps each name to a
 * query index into kQueryKeys and to the answer's data type. loadPlugin must then fetch the shared
 * inference core, since getOption fails while m_pCore is null. getOption asks the core for the
 * metric, packs it into a scratch DeviceOption with fillDataFromQuery, and only then moves the
 * result into out.
 */
#include "dm_movi.h"

#include <safeclib/safe_mem_lib.h>

#include <exception>

#include "DeviceParam.h"
#include "InferenceEngine.h"
#include "InferenceResMapIF.h"
#include "sorv_log.h"

namespace sorv {

namespace {

// Indexed by _HddlQueryType::query. No table row uses index 2, whose entry is null.
const char* const kQueryKeys[10] = {"VPU_HDDL_DEVICE_NUM",          "VPU_HDDL_DEVICE_NAME",
                                    nullptr,                        "VPU_HDDL_DEVICE_THERMAL",
                                    "VPU_HDDL_DEVICE_ID",           "VPU_HDDL_DEVICE_SUBCLASS",
                                    "VPU_HDDL_DEVICE_TAG",          "VPU_HDDL_DEVICE_MEMORY_TOTAL",
                                    "VPU_HDDL_DEVICE_MEMORY_USED",  "VPU_HDDL_DEVICE_UTILIZATION"};

// Packs a vector's items back to back; m_iDataItem is the item count, not the byte count.
template <typename T>
void fillItems(const std::vector<T>& items, DeviceOption& out) {
    out.m_iDataItem = items.size();
    out.m_vData.resize(items.size() * sizeof(T));
    // memcpy_s is skipped for an empty vector, which leaves zero bytes.
    if (!items.empty())
        memcpy_s(out.m_vData.data(), out.m_vData.size(), items.data(), items.size() * sizeof(T));
}

// Converts one runtime answer; throws what the parameter throws for an
// empty value or a value of another type.
void fillDataFromQuery(const _HddlQueryType& row, const InferenceEngine::Parameter& value, DeviceOption& out) {
    // The case numbers are the query indices from the constructor's table.
    switch (row.query) {
        case 0: {
            int n = value.as<int>();
            out.m_iDataItem = 1;
            out.m_vData.resize(4);
            memcpy_s(out.m_vData.data(), 4, &n, 4);
            break;
        }
        case 1:
        case 6: {
            // Strings are stored back to back, each followed by a zero byte. {"ab", "c"} gives 5
            // bytes, a b 0 c 0, with m_iDataItem 2; an empty string is just its zero byte.
            auto names = value.as<std::vector<std::string>>();
            size_t total = 0;
            for (const auto& s : names) total += s.size() + 1;
            out.m_iDataItem = names.size();
            out.m_vData.assign(total, 0);
            size_t at = 0;
            for (const auto& s : names) {
                if (!s.empty()) memcpy_s(out.m_vData.data() + at, total - at, s.data(), s.size());
                at += s.size() + 1;  // the zero byte is already there
            }
            break;
        }
        case 3:
        case 9: fillItems(value.as<std::vector<float>>(), out); break;
        case 4:
        case 7:
        case 8: fillItems(value.as<std::vector<unsigned int>>(), out); break;
        case 5: fillItems(value.as<std::vector<int>>(), out); break;
        // Any other index leaves out unchanged.
        default: break;
    }
}

}  // namespace

MoviMetrics::MoviMetrics(DeviceParam& param) : DeviceMetrics(param) {}
MoviMetrics::~MoviMetrics() = default;
DeviceType MoviMetrics::getType() { return DEVICE_VPU_MOVI; }
bool MoviMetrics::supportOption(const std::string&) { return false; }
bool MoviMetrics::getOption(const std::string&, DeviceOption&) { return false; }
bool MoviMetrics::setOption(const std::string&, const DeviceOption&) { return false; }
bool MoviMetrics::loadPlugin() { return false; }
DeviceOptionDataType MoviMetrics::getOptionValueType(const std::string&) { return OPT_TYPE_INVALID; }

MoviHddlMetrics::MoviHddlMetrics(DeviceParam& param) : MoviMetrics(param) {
    // Option name to query index and answer type; supportOption and getOptionValueType read only
    // this table.
    m_mQueries = {
        {OPT_DEVICE_NUM, {0, OPT_TYPE_INT32}},
        {OPT_DEVICE_NAMES, {1, OPT_TYPE_ARRAY_STRING}},
        {OPT_DEVICE_THERMALS, {3, OPT_TYPE_ARRAY_FLOAT32}},
        {OPT_DEVICE_IDS, {4, OPT_TYPE_ARRAY_UINT32}},
        {OPT_DEVICE_SUBCLASS, {5, OPT_TYPE_ARRAY_INT32}},
        {OPT_DEVICE_TAG, {6, OPT_TYPE_ARRAY_STRING}},
        {OPT_DEVICE_MEMORY_TOTAL, {7, OPT_TYPE_ARRAY_INT32}},
        {OPT_DEVICE_MEMORY_USED, {8, OPT_TYPE_ARRAY_INT32}},
        {OPT_DEVICE_UTILIZATION, {9, OPT_TYPE_ARRAY_FLOAT32}},
    };
}

MoviHddlMetrics::~MoviHddlMetrics() = default;

bool MoviHddlMetrics::loadPlugin() {
    // Succeeds only if the resource map leaves a core in m_pCore.
    InferenceResMapIF::getInferenceEngineCoreResourceMap()->getCore(m_pCore);
    if (m_pCore) return true;
    SORV_LOG_ERROR("[%s], do not have core instance\n", "loadPlugin");
    return false;
}

bool MoviHddlMetrics::supportOption(const std::string& name) { return m_mQueries.count(name) != 0; }

DeviceOptionDataType MoviHddlMetrics::getOptionValueType(const std::string& name) {
    auto it = m_mQueries.find(name);
    return it == m_mQueries.end() ? OPT_TYPE_INVALID : it->second.type;
}

bool MoviHddlMetrics::getOption(const std::string& name, DeviceOption& out) {
    auto it = m_mQueries.find(name);
    // Unknown names, and any query before a successful loadPlugin, answer false.
    if (it == m_mQueries.end() || !m_pCore) return false;
    const _HddlQueryType& row = it->second;
    try {
        InferenceEngine::Parameter value = m_pCore->GetMetric("HDDL", kQueryKeys[row.query]);
        // Filled in a scratch option, so a throwing query or conversion leaves out untouched.
        DeviceOption answer;
        fillDataFromQuery(row, value, answer);
        // The swap hands out the new bytes, and out's old bytes go away with answer.
        out.m_vData.swap(answer.m_vData);
        out.m_iDataItem = answer.m_iDataItem;
    } catch (const std::exception& e) {
        SORV_LOG_ERROR("[%s], query of %s failed: %s\n", "getOption", name.c_str(), e.what());
        return false;
    }
    // The type is set only after a successful conversion.
    out.m_eDataType = row.type;
    return true;
}

bool MoviHddlMetrics::setOption(const std::string&, const DeviceOption&) { return false; }
bool MoviHddlMetrics::setOption(const std::vector<std::string>&, const std::vector<DeviceOption>&) { return false; }

}  // namespace sorv

extern "C" int listAvailableDevice(sorv::DeviceMetricsIF** slots, int* count) {
    // Null arguments report nothing and leave count unset.
    if (!slots || !count) return 0;
    sorv::DeviceParam param;
    auto* metrics = new sorv::MoviHddlMetrics(param);
    // The object is built before the check. If the core is missing or the caller offered no slot,
    // it is deleted and count is set to 0.
    if (metrics->loadPlugin() && *count > 0) {
        // The caller owns the object.
        slots[0] = metrics;
        *count = 1;
        return 1;
    }
    delete metrics;
    *count = 0;
    return 0;
}
