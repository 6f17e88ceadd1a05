/*
 * Places payloads on the slots of a device's units and encodes each placement as a 32-bit handle.
 * request either reuses the unit and slot named by a handle, or searches the enabled units for a
 * free slot or the least-loaded unit. commit then updates the unit's kind list, slot use counts,
 * request count and load. release undoes those counts, and storeContext/getContext file a context
 * under a handle's unit, payload kind and slot.
 */
#include "unit_slots.h"

#include <algorithm>
#include <climits>

#include "sorv_log.h"

namespace sorv {

void UnitSlots::resize(int units) {
    // The cap keeps u + 1 within the handle's 16 unit bits; a smaller count leaves the existing
    // units as they are.
    if (units > static_cast<int>(m_units.size())) m_units.resize(std::min(units, kMaxUnits));
}

int UnitSlots::kindOf(const Unit& unit, int payload) {
    auto it = std::find(unit.kinds.begin(), unit.kinds.end(), payload);
    // When the payload is absent this returns kinds.size(), the index commit gives it by
    // appending.
    return static_cast<int>(it - unit.kinds.begin());
}

uint32_t UnitSlots::commit(int u, int slot, int payload) {
    Unit& unit = m_units[u];
    int kind = kindOf(unit, payload);
    if (kind == static_cast<int>(unit.kinds.size())) unit.kinds.push_back(payload);
    auto& slots = unit.slotUse[payload];
    // request passes either an existing slot or exactly size(), so a new slot is appended with
    // count 0 before the increment.
    if (slot == static_cast<int>(slots.size())) slots.push_back(0);
    slots[slot] += 1;
    unit.requests += 1;
    unit.payload += payload;
    // For example, unit 2, slot 1 and kind 0 give 0x00010003; storing unit + 1 keeps every valid
    // handle nonzero, since 0 means no handle.
    return (static_cast<uint32_t>(kind) << 24) | (static_cast<uint32_t>(slot) << 16) | static_cast<uint32_t>(u + 1);
}

uint32_t UnitSlots::request(int payload, uint32_t handle, uint64_t enabledMask) {
    int u = -1;
    int slot = -1;
    if (handle != 0) {
        u = handleUnit(handle);
        if (u < 0 || u >= units()) {
            SORV_LOG_ERROR("resource handle 0x%x names no unit\n", handle);
            return 0;
        }
        const Unit& unit = m_units[u];
        auto it = unit.slotUse.find(payload);
        int s = handleSlot(handle);
        if (it == unit.slotUse.end()) {
            slot = 0;
        } else {
            // A slot number past the end of this payload's list is clamped to size(), which opens
            // a new slot.
            slot = s < static_cast<int>(it->second.size()) ? s : static_cast<int>(it->second.size());
        }
    } else {
        // Free slots of this payload on enabled units; least-loaded unit wins.
        int bestLoad = INT_MAX;
        for (int cand = 0; cand < units(); ++cand) {
            // Units 64 and above share a mask bit with unit cand % 64.
            if (!(enabledMask & (1ULL << (cand % 64)))) continue;
            const Unit& unit = m_units[cand];
            auto it = unit.slotUse.find(payload);
            if (it == unit.slotUse.end()) continue;
            for (size_t s = 0; s < it->second.size(); ++s) {
                if (it->second[s] != 0) continue;
                // Strict less-than means that among equal loads, the earliest unit and its first
                // free slot win.
                if (u < 0 || unit.payload < bestLoad) {
                    u = cand;
                    slot = static_cast<int>(s);
                    bestLoad = unit.payload;
                }
            }
        }
        if (u < 0) {
            for (int cand = 0; cand < units(); ++cand) {
                if (!(enabledMask & (1ULL << (cand % 64)))) continue;
                if (m_units[cand].payload < bestLoad) {
                    u = cand;
                    bestLoad = m_units[cand].payload;
                }
            }
            if (u < 0) return 0;
            auto it = m_units[u].slotUse.find(payload);
            // The new slot goes after the payload's existing slots on that unit, or is slot 0 when
            // the unit has none.
            slot = it == m_units[u].slotUse.end() ? 0 : static_cast<int>(it->second.size());
        }
    }
    // Slot and kind must fit the handle's 8-bit fields (0-255); nothing is committed when either
    // would not fit.
    if (slot >= kMaxSlots) {
        SORV_LOG_ERROR("unit %d has no slot left for payload %d\n", u, payload);
        return 0;
    }
    if (kindOf(m_units[u], payload) >= kMaxKinds) {
        SORV_LOG_ERROR("unit %d has no payload kind left for payload %d\n", u, payload);
        return 0;
    }
    return commit(u, slot, payload);
}

bool UnitSlots::release(uint32_t handle, int payload) {
    int u = handleUnit(handle);
    if (u < 0 || u >= units()) {
        SORV_LOG_ERROR("resource handle 0x%x names no unit\n", handle);
        return false;
    }
    Unit& unit = m_units[u];
    unit.payload -= payload;
    unit.requests -= 1;
    auto it = unit.slotUse.find(payload);
    int s = handleSlot(handle);
    // The slot count drops only when that slot exists, but the load and request counts drop in
    // every case.
    if (it != unit.slotUse.end() && s < static_cast<int>(it->second.size())) it->second[s] -= 1;
    return true;
}

bool UnitSlots::storeContext(uint32_t handle, std::shared_ptr<ResourceContext> context) {
    int u = handleUnit(handle);
    int k = handleKind(handle);
    if (u < 0 || u >= units() || k >= static_cast<int>(m_units[u].kinds.size())) return false;
    // Contexts are keyed by the payload value that kind index k stands for, not by the index
    // itself.
    auto& list = m_units[u].contexts[m_units[u].kinds[k]];
    size_t s = static_cast<size_t>(handleSlot(handle));
    // Grows the list so that slot s exists; any gaps hold empty pointers that getContext returns
    // as null.
    if (list.size() <= s) list.resize(s + 1);
    list[s] = std::move(context);
    return true;
}

std::shared_ptr<ResourceContext> UnitSlots::getContext(uint32_t handle) const {
    int u = handleUnit(handle);
    int k = handleKind(handle);
    if (u < 0 || u >= units() || k >= static_cast<int>(m_units[u].kinds.size())) return nullptr;
    const Unit& unit = m_units[u];
    auto it = unit.contexts.find(unit.kinds[k]);
    size_t s = static_cast<size_t>(handleSlot(handle));
    if (it == unit.contexts.end() || s >= it->second.size()) return nullptr;
    return it->second[s];
}

}  // namespace sorv
