// Managers whose units are placed by UnitSlots (CPU, VPU): requests,
// releases and contexts under one lock, shared by both.
#pragma once

#include <mutex>
#include <string>

#include "rm.h"
#include "unit_slots.h"

namespace sorv {

class UnitSlotResMgr : public ResourceManager {
public:
    // `unitWord` names the device in the release perf line
    // ("Thread:.. Tick:.. <unitWord> End").
    UnitSlotResMgr(DeviceType type, const char* unitWord);

    // A handle packing unit, slot and payload kind; null (nothing charged)
    // when no unit can take the request or the handle names no unit.
    void* requestResource(int payload, void* handle, int index) override;
    void releaseResource(void* handle, int payload, int index) override;
    void storeContext(std::shared_ptr<ResourceContext> context, void* handle) override;
    std::shared_ptr<ResourceContext> getContext(void* handle) override;

protected:
    // requestResource with a new request placed on a unit of `units` only.
    void* requestWithin(int payload, void* handle, int index, uint64_t units);
    // Appends "% 3d :" per unit with its held requests; caller holds m_mutex.
    void appendUnitRequests(std::string& text);

    UnitSlots m_slots;
    std::mutex m_mutex;  // guards m_slots and the derived manager's caches

private:
    const char* m_unitWord;
};

}  // namespace sorv
