/*
 * Implements the lookups the header declares for Precision and TensorDesc, and builds a
 * CNNNetwork's by-name maps from its ordered input and output lists.
 */
#include "InferenceEngine.h"

namespace InferenceEngine {

const char* Precision::name() const {
    switch (m_value) {
        case FP32: return "FP32";
        case FP16: return "FP16";
        case I8: return "I8";
        case I16: return "I16";
        case I32: return "I32";
        case I64: return "I64";
        case U8: return "U8";
        case BOOL: return "BOOL";
        // Any value outside the named precisions, UNSPECIFIED included, has no name.
        default: return nullptr;
    }
}

size_t Precision::size() const {
    switch (m_value) {
        case FP32: case I32: return 4;
        case FP16: case I16: return 2;
        case I64: return 8;
        case I8: case U8: case BOOL: return 1;
        default: return 0;
    }
}

Layout TensorDesc::defaultLayout(size_t rank) {
    switch (rank) {
        case 1: return C;
        case 2: return NC;
        case 3: return CHW;
        case 4: return NCHW;
        case 5: return NCDHW;
        default: return ANY;
    }
}

CNNNetwork::CNNNetwork(std::string name, std::vector<DataPtr> inputs, std::vector<DataPtr> outputs)
    : m_name(std::move(name)), m_inputs(std::move(inputs)), m_outputs(std::move(outputs)) {}

InputsDataMap CNNNetwork::getInputsInfo() const {
    InputsDataMap map;
    // emplace keeps the first tensor when two share a name, and the map orders by name, not by
    // declaration order, which inputs() keeps.
    for (const auto& d : m_inputs) map.emplace(d->getName(), d);
    return map;
}

OutputsDataMap CNNNetwork::getOutputsInfo() const {
    OutputsDataMap map;
    for (const auto& d : m_outputs) map.emplace(d->getName(), d);
    return map;
}

}  // namespace InferenceEngine
