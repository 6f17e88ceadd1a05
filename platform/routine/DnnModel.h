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

// Registry side of InferenceResMapIF used by the inference routines: the
// model for `program` (shared with an earlier routine when sharing is on and
// the programs are the same), registered under `program` in the network map.
std::shared_ptr<DnnModel> acquireModel(const std::shared_ptr<InferProgramParam>& program);

}  // namespace sorv
