// Inference-runtime stand-in: the description types of a loaded network
// (precision, layout, tensor description, data, network) and the core object
// the routine library hands out through InferenceResMapIF::getCore. Networks
// are read from ONNX files; the numbers themselves are computed by the
// routine library (OpenCV DNN), not here.
//
// Threading: description objects are immutable once read and may be shared
// between threads. Core is thread-safe.
#pragma once

#include <any>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace InferenceEngine {

// Every failure of this library (unreadable model, empty parameter, unknown
// device) is reported with this exception.
class Exception : public std::runtime_error {
public:
    explicit Exception(const std::string& what) : std::runtime_error(what) {}
};

using SizeVector = std::vector<size_t>;

// Element precision of a tensor.
class Precision {
public:
    enum ePrecision { UNSPECIFIED = 255, FP32 = 10, FP16 = 11, I8 = 50, I16 = 30, I32 = 70, I64 = 72, U8 = 40, BOOL = 41 };

    Precision(ePrecision value = UNSPECIFIED) : m_value(value) {}
    // "FP32", "U8", ...; null for UNSPECIFIED.
    const char* name() const;
    // Bytes per element; 0 for UNSPECIFIED.
    size_t size() const;
    operator ePrecision() const { return m_value; }

private:
    ePrecision m_value;
};

// Axis order of a tensor; the values are the runtime's.
enum Layout : int {
    ANY = 0,
    NCHW = 1,
    NHWC = 2,
    NCDHW = 3,
    NDHWC = 4,
    OIHW = 64,
    SCALAR = 95,
    C = 96,
    CHW = 128,
    HW = 192,
    NC = 193,
    CN = 194,
    BLOCKED = 200,
};

class TensorDesc {
public:
    TensorDesc() = default;
    TensorDesc(Precision precision, SizeVector dims, Layout layout)
        : m_precision(precision), m_dims(std::move(dims)), m_layout(layout) {}
    // The usual layout for a tensor of `rank` dimensions (4: NCHW, 3: CHW,
    // 2: NC, 1: C, 5: NCDHW, other: ANY).
    static Layout defaultLayout(size_t rank);

    Precision getPrecision() const { return m_precision; }
    // Dimensions; a free dimension (such as the batch) is 0.
    const SizeVector& getDims() const { return m_dims; }
    Layout getLayout() const { return m_layout; }

private:
    Precision m_precision;
    SizeVector m_dims;
    Layout m_layout = ANY;
};

// One named tensor of a network (an input or an output).
class Data {
public:
    Data(std::string name, TensorDesc desc) : m_name(std::move(name)), m_desc(std::move(desc)) {}
    const std::string& getName() const { return m_name; }
    Precision getPrecision() const { return m_desc.getPrecision(); }
    const TensorDesc& getTensorDesc() const { return m_desc; }
    const SizeVector& getDims() const { return m_desc.getDims(); }
    Layout getLayout() const { return m_desc.getLayout(); }

private:
    std::string m_name;
    TensorDesc m_desc;
};

using DataPtr = std::shared_ptr<Data>;
// Name -> tensor, ordered by name.
using OutputsDataMap = std::map<std::string, DataPtr>;
using InputsDataMap = std::map<std::string, DataPtr>;

// Description of a network read from a model file.
class CNNNetwork {
public:
    CNNNetwork() = default;
    CNNNetwork(std::string name, std::vector<DataPtr> inputs, std::vector<DataPtr> outputs);

    const std::string& getName() const { return m_name; }
    InputsDataMap getInputsInfo() const;
    OutputsDataMap getOutputsInfo() const;
    // Inputs and outputs in the order the model file declares them.
    const std::vector<DataPtr>& inputs() const { return m_inputs; }
    const std::vector<DataPtr>& outputs() const { return m_outputs; }

private:
    std::string m_name;
    std::vector<DataPtr> m_inputs;
    std::vector<DataPtr> m_outputs;
};

// A value of any type, as metrics are answered.
class Parameter {
public:
    Parameter() = default;
    template <class T, class = std::enable_if_t<!std::is_same<std::decay_t<T>, Parameter>::value>>
    Parameter(T&& value) : m_value(std::forward<T>(value)) {}

    bool empty() const { return !m_value.has_value(); }
    // The value as T. Empty: Exception "Parameter is empty!"; another type:
    // std::bad_any_cast (a std::bad_cast).
    template <class T>
    T as() const {
        if (empty()) throw Exception("Parameter is empty!");
        return std::any_cast<T>(m_value);
    }
    template <class T>
    operator T() const {
        return as<T>();
    }

private:
    std::any m_value;
};

// Answers the metric `name` of one device; throws Exception for a name it
// does not know.
using MetricSource = std::function<Parameter(const std::string& name)>;

// Makes `source` answer the metrics of `device` (replacing an earlier one);
// an empty source removes the device. Thread-safe.
void registerMetricSource(const std::string& device, MetricSource source);

class Core {
public:
    Core() = default;
    // Reads the network description of an ONNX model; Exception when the
    // file cannot be read or is not an ONNX model.
    CNNNetwork ReadNetwork(const std::string& modelPath) const;
    // The metric `name` of `device` from its registered source; Exception
    // when no source is registered for the device.
    Parameter GetMetric(const std::string& device, const std::string& name) const;
    // "CPU" and every device with a registered metric source, sorted.
    std::vector<std::string> GetAvailableDevices() const;
};

}  // namespace InferenceEngine
