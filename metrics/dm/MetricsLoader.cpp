// The device-metrics plug-in loader.
#include <dlfcn.h>

#include "DeviceMetricsIF.h"
#include "sorv_log.h"

namespace sorv {

namespace {
// Size of the slot array shared by all plug-ins in one call; at most this many objects sit in it
// at once.
constexpr int kSlotCount = 256;

// Deleter for every wrapped plug-in object; it deletes through DeviceMetrics, the base of the
// types that exportOneDevice creates with new.
void destroyMetrics(DeviceMetricsIF* p) { delete static_cast<DeviceMetrics*>(p); }
}  // namespace

// Loads each library, calls its exported listAvailableDevice on the free tail of the slot array,
// and wraps each non-null object in out; returns how many objects this call added.
int DeviceMetricsIF::listAvailableDevice(std::vector<std::shared_ptr<DeviceMetricsIF>>& out,
                                         const std::vector<std::string>& libs) {
    if (libs.empty()) return 0;
    DeviceMetricsIF* slots[kSlotCount] = {};
    int taken = 0;
    int free = kSlotCount;
    for (const auto& lib : libs) {
        if (lib.empty()) {
            // dlopen("") would hand back the main program itself.
            SORV_LOG_ERROR("[%s], Fail to load %s, err:%s\n", "listAvailableDevice", "", "empty library name");
            continue;
        }
        void* handle = dlopen(lib.c_str(), RTLD_LAZY);
        if (!handle) {
            const char* err = dlerror();
            SORV_LOG_ERROR("[%s], Fail to load %s, err:%s\n", "listAvailableDevice", lib.c_str(),
                           err ? err : "nullptr");
            continue;
        }
        auto fn = reinterpret_cast<ListAvailableDeviceFn>(dlsym(handle, "listAvailableDevice"));
        if (!fn) {
            SORV_LOG_ERROR("Fail to find listAvailableDevice in %s\n", lib.c_str());
            continue;
        }
        // Once all slots are in use, later libraries are still loaded but never asked.
        if (free < 1) continue;
        int first = taken;
        int count = free;
        int got = fn(&slots[first], &count);
        if (got < 1) continue;
        if (got > free) {
            SORV_LOG_ERROR("[%s], %s returned %d objects for %d slots\n", "listAvailableDevice", lib.c_str(), got,
                           free);
            got = free;
        }
        taken += got;
        free -= got;
        for (int i = first; i < first + got; ++i) {
            if (!slots[i]) continue;
            out.emplace_back(slots[i], destroyMetrics);
        }
        // Compact: null slots are handed out again to the next file.
        int kept = first;
        for (int i = first; i < first + got; ++i) {
            if (slots[i]) slots[kept++] = slots[i];
        }
        int nulls = first + got - kept;
        taken -= nulls;
        free += nulls;
        for (int i = kept; i < first + got; ++i) slots[i] = nullptr;
    }
    return taken;
}

}  // namespace sorv
