// Resource manager of the GenX GPU: one unit, consecutive handles, and a
// cache of GPU properties and usage values the GenX metrics plug-in reports.
#pragma once

#include <array>
#include <atomic>

#include "../seq_handles.h"

namespace sorv {

class GenXResMgr : public SeqHandleResMgr {
public:
    static constexpr int kGlobalCount = 25;

    GenXResMgr();
    ~GenXResMgr() override;

    // Loads the GenX plug-in (the request's, else "libsorv_dm_genx.so");
    // empty unless it gives exactly one object. With monitoring on, reads
    // the GPU properties once and starts the monitor.
    static ResourceManagerIF::Ptr LoadResourceManager(LoadParam& param);

    // A cached value for index 0 (or below); false for a higher index or a
    // name this manager does not cache. Safe against a concurrent monitor.
    bool getOption(const std::string& name, int index, DeviceOption& option) override;
    // "GenX[1]" then the outstanding request count as "% 3d".
    void getPerfDescription(std::string& text) override;
    // Monitor callback: caches the names it knows in their expected type
    // and length; ignores anything else.
    virtual void updateOption(const std::vector<DeviceOption>& options);

    // The "Global_" names read at load, in property order.
    static const char* const kGlobalNames[kGlobalCount];

private:
    // Each cached value is one atomic word: readers see the previous or the
    // new value of each name, never a torn one.
    std::array<std::atomic<int32_t>, kGlobalCount> m_aGlobalProps;
    std::array<std::atomic<int32_t>, 9> m_aRenderCounters;
    std::array<std::atomic<float>, 3> m_aRenderRatios;
    std::array<std::atomic<float>, 6> m_aEngineValues;
};

}  // namespace sorv
