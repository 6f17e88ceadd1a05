// The generic stage: joins the CPU generic routine to the pipeline graph.
// Per frame the routine calls processBuffer (waits for the frame's inputs,
// runs the pre-processing hook and files the result in the frame store),
// works on the frame and files its results, then calls finishFrame (takes
// everything filed for the frame, runs the post-processing hook and sends
// the result downstream). On request the first frame also carries a text
// description of the inference networks loaded in the process under
// "model:<i>:path", "model:<i>:layer:<j>", "model:<i>:precision:<j>",
// "model:<i>:layout:<j>" and "model:<i>:name".
//
// Threading: processBuffer and finishFrame may run for different frames on
// several threads at once. The frame store (the pending outputs of
// (frame, 0)) and the network-description flag are guarded by m_mtxBuffers,
// the same lock the base's frame-addressed writes take, then m_mtxFrameStore;
// pop, the hooks and send run without either held.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "Callback.h"
#include "Connector.h"
#include "ExecuteParam.h"
#include "type.h"

namespace InferenceEngine {
class CNNNetwork;
}

namespace sorv {

class InferenceResMapIF;

class PGenericExecuteParam : public GenericExecuteParam, public Connector {
public:
    using NetworkMap = std::map<std::string, std::shared_ptr<InferenceEngine::CNNNetwork>>;

    // `pipeline`: graph mode; `callbackParams`: the stage's hook
    // configuration (Callback::getCallback); `outputNetworkInfo`: whether the
    // first frame receives the network description.
    PGenericExecuteParam(bool pipeline, int tag, std::map<std::string, std::string>& callbackParams,
                         bool outputNetworkInfo, DeviceType device);
    ~PGenericExecuteParam() override;

    // Outside graph mode or when switched off: 0, nothing done. Otherwise
    // waits for the frame's inputs and files them (pre-processed) for the
    // frame; a name already filed keeps its buffer. -1 at end of stream or
    // stop ("Generic receive eos" at info level), nothing filed.
    int processBuffer(int frame) override;
    // Outside graph mode or when switched off: nothing. Otherwise sends what
    // was filed for the frame (post-processed) and forgets it; a filed "eos"
    // sends {"eos": empty} instead. Nothing filed sends an empty map.
    void finishFrame(int frame) override;
    ExecuteParam* getExecuteParam() override;
    Callback* hook() override { return m_spCallback.get(); }
    // Adds the network description entries to `inputs`; names it already
    // holds keep their buffers. No networks loaded: adds nothing.
    virtual void addNetworkInfo2Input(BufferMap& inputs);

    // Adds (model path, network) of every network loaded in `resMap` to
    // `networks`; a path already there keeps its first network.
    void appendNetwork(InferenceResMapIF* resMap, NetworkMap& networks);

    // Text of an inference layout value ("NCHW", ...; unknown values in
    // decimal).
    static std::string layoutText(int layout);

    bool m_bPipeline;
    Callback::Ptr m_spCallback;
    DeviceType m_eDevice;
    bool m_bOutputNetworkInfo;
    std::recursive_mutex m_mtxFrameStore;
    bool m_bNetworkInfoAdded = false;
};

}  // namespace sorv
