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
        for (const auto& e : m_entries) map.emplace(e.program, e.model->description());
        return map;
    }

    std::shared_ptr<DnnModel> acquire(const std::shared_ptr<InferProgramParam>& program) {
        std::shared_ptr<DnnModel> model;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (!m_core) m_core = std::make_shared<InferenceEngine::Core>();
            for (const auto& e : m_entries) {
                if (e.program == program) return e.model;
                if (m_share && !model && program->isSame(e.program)) model = e.model;
            }
        }
        if (!model) model = DnnModel::load(program->m_strModel);
        if (!model) return nullptr;
        std::lock_guard<std::mutex> lock(m_mutex);
        m_entries.push_back({program, model});
        return model;
    }

    void forget(const LoadedNetworks& networks) {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const auto& kv : networks) {
            for (auto it = m_entries.begin(); it != m_entries.end();) {
                if (it->program == kv.first.first) it = m_entries.erase(it);
                else ++it;
            }
        }
    }

private:
    struct Entry {
        std::shared_ptr<ProgramParam> program;
        std::shared_ptr<DnnModel> model;
    };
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

std::shared_ptr<DnnModel> acquireModel(const std::shared_ptr<InferProgramParam>& program) {
    return theMap().acquire(program);
}

}  // namespace sorv
