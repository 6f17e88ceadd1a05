// Resource manager of the VPU devices: spreads work over the devices with
// the CPU manager's slot placement, hands each routine its device record and
// caches per-device values a monitor refreshes.
#pragma once

#include <mutex>

#include "../unit_slot_mgr.h"

namespace sorv {

class MoviResMgr : public UnitSlotResMgr {
public:
    MoviResMgr();
    ~MoviResMgr() override;

    // Loads the VPU plug-in (the request's, else "libsorv_dm_movi.so"); empty
    // unless it gives exactly one object. Sets up "num_d_o" devices.
    static ResourceManagerIF::Ptr LoadResourceManager(LoadParam& param);

    // A cached value of device `deviceIndex` (m_iDataItem is set to 1 first).
    bool getOption(const std::string& name, int deviceIndex, DeviceOption& option) override;
    // Always true.
    bool supportResource(std::vector<DeviceOption>& options) override;
    // Gives the routine the record of the handle's device.
    void applyResource(std::shared_ptr<Routine> routine, void* handle, int index) override;
    // "Movidius[n]" then "% 3d :" per device with its held requests.
    void getPerfDescription(std::string& text) override;

    // Monitor callback; acts only for deviceIndex -1 (a list for all devices).
    virtual void updateOption(const std::vector<DeviceOption>& options, int deviceIndex);

    // The record of device `d`, or null for an unknown device.
    MoviResHandle* deviceRecord(int d) const;

private:
    void updateAll(const std::vector<DeviceOption>& options) { updateOption(options, -1); }
    void setupDevices(int n);
    // Position of device `d` in the per-device value lists, -1 when unknown.
    int positionOf(int d) const;

    int m_iDeviceCount = -1;
    std::vector<std::shared_ptr<MoviResHandle>> m_vDeviceHandles;
    std::vector<int32_t> m_vDevicePos;
    std::vector<std::string> m_vDeviceTags;
    std::vector<float> m_vTemp;
    std::vector<uint32_t> m_vMemUsed;
    std::vector<uint32_t> m_vMemTotal;
    std::vector<float> m_vFps;
    std::vector<float> m_vUsage;
    int32_t m_iGraphCount = -1;
    std::vector<float> m_vGraphFpsIn;
    std::vector<float> m_vGraphFpsOut;
};

}  // namespace sorv
