// A network loaded for inference: its description (inference-runtime
// stand-in) and an OpenCV DNN network that computes it. Internal to the
// routine library. `run` serialises on the model's own mutex, so one model
// may be shared by several routines.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <opencv2/dnn.hpp>

#include "InferenceEngine.h"

namespace sorv {

class InferProgramParam;

class DnnModel {
public:
    // Reads `path` (ONNX); empty (logged) when it cannot be read or its
    // inputs have free dimensions other than the batch.
    static std::shared_ptr<DnnModel> load(const std::string& path);

    const std::shared_ptr<InferenceEngine::CNNNetwork>& description() const { return m_desc; }
    // Elements of one item (one image) of input `i`.
    size_t inputItemElements(size_t i) const;
    size_t inputCount() const { return m_desc->inputs().size(); }
    const std::string& inputName(size_t i) const { return m_desc->inputs()[i]->getName(); }

    // Runs `batch` items: inputs[i] holds batch x inputItemElements(i)
    // floats. Fills `outputs` (network output order) with one float block
    // each; false (logged) on failure.
    bool run(int batch, const std::vector<cv::Mat>& inputs, std::vector<cv::Mat>& outputs);

private:
    std::shared_ptr<InferenceEngine::CNNNetwork> m_desc;
    cv::dnn::Net m_net;
    std::vector<std::string> m_outNames;
    std::mutex m_mutex;
};

// Which routines' loaded networks a routine may share. A routine of a
// pipeline is given its pipeline's group (routine config
// "ShareNetworkGroup"): it shares with routines given the same group only,
// and with none when its group is empty. A routine given no group (made
// outside any pipeline) shares with other routines given none while the
// map's setShareNetwork is on.
struct NetworkSharing {
    bool grouped = false;
    std::string group;
};

// Registry side of InferenceResMapIF used by the inference routines: the
// model for `program`, registered under `program` in the network map. It is
// the model of an earlier routine whose program is the same (isSame) when
// `sharing` lets the two share, also while that routine is still loading it
// (this call then waits for that load); otherwise a model of its own.
std::shared_ptr<DnnModel> acquireModel(const std::shared_ptr<InferProgramParam>& program,
                                       const NetworkSharing& sharing);

}  // namespace sorv
