// The process-wide device manager: loads resource managers per device type
// and counts references to them.
#pragma once

#include <map>
#include <mutex>
#include <vector>

#include "DeviceManagerIF.h"
#include "LoadParam.h"

namespace sorv {

class DeviceManager : public DeviceManagerIF {
public:
    DeviceManager() = default;
    ~DeviceManager() override;

    void LoadResource(LoadParam* param) override;
    void UnloadResource(std::vector<ResourceManagerIF::Ptr>& managers) override;
    bool GetAllResourceByType(DeviceType mask, std::vector<ResourceManagerIF::Ptr>& out) override;
    void SetConfig(std::map<std::string, std::string> config) override;

    // The lookup of GetAllResourceByType; the caller holds m_mutex.
    virtual bool GetAllResourceByTypeIntern(DeviceType mask, std::vector<ResourceManagerIF::Ptr>& out);

    // References held on `manager` (0 when it is not loaded).
    int refCount(const ResourceManagerIF::Ptr& manager);

private:
    // Merges the stored configuration into the request and loads it; the
    // caller holds m_mutex.
    void loadLocked(LoadParam& param);

    std::vector<ResourceManagerIF::Ptr> m_vManagers;
    std::mutex m_mutex;
    std::map<ResourceManagerIF::Ptr, int32_t> m_mRefCount;
    std::map<std::string, std::string> m_mLoadConfig;
};

}  // namespace sorv
