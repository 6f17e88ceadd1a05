// The process-wide owner of the loaded resource managers, one per device type.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "ResourceManagerIF.h"
#include "type.h"

namespace sorv {

class LoadParam;

// Loading is reference-counted per manager. Every operation is serialised by
// one lock of the device manager; the managers it hands out are used without
// that lock. Failures are logged by the loaders and reported to nobody: a
// caller learns what is loaded through GetAllResourceByType.
class DeviceManagerIF {
public:
    // The one device manager of the process, made on the first call; never null.
    static DeviceManagerIF* GetDeviceManager();

    // With a request: adds a reference when a manager of its type is loaded,
    // else merges the stored configuration into param->m_mConfig (the
    // request's own keys win) and loads a new manager. With null: loads
    // each of the CPU, GenX and VPU types not loaded yet (monitoring on,
    // 1000 ms), adding no reference to loaded ones.
    virtual void LoadResource(LoadParam* param) = 0;
    // Drops one reference of each listed manager; the last one unloads it
    // and stops its monitor. Managers not loaded are skipped.
    virtual void UnloadResource(std::vector<ResourceManagerIF::Ptr>& managers) = 0;
    // Appends the loaded managers that share a bit with `mask`, in load
    // order; true when their types OR to exactly `mask`.
    virtual bool GetAllResourceByType(DeviceType mask, std::vector<ResourceManagerIF::Ptr>& out) = 0;
    // Replaces the configuration added to later loads.
    virtual void SetConfig(std::map<std::string, std::string> config) = 0;

    virtual ~DeviceManagerIF() = default;
};

}  // namespace sorv
