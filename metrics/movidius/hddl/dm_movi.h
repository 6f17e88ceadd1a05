// VPU metrics of the devices the inference runtime reaches through its
// "HDDL" device, read from the process's shared inference core.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "DeviceMetricsIF.h"

namespace InferenceEngine {
class Core;
class Parameter;
}  // namespace InferenceEngine

namespace sorv {

// Base of the VPU metrics classes: type DEVICE_VPU_MOVI, no plug-in.
class MoviMetrics : public DeviceMetrics {
public:
    explicit MoviMetrics(DeviceParam& param);
    ~MoviMetrics() override;

    DeviceType getType() override;
    bool supportOption(const std::string& name) override;
    bool getOption(const std::string& name, DeviceOption& out) override;
    using DeviceMetrics::getOption;
    bool setOption(const std::string& name, const DeviceOption& value) override;
    using DeviceMetrics::setOption;

    // Connects to the device's runtime; false here.
    virtual bool loadPlugin();
    // The data type an option is answered in; OPT_TYPE_INVALID here.
    virtual DeviceOptionDataType getOptionValueType(const std::string& name);
};

// Which HDDL metric an option asks for, and the type of its answer.
struct _HddlQueryType {
    int query;
    DeviceOptionDataType type;
};

// Answers num_d_o, ns_d_o, t_d_o, ids_d_o, sc_d_o, tag_d_o, total_m_d_o,
// used_m_d_o and usage_d_o from the runtime's "VPU_HDDL_DEVICE_*" metrics,
// setting m_eDataType, m_vData and m_iDataItem. A failing runtime query
// answers false. Thread-safe (the core is).
class MoviHddlMetrics : public MoviMetrics {
public:
    explicit MoviHddlMetrics(DeviceParam& param);
    ~MoviHddlMetrics() override;

    bool loadPlugin() override;
    bool supportOption(const std::string& name) override;
    DeviceOptionDataType getOptionValueType(const std::string& name) override;
    bool getOption(const std::string& name, DeviceOption& out) override;
    using DeviceMetrics::getOption;
    bool setOption(const std::string& name, const DeviceOption& value) override;
    bool setOption(const std::vector<std::string>& names, const std::vector<DeviceOption>& values) override;

private:
    std::map<std::string, _HddlQueryType> m_mQueries;
    std::shared_ptr<InferenceEngine::Core> m_pCore;
};

}  // namespace sorv
