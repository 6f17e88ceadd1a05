// Resource manager of the host CPUs: places work on the least-loaded enabled
// CPU and caches the CPU metrics a monitor delivers.
#pragma once

#include <array>
#include <mutex>

#include "../unit_slot_mgr.h"

namespace sorv {

class CpuResMgr : public UnitSlotResMgr {
public:
    CpuResMgr();
    ~CpuResMgr() override;

    // Loads the CPU metrics plug-in (the request's, else "libsorv_dm_cpu.so")
    // and builds a manager over its one object; empty when the plug-in does
    // not give exactly one. Starts a monitor when the request asks for one.
    static ResourceManagerIF::Ptr LoadResourceManager(LoadParam& param);

    // Cached value of CPU `index`: CPU_PRESENT, CPU_USAGE, CPU_CUR_FREQ,
    // CPU_MAX_FREQ, CPU_TEMP (one int32) or MEM_INFO (three int32).
    bool getOption(const std::string& name, int index, DeviceOption& option) override;
    bool supportResource(std::vector<DeviceOption>& options) override;
    // A new request goes to an enabled CPU that `affinity` leaves in.
    void* requestResourceFor(int payload, void* handle, int index, const std::string& affinity) override;
    void applyResource(std::shared_ptr<Routine> routine, void* handle, int index) override;
    // "CPU[n]" then "% 3d :" per CPU with its held requests.
    void getPerfDescription(std::string& text) override;

    // Monitor callback: caches CPU_USAGE, CPU_CUR_FREQ, CPU_TEMP, MEM_INFO of
    // the expected type and length; ignores anything else.
    virtual void updateOption(const std::vector<DeviceOption>& options);

private:
    void setCpuCount(int count);

    int m_iCpuCount = 0;
    int m_iMaxFreq = 0;
    int m_iTotalUsage = 0;
    std::vector<int32_t> m_vUsage;
    std::vector<int32_t> m_vCurFreq;
    std::vector<int32_t> m_vTemp;
    std::array<int32_t, 3> m_aMemInfo{{0, 0, 0}};
};

}  // namespace sorv
