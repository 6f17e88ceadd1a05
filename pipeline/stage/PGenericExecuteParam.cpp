/*
 * Joins the generic routine to the graph in two calls per frame. processBuffer pops the frame's
 * inputs, adds the network description to the first frame that reaches that step when asked to,
 * runs the pre-processing hook and files the result under pendingKey(frame, 0). finishFrame takes
 * what was filed, runs the post-processing hook and sends it downstream. Both touch the frame
 * store only under m_mtxBuffers then m_mtxFrameStore, so a frame's filing and finishing can run on
 * different threads.
 */
#include "PGenericExecuteParam.h"

#include "InferenceEngine.h"
#include "InferenceResMapIF.h"
#include "ProgramParam.h"
#include "sorv_log.h"

namespace sorv {

PGenericExecuteParam::PGenericExecuteParam(bool pipeline, int tag, std::map<std::string, std::string>& callbackParams,
                                           bool outputNetworkInfo, DeviceType device)
    : Connector(tag, EP_TYPE_GENERIC),
      m_bPipeline(pipeline),
      m_spCallback(Callback::getCallback(callbackParams)),
      m_eDevice(device),
      m_bOutputNetworkInfo(outputNetworkInfo) {}

PGenericExecuteParam::~PGenericExecuteParam() {
    // Readers blocked in pop() return before the stage's members go.
    shutdown();
    m_spCallback.reset();
}

ExecuteParam* PGenericExecuteParam::getExecuteParam() { return this; }

// Returns 0 outside graph mode, and -1 when pop gives nothing, which is end of stream or stop.
int PGenericExecuteParam::processBuffer(int frame) {
    if (!m_bPipeline || !m_bConnected) return 0;
    BufferMap inputs;
    if (!pop(frame, inputs)) {
        SORV_LOG_INFO("Generic receive eos\n");
        return -1;
    }
    // The flag is tested and set under both locks, so only one frame receives the description even
    // when several threads process frames at once; it need not be frame 0.
    if (m_bOutputNetworkInfo) {
        std::lock_guard<std::recursive_mutex> buffers(m_mtxBuffers);
        std::lock_guard<std::recursive_mutex> store(m_mtxFrameStore);
        if (!m_bNetworkInfoAdded) {
            addNetworkInfo2Input(inputs);
            m_bNetworkInfoAdded = true;
        }
    }
    // The hook runs with no lock held, so other frames can file or finish meanwhile.
    BufferMap outputs = Callback::preProcessOrCopy(m_spCallback, inputs, frame);

    std::lock_guard<std::recursive_mutex> buffers(m_mtxBuffers);
    std::lock_guard<std::recursive_mutex> store(m_mtxFrameStore);
    // insert keeps a name already filed for this frame: if "x" is already there, the new "x" is
    // dropped.
    m_mapPendingOutputs[pendingKey(frame, 0)].insert(outputs.begin(), outputs.end());
    return 0;
}

void PGenericExecuteParam::finishFrame(int frame) {
    if (!m_bPipeline || !m_bConnected) return;
    BufferMap filed;
    {
        std::lock_guard<std::recursive_mutex> buffers(m_mtxBuffers);
        std::lock_guard<std::recursive_mutex> store(m_mtxFrameStore);
        auto it = m_mapPendingOutputs.find(pendingKey(frame, 0));
        if (it != m_mapPendingOutputs.end()) {
            // Swapping out under the lock lets the hooks and send run on a local map without it.
            filed.swap(it->second);
            m_mapPendingOutputs.erase(it);
        }
    }
    // A filed "eos" skips post-processing; only the bare "eos" entry goes downstream.
    if (filed.count("eos") != 0) {
        BufferMap eos{{"eos", nullptr}};
        send(frame, eos);
        return;
    }
    BufferMap outputs = Callback::postProcessOrCopy(m_spCallback, filed, frame);
    send(frame, outputs);
}

void PGenericExecuteParam::appendNetwork(InferenceResMapIF* resMap, NetworkMap& networks) {
    for (const auto& entry : resMap->getNetworkMap()) {
        // Entries whose key is not an InferProgramParam are skipped; emplace keeps the first
        // network seen for a model path.
        auto program = std::dynamic_pointer_cast<InferProgramParam>(entry.first);
        if (program) networks.emplace(program->m_strModel, entry.second);
    }
}

void PGenericExecuteParam::addNetworkInfo2Input(BufferMap& inputs) {
    NetworkMap networks;
    appendNetwork(InferenceResMapIF::getInferenceEngineCoreResourceMap(), networks);
    auto add = [this, &inputs](const std::string& key, const std::string& value) {
        // Only names the inputs lack are added, so an input the frame already carries wins.
        if (inputs.count(key) == 0) inputs[key] = createExecuteBufFromString(value);
    };
    int i = 0;
    for (const auto& net : networks) {
        // The second network gives "model:1:path", "model:1:layer:0" and so on.
        const std::string prefix = "model:" + std::to_string(i++) + ":";
        add(prefix + "path", net.first);
        // A null network contributes only its path entry.
        if (!net.second) continue;
        int j = 0;
        for (const auto& output : net.second->getOutputsInfo()) {
            const std::string n = std::to_string(j++);
            const char* precision = output.second->getPrecision().name();
            add(prefix + "layer:" + n, output.first);
            // A precision with no name becomes an empty string.
            add(prefix + "precision:" + n, precision != nullptr ? precision : "");
            add(prefix + "layout:" + n, layoutText(output.second->getTensorDesc().getLayout()));
        }
        add(prefix + "name", net.second->getName());
    }
}

std::string PGenericExecuteParam::layoutText(int layout) {
    switch (layout) {
        case 0: return "ANY";
        case 1: return "NCHW";
        case 2: return "NHWC";
        case 3: return "NCDHW";
        case 4: return "NDHWC";
        case 64: return "OIHW";
        case 96: return "C";
        case 128: return "CHW";
        case 192: return "HW";
        case 193: return "NC";
        case 194: return "CN";
        case 200: return "BLOCKED";
        // Values without a case come back in decimal, so 5 gives "5".
        default: return std::to_string(layout);
    }
}

}  // namespace sorv
