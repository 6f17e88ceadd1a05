// Device metrics: the option record that carries one metric value, its byte
// codec, and the interface a device-metrics plug-in object implements.
//
// The framework part (DeviceMetrics, the monitor thread and the plug-in
// loader) is compiled into libsorv_rm and into every plug-in under the same
// names; the copies behave identically.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

#include "type.h"

namespace sorv {

class DeviceParam;

// How the payload of a DeviceOption is to be read. Numbers are little-endian,
// items back to back; strings end with one zero byte.
enum DeviceOptionDataType : int32_t {
    OPT_TYPE_INVALID = 0,
    OPT_TYPE_INT8 = 1,
    OPT_TYPE_INT16 = 2,
    OPT_TYPE_INT32 = 3,
    OPT_TYPE_INT64 = 4,
    OPT_TYPE_FLOAT32 = 5,
    OPT_TYPE_FLOAT64 = 6,
    OPT_TYPE_STRING = 7,
    OPT_TYPE_ARRAY_INT8 = 8,
    OPT_TYPE_ARRAY_INT16 = 9,
    OPT_TYPE_ARRAY_INT32 = 10,
    OPT_TYPE_ARRAY_INT64 = 11,
    OPT_TYPE_ARRAY_FLOAT32 = 12,
    OPT_TYPE_ARRAY_FLOAT64 = 13,
    OPT_TYPE_ARRAY_UINT32 = 14,
    OPT_TYPE_ARRAY_UINT64 = 15,
    OPT_TYPE_ARRAY_STRING = 16,
};

// One named metric value. Copyable; a copy duplicates name and bytes.
class DeviceOption {
public:
    virtual ~DeviceOption() = default;

    DeviceOptionDataType m_eDataType = OPT_TYPE_INVALID;
    std::string m_strType;          // the option's name
    std::vector<uint8_t> m_vData;   // the payload
    uint64_t m_iDataItem = 0;       // number of items in the payload
};

// Option names of the VPU metrics.
constexpr char OPT_DEVICE_NUM[] = "num_d_o";
constexpr char OPT_DEVICE_NAMES[] = "ns_d_o";
constexpr char OPT_DEVICE_FPS[] = "fps_d_o";
constexpr char OPT_DEVICE_THERMALS[] = "t_d_o";
constexpr char OPT_DEVICE_IDS[] = "ids_d_o";
constexpr char OPT_DEVICE_SUBCLASS[] = "sc_d_o";
constexpr char OPT_GRAPH_NUM[] = "num_g_o";
constexpr char OPT_GRAPH_NAMES[] = "name_g_o";
constexpr char OPT_GRAPH_FPS_IN[] = "in_fps_g_o";
constexpr char OPT_GRAPH_FPS_OUT[] = "out_fps_g_o";
constexpr char OPT_CLIENT_NUM[] = "num_c_o";
constexpr char OPT_CLIENT_NAMES[] = "names_c_o";
constexpr char OPT_CLIENT_FPS[] = "fps_c_o";
constexpr char OPT_DEVICE_SCHEDULER[] = "scheduler_d_o";
constexpr char OPT_TASK_SCHEDULER[] = "scheduler_t_o";
constexpr char OPT_SERVICE_FPS[] = "fps_s_o";
constexpr char OPT_DEVICE_TAG[] = "tag_d_o";
constexpr char OPT_DEVICE_MEMORY_TOTAL[] = "total_m_d_o";
constexpr char OPT_DEVICE_MEMORY_USED[] = "used_m_d_o";
constexpr char OPT_DEVICE_UTILIZATION[] = "usage_d_o";
constexpr char OPT_DEVICE_GRAPHS_NAME[] = "n_g_d_o";
constexpr char OPT_DEVICE_GRAPHS_FPS[] = "fps_g_d_o";
constexpr char OPT_DEVICE_GRAPHS_INFER_NUM[] = "ni_g_d_o";
constexpr char OPT_DEVICE_GRAPHS_RUNTIME_PRIORITY[] = "rp_g_d_o";
constexpr char OPT_DEVICE_GRAPHS_LOAD_TIME[] = "lt_g_d_o";
constexpr char OPT_DEVICE_GRAPHS_RUN_TIME[] = "rt_g_d_o";
constexpr char OPT_DEVICE_GRAPHS_SPLIT[] = "sp_g_d_o";

// ---- Byte codec ------------------------------------------------------------
// Readers leave their output exactly as it was when the byte list is empty.
// They never read past the byte list: a single number needs its full width,
// a list takes at most as many items as the bytes hold, and a string without
// a closing zero byte ends at the end of the list.

// Writes `value` as its characters and one zero byte; count becomes 1.
inline void deviceOptionSaveToBuf(const std::string& value, std::vector<uint8_t>& data, uint64_t& count) {
    count = 1;
    data.resize(value.size() + 1);
    if (!value.empty()) std::memcpy(data.data(), value.data(), value.size());
    data[value.size()] = 0;
}

// Writes one number (little-endian host layout); count becomes 1.
template <typename T>
inline void deviceOptionSaveToBuf(const T& value, std::vector<uint8_t>& data, uint64_t& count) {
    static_assert(std::is_arithmetic<T>::value, "numbers or strings only");
    count = 1;
    data.resize(sizeof(T));
    std::memcpy(data.data(), &value, sizeof(T));
}

// Sets `out` to one number of `type`; the item count is left as it was.
template <typename T>
inline void answerOption(DeviceOption& out, DeviceOptionDataType type, T value) {
    static_assert(std::is_arithmetic<T>::value, "numbers only");
    out.m_eDataType = type;
    out.m_vData.resize(sizeof(T));
    std::memcpy(out.m_vData.data(), &value, sizeof(T));
}

// One number: the first item, when the list holds at least sizeof(T) bytes.
template <typename T>
inline void deviceOptionCopyFromBuf(const std::vector<uint8_t>& data, uint64_t /*count*/, T& out) {
    static_assert(std::is_arithmetic<T>::value, "numbers or strings only");
    if (data.size() < sizeof(T)) return;
    std::memcpy(&out, data.data(), sizeof(T));
}

// One string: the characters up to the first zero byte.
inline void deviceOptionCopyFromBuf(const std::vector<uint8_t>& data, uint64_t /*count*/, std::string& out) {
    if (data.empty()) return;
    const char* p = reinterpret_cast<const char*>(data.data());
    const void* z = std::memchr(p, 0, data.size());
    out.assign(p, z ? static_cast<const char*>(z) - p : data.size());
}

// A list of numbers: `count` items, fewer when the bytes hold fewer.
template <typename T>
inline void deviceOptionCopyFromBuf(const std::vector<uint8_t>& data, uint64_t count, std::vector<T>& out) {
    static_assert(std::is_arithmetic<T>::value, "numbers or strings only");
    if (data.empty()) return;
    out.clear();
    uint64_t whole = data.size() / sizeof(T);
    uint64_t n = count < whole ? count : whole;
    out.resize(n);
    if (n) std::memcpy(out.data(), data.data(), n * sizeof(T));
}

// A list of strings: `count` strings back to back, fewer when the bytes end.
inline void deviceOptionCopyFromBuf(const std::vector<uint8_t>& data, uint64_t count, std::vector<std::string>& out) {
    if (data.empty()) return;
    out.clear();
    size_t pos = 0;
    const char* p = reinterpret_cast<const char*>(data.data());
    for (uint64_t i = 0; i < count && pos < data.size(); ++i) {
        const void* z = std::memchr(p + pos, 0, data.size() - pos);
        size_t len = z ? static_cast<size_t>(static_cast<const char*>(z) - (p + pos)) : data.size() - pos;
        out.emplace_back(p + pos, len);
        pos += len + 1;
    }
}

// ---- Metrics interface -----------------------------------------------------

// Handle of a running sampler returned by startMonitor. Owned by shared_ptr.
class DeviceMonitorIF : public std::enable_shared_from_this<DeviceMonitorIF> {
public:
    virtual ~DeviceMonitorIF() = default;
};

// One device's metrics, as created by a device-metrics plug-in. Always owned
// by a shared_ptr whose deleter destroys it as a DeviceMetrics (there is no
// virtual destructor here on purpose: plug-in objects are only deleted
// through their base class). getOption may be called from a monitor thread
// and other threads at once; plug-in classes guard their own state.
class DeviceMetricsIF : public std::enable_shared_from_this<DeviceMetricsIF> {
public:
    using MonitorCallback = std::function<void(const std::vector<DeviceOption>&)>;

    virtual DeviceType getType() = 0;
    // True when getOption can answer `name`.
    virtual bool supportOption(const std::string& name) = 0;
    // Fills `out` (type and payload); false when it could not be answered.
    virtual bool getOption(const std::string& name, DeviceOption& out) = 0;
    // Fills out[i] for names[i] in order; stops at (and returns false for) the
    // first failure, leaving later entries as they were. `out` must already
    // hold one entry per name.
    virtual bool getOption(const std::vector<std::string>& names, std::vector<DeviceOption>& out) = 0;
    virtual bool setOption(const std::string& name, const DeviceOption& value) = 0;
    virtual bool setOption(const std::vector<std::string>& names, const std::vector<DeviceOption>& values) = 0;
    // Starts a thread that samples the supported `names` every `intervalMs`
    // and hands them to `callback` (on that thread). On success stores the
    // monitor handle in `monitor`. The object must be owned by a shared_ptr.
    virtual bool startMonitor(MonitorCallback callback, const std::vector<std::string>& names, int intervalMs,
                              std::shared_ptr<DeviceMonitorIF>& monitor) = 0;
    // Stops and forgets a monitor started on this object; false when it is
    // not one of ours or its thread does not run.
    virtual bool stopMonitor(std::shared_ptr<DeviceMonitorIF> monitor) = 0;
    virtual void* getDeviceHandle() = 0;
    // Replaces the configuration the object may read.
    virtual void setConfig(std::map<std::string, std::string> config) = 0;

    // Loads the plug-in files `libs` in order, appends the objects they give
    // to `out` and returns how many were appended. Files that do not open or
    // lack the export are logged and skipped. Libraries are never closed.
    static int listAvailableDevice(std::vector<std::shared_ptr<DeviceMetricsIF>>& out,
                                   const std::vector<std::string>& libs);

protected:
    ~DeviceMetricsIF() = default;
};

// Base of every plug-in metrics object: list forms, monitors, configuration.
class DeviceMetrics : public DeviceMetricsIF {
public:
    explicit DeviceMetrics(DeviceParam& param);

    bool getOption(const std::vector<std::string>& names, std::vector<DeviceOption>& out) override;
    using DeviceMetricsIF::getOption;
    bool setOption(const std::vector<std::string>& names, const std::vector<DeviceOption>& values) override;
    using DeviceMetricsIF::setOption;
    bool startMonitor(MonitorCallback callback, const std::vector<std::string>& names, int intervalMs,
                      std::shared_ptr<DeviceMonitorIF>& monitor) override;
    bool stopMonitor(std::shared_ptr<DeviceMonitorIF> monitor) override;
    void* getDeviceHandle() override;
    void setConfig(std::map<std::string, std::string> config) override;

    // Does not stop monitors: a running monitor holds this object.
    virtual ~DeviceMetrics();

protected:
    void* m_pDevice;
    std::vector<std::shared_ptr<DeviceMonitorIF>> m_vMonitors;
    std::map<std::string, std::string> m_mMetricConfig;

private:
    // Guards m_vMonitors: a monitor may be stopped from its own thread (a
    // callback that drops the last owner) while another one is started.
    std::mutex m_monitorsMutex;
};

}  // namespace sorv

// The export every device-metrics plug-in provides: writes at most *count new
// DeviceMetrics objects into slots[0..], may change *count and returns how
// many slots it wrote.
extern "C" typedef int (*ListAvailableDeviceFn)(sorv::DeviceMetricsIF** slots, int* count);
