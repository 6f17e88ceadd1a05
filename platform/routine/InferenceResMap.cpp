#include <chrono>
#include <future>
#include <mutex>
#include <vector>

#include "DeviceSupport.h"
#include "DnnModel.h"
#include "InferenceResMapIF.h"
#include "ProgramParam.h"
#include "sorv_log.h"

namespace sorv {
namespace {

class InferenceResMap : public InferenceResMapIF {
public:
    void init(int count) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_core) m_core = std::make_shared<InferenceEngine::Core>();
    }
    void setShareNetwork(bool share) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_share = share;
    }
    bool getShareNetwork() override {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_share;
    }
    void getCore(std::shared_ptr<InferenceEngine::Core>& core) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Where the runtime offers VPU devices, the process holds a core
        // from its first request on, as a host with the accelerator card
        // does: the VPU metrics plug-in can then report the devices before
        // any pipeline has loaded a network.
        if (!m_core && isDevicePresent(DEVICE_VPU_MOVI)) m_core = std::make_shared<InferenceEngine::Core>();
        core = m_core;
    }
    NetworkMap getNetworkMap() override {
        std::lock_guard<std::mutex> lock(m_mutex);
        NetworkMap map;
        for (const auto& e : m_entries) {
            // A network still being loaded is not loaded yet.
            if (e.model.wait_for(std::chrono::seconds(0)) != std::future_status::ready) continue;
            if (const std::shared_ptr<DnnModel>& model = e.model.get()) map.emplace(e.program, model->description());
        }
        return map;
    }

    std::shared_ptr<DnnModel> acquire(const std::shared_ptr<InferProgramParam>& program, const NetworkSharing& sharing) {
        std::shared_future<std::shared_ptr<DnnModel>> model;
        std::promise<std::shared_ptr<DnnModel>> loading;
        bool loads = false;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (!m_core) m_core = std::make_shared<InferenceEngine::Core>();
            bool registered = false;
            for (const auto& e : m_entries) {
                if (e.program == program) {
                    model = e.model;
                    registered = true;
                    break;
                }
                if (!model.valid() && mayShare(e.sharing, sharing) && program->isSame(e.program)) model = e.model;
            }
            if (!registered) {
                // A load in progress is entered too, so that a routine that
                // may share it waits for it instead of loading the same
                // network beside it.
                if (!model.valid()) {
                    model = loading.get_future().share();
                    loads = true;
                }
                m_entries.push_back({program, sharing, model});
            }
        }
        if (loads) {
            try {
                loading.set_value(DnnModel::load(program->m_strModel));
            } catch (...) {
                loading.set_value(nullptr);
                forgetProgram(program);
                throw;
            }
        }
        std::shared_ptr<DnnModel> loaded = model.get();
        if (!loaded) forgetProgram(program);
        return loaded;
    }

    void forget(const LoadedNetworks& networks) {
        for (const auto& kv : networks) forgetProgram(kv.first.first);
    }

private:
    struct Entry {
        std::shared_ptr<ProgramParam> program;
        NetworkSharing sharing;
        // Null once loaded when the network could not be loaded (the entry
        // then goes).
        std::shared_future<std::shared_ptr<DnnModel>> model;
    };

    // Whether a routine with `wanted` may take a network loaded for a
    // routine with `loaded` (see NetworkSharing). Call with m_mutex held.
    bool mayShare(const NetworkSharing& loaded, const NetworkSharing& wanted) const {
        if (wanted.grouped) return loaded.grouped && !wanted.group.empty() && loaded.group == wanted.group;
        return m_share && !loaded.grouped;
    }

    void forgetProgram(const std::shared_ptr<ProgramParam>& program) {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (auto it = m_entries.begin(); it != m_entries.end();) {
            if (it->program == program) it = m_entries.erase(it);
            else ++it;
        }
    }

    std::mutex m_mutex;
    std::shared_ptr<InferenceEngine::Core> m_core;
    bool m_share = false;
    std::vector<Entry> m_entries;
};

InferenceResMap& theMap() {
    static InferenceResMap map;
    return map;
}

}  // namespace

InferenceResMapIF* InferenceResMapIF::getInferenceEngineCoreResourceMap() { return &theMap(); }

void InferenceResMapIF::resetIeCore(LoadedNetworks networks) { theMap().forget(networks); }

std::shared_ptr<DnnModel> acquireModel(const std::shared_ptr<InferProgramParam>& program,
                                       const NetworkSharing& sharing) {
    return theMap().acquire(program, sharing);
}

}  // namespace sorv
