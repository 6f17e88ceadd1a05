// Managers of one device whose handles are consecutive numbers from 1 (GenX
// GPU, multi-device): payload counting, an outstanding-request count and
// contexts keyed by handle number.
#pragma once

#include <map>
#include <mutex>

#include "rm.h"

namespace sorv {

class SeqHandleResMgr : public ResourceManager {
public:
    // `startWord`/`endWord` name the device in the perf lines of apply
    // ("Thread:.. Tick:.. <startWord> Start") and release (".. <endWord> End").
    SeqHandleResMgr(DeviceType type, const char* startWord, const char* endWord);

    // Always true; the list is not read.
    bool supportResource(std::vector<DeviceOption>& options) override;
    // Returns `handle` when given, else the next number (never 0).
    void* requestResource(int payload, void* handle, int index) override;
    void applyResource(std::shared_ptr<Routine> routine, void* handle, int index) override;
    void releaseResource(void* handle, int payload, int index) override;
    void storeContext(std::shared_ptr<ResourceContext> context, void* handle) override;
    std::shared_ptr<ResourceContext> getContext(void* handle) override;

protected:
    int outstanding();

private:
    const char* m_startWord;
    const char* m_endWord;
    int32_t m_iNextHandle = 0;
    std::map<int32_t, std::shared_ptr<ResourceContext>> m_mContexts;
    int32_t m_iOutstanding = 0;
    std::mutex m_mutex;
};

}  // namespace sorv
