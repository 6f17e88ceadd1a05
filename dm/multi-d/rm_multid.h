// Resource manager of the multi-device pseudo device: handles, payload and
// contexts as on the GenX manager, no cached device values.
#pragma once

#include "../seq_handles.h"

namespace sorv {

class MultiDResMgr : public SeqHandleResMgr {
public:
    MultiDResMgr();
    ~MultiDResMgr() override;

    // Loads the multi-device plug-in (the request's, else
    // "libsorv_dm_multid.so"); empty unless it gives exactly one object.
    // Stores the "CPUAffinity" mask; monitors with no names when asked.
    static ResourceManagerIF::Ptr LoadResourceManager(LoadParam& param);

    // The manager caches nothing: false for every name.
    bool getOption(const std::string& name, int index, DeviceOption& option) override;
    // Appends nothing.
    void getPerfDescription(std::string& text) override;
    virtual void updateOption(const std::vector<DeviceOption>& options);
};

}  // namespace sorv
