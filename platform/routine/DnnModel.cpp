/*
 * Loads an ONNX model twice. The inference runtime reads it to describe its inputs and outputs,
 * and OpenCV's dnn module loads it to run it. load rejects files that are missing, empty or
 * folders, and inputs whose dimensions after the batch are not fixed. run shapes float blobs from
 * those descriptions and returns outputs in the described order.
 */
#include "DnnModel.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "sorv_log.h"

namespace sorv {

namespace {

// Why the file at `path` cannot be a model, or empty when it is a file with
// bytes in it.
std::string unusableFile(const std::string& path) {
    if (path.empty()) return "no model file is named";
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return std::strerror(errno);
    if (S_ISDIR(st.st_mode)) return "it is a folder, not a file";
    if (st.st_size == 0) return "the file is empty";
    return "";
}

}  // namespace

std::shared_ptr<DnnModel> DnnModel::load(const std::string& path) {
    const std::string unusable = unusableFile(path);
    if (!unusable.empty()) {
        SORV_LOG_ERROR("Cannot open model %s: %s\n", path.c_str(), unusable.c_str());
        return nullptr;
    }
    auto model = std::make_shared<DnnModel>();
    try {
        model->m_desc = std::make_shared<InferenceEngine::CNNNetwork>(InferenceEngine::Core().ReadNetwork(path));
    } catch (const InferenceEngine::Exception& e) {
        SORV_LOG_ERROR("Cannot read model %s: it is not an ONNX model that can be read (%s)\n", path.c_str(),
                       e.what());
        return nullptr;
    }
    for (const auto& in : model->m_desc->inputs()) {
        const auto& dims = in->getDims();
        bool fixed = dims.size() >= 2;
        // Dimension 0 is the batch and may be anything. A description with fewer than two
        // dimensions, or a zero after the batch, is refused.
        for (size_t d = 1; d < dims.size(); ++d) fixed = fixed && dims[d] > 0;
        if (!fixed) {
            SORV_LOG_ERROR("Network %s: input %s needs fixed dimensions after the batch\n", path.c_str(),
                           in->getName().c_str());
            return nullptr;
        }
    }
    try {
        model->m_net = cv::dnn::readNetFromONNX(path);
    } catch (const cv::Exception& e) {
        SORV_LOG_ERROR("Cannot load model %s: %s\n", path.c_str(), e.what());
        return nullptr;
    }
    for (const auto& out : model->m_desc->outputs()) model->m_outNames.push_back(out->getName());
    return model;
}

size_t DnnModel::inputItemElements(size_t i) const {
    const auto& dims = m_desc->inputs()[i]->getDims();
    size_t n = 1;
    // The product of the dimensions after the batch: {1,3,224,224} gives 3·224·224 = 150528
    // elements per item.
    for (size_t d = 1; d < dims.size(); ++d) n *= dims[d];
    return n;
}

bool DnnModel::run(int batch, const std::vector<cv::Mat>& inputs, std::vector<cv::Mat>& outputs) {
    // Every caller shares the one cv::dnn::Net, so runs are serialized.
    std::lock_guard<std::mutex> lock(m_mutex);
    try {
        for (size_t i = 0; i < inputs.size() && i < inputCount(); ++i) {
            const auto& dims = m_desc->inputs()[i]->getDims();
            std::vector<int> shape{batch};
            for (size_t d = 1; d < dims.size(); ++d) shape.push_back(static_cast<int>(dims[d]));
            // The blob wraps inputs[i]'s memory without copying, so each input must hold batch ×
            // inputItemElements(i) contiguous floats. Inputs beyond the model's count are ignored.
            cv::Mat blob(static_cast<int>(shape.size()), shape.data(), CV_32F, inputs[i].data);
            m_net.setInput(blob, inputName(i));
        }
        std::vector<cv::Mat> outs;
        m_net.forward(outs, m_outNames);
        // Cleared only after forward returns, so if forward throws, `outputs` keeps its previous
        // contents.
        outputs.clear();
        for (cv::Mat& m : outs) {
            cv::Mat f;
            // Either branch yields a matrix of its own rather than a view of the network's
            // buffers.
            if (m.depth() != CV_32F) m.convertTo(f, CV_32F);
            else f = m.clone();
            outputs.push_back(f);
        }
    } catch (const cv::Exception& e) {
        SORV_LOG_ERROR("Inference failed: %s\n", e.what());
        return false;
    }
    return true;
}

}  // namespace sorv
