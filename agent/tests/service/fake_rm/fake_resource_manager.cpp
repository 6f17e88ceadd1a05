/*
 * Stands in for a device resource manager in tests: fakeRmSetOption writes option bytes into a
 * process-wide table keyed by device type, option name and unit index, and LoadResourceManager
 * hands out a FakeResMgr bound to one device type that reads that table in getOption. The table
 * and its mutex are shared by every manager and every setter, so values set before or after a
 * manager is made are both seen. Every other interface method does nothing or returns a fixed
 * value.
 */
#include "fake_resource_manager.h"

#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "LoadParam.h"
#include "ResourceManagerIF.h"

namespace {

using Key = std::tuple<int, std::string, int>;

// Guards g_options against setters and getOption calls on different threads.
std::mutex g_mutex;
std::map<Key, std::vector<uint8_t>> g_options;

class FakeResMgr : public sorv::ResourceManagerIF {
public:
    explicit FakeResMgr(sorv::DeviceType type) : type_(type) {}
    bool addRoutine(std::shared_ptr<sorv::Routine>) override { return false; }
    bool removeRoutine(std::shared_ptr<sorv::Routine>) override { return false; }
    void clearRoutine() override {}
    int getMetrics(std::vector<std::shared_ptr<sorv::DeviceMetricsIF>>&) override { return 0; }
    // Copies the stored bytes and reports one data item; when nothing is stored for this type,
    // name and index, it returns false and leaves option untouched.
    bool getOption(const std::string& name, int index, sorv::DeviceOption& option) override {
        std::lock_guard<std::mutex> lock(g_mutex);
        const auto it = g_options.find(Key(type_, name, index));
        if (it == g_options.end()) return false;
        option.m_vData = it->second;
        option.m_iDataItem = 1;
        return true;
    }
    sorv::DeviceType getType() override { return type_; }
    void storeContext(std::shared_ptr<sorv::ResourceContext>, void*) override {}
    std::shared_ptr<sorv::ResourceContext> getContext(void*) override { return nullptr; }
    bool supportResource(std::vector<sorv::DeviceOption>&) override { return true; }
    void* requestResource(int, void*, int) override { return nullptr; }
    void applyResource(std::shared_ptr<sorv::Routine>, void*, int) override {}
    void releaseResource(void*, int, int) override {}
    uint64_t setEnabledMask(uint64_t mask) override { return mask; }
    void getPerfDescription(std::string& text) override { text += "fake"; }
    int getAccPayload(int) override { return 0; }
    void resetAccPayload(int) override {}
    int getCurPayload(int) override { return 0; }

private:
    const sorv::DeviceType type_;
};

}  // namespace

// A null data erases the entry; otherwise size bytes are copied, replacing any earlier value for
// the same key.
extern "C" void fakeRmSetOption(int type, const char* name, int index, const void* data, size_t size) {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!data) {
        g_options.erase(Key(type, name, index));
        return;
    }
    const auto* bytes = static_cast<const uint8_t*>(data);
    g_options[Key(type, name, index)] = std::vector<uint8_t>(bytes, bytes + size);
}

// Gives null for a null param; otherwise a new manager on the heap for param's device type.
extern "C" sorv::ResourceManagerIF* LoadResourceManager(sorv::LoadParam* param) {
    return param ? new FakeResMgr(param->m_eType) : nullptr;
}
