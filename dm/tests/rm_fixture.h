// Helpers of the resource-manager tests: managers loaded over the fixture
// metrics plug-in, and handle packing.
#pragma once

#include <map>
#include <string>

#include "LoadParam.h"
#include "ResourceManagerIF.h"
#include "fixtures.h"

namespace rm_fixture {

inline std::string fixturePlugin() { return sorv_test::binPath("libfixture_dm_one.so"); }

// A built-in manager of `type` over the fixture plug-in reporting `units`.
inline sorv::ResourceManagerIF::Ptr load(sorv::DeviceType type, int units, bool monitor = false,
                                         std::map<std::string, std::string> config = {}) {
    sorv::LoadParam p(type, fixturePlugin(), "", monitor, 10);
    p.m_mConfig = std::move(config);
    p.m_mConfig["UNITS"] = std::to_string(units);
    return sorv::ResourceManagerIF::LoadResourceManager(&p);
}

inline void* handle(long value) { return reinterpret_cast<void*>(value); }
inline long value(void* handle) { return static_cast<long>(reinterpret_cast<intptr_t>(handle)); }
// unit + 1, slot, kind packed as the CPU and VPU managers do.
inline long packed(int unit, int slot, int kind) { return (long(kind) << 24) + (long(slot) << 16) + unit + 1; }

template <typename T>
sorv::DeviceOption itemsOption(const char* name, sorv::DeviceOptionDataType type, std::vector<T> items) {
    sorv::DeviceOption o;
    o.m_strType = name;
    o.m_eDataType = type;
    o.m_vData.resize(items.size() * sizeof(T));
    if (!items.empty()) memcpy(o.m_vData.data(), items.data(), items.size() * sizeof(T));
    o.m_iDataItem = items.size();
    return o;
}
inline sorv::DeviceOption int32Option(const char* name, sorv::DeviceOptionDataType type, std::vector<int32_t> items) {
    return itemsOption(name, type, std::move(items));
}
inline sorv::DeviceOption floatOption(const char* name, sorv::DeviceOptionDataType type, std::vector<float> items) {
    return itemsOption(name, type, std::move(items));
}

// Log lines without a trailing newline.
inline std::vector<std::string> stripped(std::vector<std::string> lines) {
    for (auto& l : lines)
        if (!l.empty() && l.back() == '\n') l.pop_back();
    return lines;
}

template <typename T>
T valueOf(const sorv::DeviceOption& o) {
    T v{};
    sorv::deviceOptionCopyFromBuf(o.m_vData, 1, v);
    return v;
}

}  // namespace rm_fixture
