// The multi-device placeholder: a metrics object that answers nothing, so
// the multi-device manager has one.
#pragma once

#include "DeviceMetricsIF.h"

namespace sorv {

class MultiDMetrics : public DeviceMetrics {
public:
    explicit MultiDMetrics(DeviceParam& param);
    ~MultiDMetrics() override;

    DeviceType getType() override;
    // False for every name; the option is not touched.
    bool supportOption(const std::string& name) override;
    bool getOption(const std::string& name, DeviceOption& out) override;
    using DeviceMetrics::getOption;
    bool setOption(const std::string& name, const DeviceOption& value) override;
    using DeviceMetrics::setOption;
};

}  // namespace sorv
