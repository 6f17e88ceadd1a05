/*
 * Hands out handles that are small numbers carried in a void*, counts payload and in-flight
 * requests under m_mutex, and keeps one context per handle number. A request charges the counters
 * and yields a handle; apply only logs the start; release logs the end and undoes the charge.
 */
#include "seq_handles.h"

#include <climits>

#include "sorv_log.h"

namespace sorv {

namespace {
// Keys on the low 32 bits of the pointer value, which hold the whole number for handles issued
// here.
int32_t handleKey(void* handle) { return static_cast<int32_t>(reinterpret_cast<intptr_t>(handle)); }
}  // namespace

SeqHandleResMgr::SeqHandleResMgr(DeviceType type, const char* startWord, const char* endWord)
    : ResourceManager(type), m_startWord(startWord), m_endWord(endWord) {}

bool SeqHandleResMgr::supportResource(std::vector<DeviceOption>&) { return true; }

// An invalid index returns null with nothing charged, while a caller-supplied handle is charged
// and counted like a new one. At INT_MAX the next handle is 1, so INT_MAX is given once and 1
// follows.
void* SeqHandleResMgr::requestResource(int payload, void* handle, int index) {
    if (!validCounter(index)) return nullptr;
    std::lock_guard<std::mutex> lock(m_mutex);
    chargePayload(payload, index);
    m_iOutstanding += 1;
    if (handle) return handle;
    // Numbers run 1 .. INT_MAX and then start again at 1; 0 is never given.
    if (m_iNextHandle <= 0) m_iNextHandle = 1;
    int32_t h = m_iNextHandle;
    m_iNextHandle = h == INT_MAX ? 1 : h + 1;
    return reinterpret_cast<void*>(static_cast<intptr_t>(h));
}

void SeqHandleResMgr::applyResource(std::shared_ptr<Routine> routine, void* handle, int index) {
    if (!routine || !handle) {
        SORV_LOG_ERROR("routine or resource handle is nullptr\n");
        return;
    }
    SORV_LOG_PERF("Thread:%lld Tick:%ld %s Start\n", traceThreadId(), traceTicks(), m_startWord);
}

void SeqHandleResMgr::releaseResource(void* handle, int payload, int index) {
    if (!handle) {
        SORV_LOG_ERROR("resource handle is nullptr\n");
        return;
    }
    // A null handle or invalid index leaves both the payload and the outstanding count unchanged.
    if (!validCounter(index)) return;
    SORV_LOG_PERF("Thread:%lld Tick:%ld %s End\n", traceThreadId(), traceTicks(), m_endWord);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_iOutstanding -= 1;
    dischargePayload(payload, index);
}

void SeqHandleResMgr::storeContext(std::shared_ptr<ResourceContext> context, void* handle) {
    if (!context || !handle) {
        SORV_LOG_ERROR("resource context or handle is nullptr\n");
        return;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    // A second context for the same handle number replaces the first.
    m_mContexts[handleKey(handle)] = std::move(context);
}

std::shared_ptr<ResourceContext> SeqHandleResMgr::getContext(void* handle) {
    if (!handle) {
        SORV_LOG_ERROR("resource handle is nullptr\n");
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_mContexts.find(handleKey(handle));
    return it == m_mContexts.end() ? nullptr : it->second;
}

int SeqHandleResMgr::outstanding() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_iOutstanding;
}

}  // namespace sorv
