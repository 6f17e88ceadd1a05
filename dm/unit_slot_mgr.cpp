/*
 * Serves the request, release and context calls of the CPU and VPU managers from one UnitSlots
 * table. Every table access runs under m_mutex, so concurrent callers never see a half-updated
 * slot. A counter index outside the valid range is rejected before the lock is taken. A payload is
 * charged only when UnitSlots returns a nonzero handle, and discharged only when it reports a
 * successful release. requestResource limits new placements to enabledMask(), while derived
 * managers can pass another unit mask to requestWithin.
 */
#include "unit_slot_mgr.h"

#include <cstdio>

#include "sorv_log.h"

namespace sorv {

UnitSlotResMgr::UnitSlotResMgr(DeviceType type, const char* unitWord)
    : ResourceManager(type), m_unitWord(unitWord) {}

void* UnitSlotResMgr::requestResource(int payload, void* handle, int index) {
    return requestWithin(payload, handle, index, enabledMask());
}

void* UnitSlotResMgr::requestWithin(int payload, void* handle, int index, uint64_t units) {
    // An index outside 0..15 places nothing and charges nothing, so the counters can never be
    // indexed out of range.
    if (!validCounter(index)) return nullptr;
    std::lock_guard<std::mutex> lock(m_mutex);
    uint32_t h = m_slots.request(payload, ptrToHandle(handle), units);
    // A zero handle means no enabled unit, slot or payload kind was free, or the handle named no
    // unit. Returning before chargePayload keeps the accumulated payload unchanged.
    if (h == 0) return nullptr;
    chargePayload(payload, index);
    return handleToPtr(h);
}

void UnitSlotResMgr::releaseResource(void* handle, int payload, int index) {
    if (!handle) {
        SORV_LOG_ERROR("resource handle is nullptr\n");
        return;
    }
    // An invalid counter index skips the perf line as well as the release.
    if (!validCounter(index)) return;
    SORV_LOG_PERF("Thread:%lld Tick:%ld %s End\n", traceThreadId(), traceTicks(), m_unitWord);
    std::lock_guard<std::mutex> lock(m_mutex);
    // Only a slot that UnitSlots actually frees lowers the current payload. Releasing
    // packed(9,0,0) on a four-CPU manager leaves getCurPayload(0) at 10.
    if (m_slots.release(ptrToHandle(handle), payload)) dischargePayload(payload, index);
}

void UnitSlotResMgr::storeContext(std::shared_ptr<ResourceContext> context, void* handle) {
    if (!context || !handle) {
        SORV_LOG_ERROR("resource context or handle is nullptr\n");
        return;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_slots.storeContext(ptrToHandle(handle), std::move(context));
}

std::shared_ptr<ResourceContext> UnitSlotResMgr::getContext(void* handle) {
    if (!handle) {
        SORV_LOG_ERROR("resource handle is nullptr\n");
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_slots.getContext(ptrToHandle(handle));
}

void UnitSlotResMgr::appendUnitRequests(std::string& text) {
    char buf[32];
    for (int i = 0; i < m_slots.units(); ++i) {
        // "% 3d :" pads to width three, so a unit holding 1 request appends "  1 :".
        snprintf(buf, sizeof(buf), "% 3d :", m_slots.unitRequests(i));
        text += buf;
    }
}

}  // namespace sorv
