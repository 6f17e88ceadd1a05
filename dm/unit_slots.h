// Placement of work on the units of a device (CPUs, VPU devices): numbered
// slots per (unit, payload), payload kinds per unit, per-slot contexts and
// per-unit load. Handles pack unit + 1 (bits 0-15), slot (16-23) and payload
// kind (24-31). Not thread-safe: the owning manager locks around every call.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

namespace sorv {

class ResourceContext;

class UnitSlots {
public:
    static constexpr int kMaxSlots = 256;
    static constexpr int kMaxKinds = 256;
    static constexpr int kMaxUnits = 65535;

    // Sets the number of units (only grows); all idle.
    void resize(int units);
    int units() const { return static_cast<int>(m_units.size()); }

    // Places `payload`. With handle 0: reuse a free slot of this payload on
    // the least-loaded enabled unit, else open a new slot on the least-loaded
    // enabled unit. With a handle: reuse its unit and slot. Returns the new
    // handle, or 0 (and changes nothing) when no enabled unit exists, the
    // handle names an unknown unit, or a slot or kind number would not fit.
    uint32_t request(int payload, uint32_t handle, uint64_t enabledMask);
    // Takes the request of `handle` off its unit; false (nothing changed) for
    // a handle naming an unknown unit.
    bool release(uint32_t handle, int payload);

    // False when the handle names an unknown unit or payload kind.
    bool storeContext(uint32_t handle, std::shared_ptr<ResourceContext> context);
    // Empty when nothing is stored at the handle's place.
    std::shared_ptr<ResourceContext> getContext(uint32_t handle) const;

    int unitRequests(int unit) const { return m_units[unit].requests; }
    int unitPayload(int unit) const { return m_units[unit].payload; }

    static int handleUnit(uint32_t h) { return static_cast<int>(h & 0xFFFF) - 1; }
    static int handleSlot(uint32_t h) { return static_cast<int>((h >> 16) & 0xFF); }
    static int handleKind(uint32_t h) { return static_cast<int>((h >> 24) & 0xFF); }

private:
    struct Unit {
        std::map<int, std::vector<int32_t>> slotUse;   // payload -> use count per slot
        std::vector<int> kinds;                        // payload values, first-seen order
        std::map<int, std::vector<std::shared_ptr<ResourceContext>>> contexts;
        int32_t requests = 0;
        int32_t payload = 0;
    };
    // Position of `payload` in the unit's kinds, or its would-be new position.
    static int kindOf(const Unit& unit, int payload);
    uint32_t commit(int unit, int slot, int payload);

    std::vector<Unit> m_units;
};

// Handles travel as untyped pointers holding the 32-bit value sign-extended.
inline void* handleToPtr(uint32_t h) {
    return reinterpret_cast<void*>(static_cast<intptr_t>(static_cast<int32_t>(h)));
}
inline uint32_t ptrToHandle(void* p) { return static_cast<uint32_t>(reinterpret_cast<intptr_t>(p)); }

}  // namespace sorv
