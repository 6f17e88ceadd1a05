/*
 * Reads the inputs and outputs of an ONNX model straight from its protobuf bytes, and keeps the
 * per-device metric sources that Core answers from. ReadNetwork loads the whole file and walks it
 * with Wire, a cursor over a byte range whose sub() hands out a child cursor for each nested
 * message. readValueInfo and initializerName decode the two message kinds it needs, and every
 * other field is skipped by its wire type. The metric sources live in one map behind
 * g_sourceMutex, which registerMetricSource, GetMetric and GetAvailableDevices all take.
 */
#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>

#include "InferenceEngine.h"

namespace InferenceEngine {
namespace {

// Minimal reader of the protobuf wire format, enough to walk an ONNX model's
// graph inputs and outputs. Every read is bounds-checked; a malformed file
// ends in Exception.
class Wire {
public:
    Wire(const uint8_t* data, size_t size) : m_p(data), m_end(data + size) {}
    bool done() const { return m_p >= m_end; }

    // Little-endian groups of 7 bits, with the high bit set on every byte but the last; e.g. 0xAC
    // 0x02 gives 0x2C | (0x02 << 7) = 300. Ten bytes cover 64 bits, so an eleventh continuation
    // byte is refused.
    uint64_t varint() {
        uint64_t v = 0;
        for (int shift = 0; shift < 64; shift += 7) {
            if (m_p >= m_end) throw Exception("truncated model file");
            uint8_t b = *m_p++;
            v |= static_cast<uint64_t>(b & 0x7f) << shift;
            if ((b & 0x80) == 0) return v;
        }
        throw Exception("malformed varint in model file");
    }
    // Reads a field key; returns the field number and sets the wire type.
    uint32_t key(int& wireType) {
        // The low 3 bits are the wire type and the rest the field number: key byte 0x3A is field
        // 7, wire type 2.
        uint64_t k = varint();
        wireType = static_cast<int>(k & 7);
        return static_cast<uint32_t>(k >> 3);
    }
    Wire sub() {
        // The length is compared in 64 bits before the size_t cast, so an oversize length is
        // refused instead of truncated. The child views the same bytes without a copy, and the
        // parent moves past them so its caller continues after the message.
        uint64_t len = varint();
        if (len > static_cast<uint64_t>(m_end - m_p)) throw Exception("truncated model file");
        Wire w(m_p, static_cast<size_t>(len));
        m_p += len;
        return w;
    }
    std::string str() {
        Wire w = sub();
        return std::string(reinterpret_cast<const char*>(w.m_p), static_cast<size_t>(w.m_end - w.m_p));
    }
    // Wire types 3 and 4 (groups) and any unknown type end the parse, as their extent cannot be
    // found here.
    void skip(int wireType) {
        switch (wireType) {
            case 0: varint(); break;
            case 1: advance(8); break;
            case 2: sub(); break;
            case 5: advance(4); break;
            default: throw Exception("unsupported wire type in model file");
        }
    }

private:
    void advance(size_t n) {
        if (n > static_cast<size_t>(m_end - m_p)) throw Exception("truncated model file");
        m_p += n;
    }
    const uint8_t* m_p;
    const uint8_t* m_end;
};

// ONNX element type codes; any code not listed becomes UNSPECIFIED, whose size() is 0.
Precision precisionOf(uint64_t elemType) {
    switch (elemType) {
        case 1: return Precision::FP32;
        case 2: return Precision::U8;
        case 3: return Precision::I8;
        case 5: return Precision::I16;
        case 6: return Precision::I32;
        case 7: return Precision::I64;
        case 9: return Precision::BOOL;
        case 10: return Precision::FP16;
        default: return Precision::UNSPECIFIED;
    }
}

// ValueInfoProto: field 1 is the name and field 2 the type; inside the type only tensor_type (1)
// is read, taking elem_type (1) and shape (2). With no elem_type the precision keeps its default,
// UNSPECIFIED.
DataPtr readValueInfo(Wire w) {
    std::string name;
    Precision precision;
    SizeVector dims;
    while (!w.done()) {
        int wt;
        uint32_t f = w.key(wt);
        if (f == 1 && wt == 2) {
            name = w.str();
        } else if (f == 2 && wt == 2) {  // TypeProto
            Wire type = w.sub();
            while (!type.done()) {
                int t2;
                uint32_t f2 = type.key(t2);
                if (f2 != 1 || t2 != 2) { type.skip(t2); continue; }
                Wire tensor = type.sub();  // TypeProto.Tensor
                while (!tensor.done()) {
                    int t3;
                    uint32_t f3 = tensor.key(t3);
                    if (f3 == 1 && t3 == 0) {
                        precision = precisionOf(tensor.varint());
                    } else if (f3 == 2 && t3 == 2) {  // TensorShapeProto
                        Wire shape = tensor.sub();
                        while (!shape.done()) {
                            int t4;
                            uint32_t f4 = shape.key(t4);
                            if (f4 != 1 || t4 != 2) { shape.skip(t4); continue; }
                            Wire dim = shape.sub();
                            size_t value = 0;
                            while (!dim.done()) {
                                int t5;
                                uint32_t f5 = dim.key(t5);
                                // A dimension given by name instead of value, or with neither,
                                // stays 0, the free dimension of TensorDesc; e.g. a batch named
                                // "N" with 3x224x224 reads as {0, 3, 224, 224}.
                                if (f5 == 1 && t5 == 0) value = static_cast<size_t>(dim.varint());
                                else dim.skip(t5);
                            }
                            dims.push_back(value);
                        }
                    } else {
                        tensor.skip(t3);
                    }
                }
            }
        } else {
            w.skip(wt);
        }
    }
    // The layout follows the rank only: 4 dimensions give NCHW even for a channels-last model.
    Layout layout = TensorDesc::defaultLayout(dims.size());
    return std::make_shared<Data>(name, TensorDesc(precision, dims, layout));
}

// TensorProto's name is field 8; a tensor without one yields the empty string.
std::string initializerName(Wire w) {
    while (!w.done()) {
        int wt;
        uint32_t f = w.key(wt);
        if (f == 8 && wt == 2) return w.str();
        w.skip(wt);
    }
    return std::string();
}

std::mutex g_sourceMutex;
// Function-local, so the map exists even when another file's static initializer registers a source
// before this file's statics are set up.
std::map<std::string, MetricSource>& sources() {
    static std::map<std::string, MetricSource> s;
    return s;
}

}  // namespace

CNNNetwork Core::ReadNetwork(const std::string& modelPath) const {
    std::ifstream in(modelPath, std::ios::binary);
    if (!in) throw Exception("cannot open model file " + modelPath);
    // Every Wire points into bytes, so this vector must outlive the parse, which it does as a
    // local of this call.
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Wire model(bytes.data(), bytes.size());
    bool haveGraph = false;
    std::string name;
    std::vector<DataPtr> inputs, outputs;
    std::set<std::string> initializers;
    while (!model.done()) {
        int wt;
        uint32_t f = model.key(wt);
        // Only ModelProto field 7 (graph) is used; if several appear, their inputs and outputs
        // accumulate and the last name wins.
        if (f != 7 || wt != 2) { model.skip(wt); continue; }
        haveGraph = true;
        Wire graph = model.sub();
        while (!graph.done()) {
            int gt;
            uint32_t gf = graph.key(gt);
            // GraphProto fields: 2 name, 5 initializer, 11 input, 12 output.
            if (gf == 2 && gt == 2) name = graph.str();
            else if (gf == 5 && gt == 2) initializers.insert(initializerName(graph.sub()));
            else if (gf == 11 && gt == 2) inputs.push_back(readValueInfo(graph.sub()));
            else if (gf == 12 && gt == 2) outputs.push_back(readValueInfo(graph.sub()));
            else graph.skip(gt);
        }
    }
    // An empty file yields no graph and ends here too.
    if (!haveGraph || outputs.empty()) throw Exception("no ONNX graph with outputs in " + modelPath);
    // Older models list their weights among the graph inputs.
    inputs.erase(std::remove_if(inputs.begin(), inputs.end(),
                                [&](const DataPtr& d) { return initializers.count(d->getName()) != 0; }),
                 inputs.end());
    return CNNNetwork(name, inputs, outputs);
}

Parameter Core::GetMetric(const std::string& device, const std::string& name) const {
    MetricSource source;
    {
        // The source is copied under the lock and called after it is released, so a slow source,
        // or one that itself registers, does not run while holding the non-recursive mutex.
        std::lock_guard<std::mutex> lock(g_sourceMutex);
        auto it = sources().find(device);
        if (it != sources().end()) source = it->second;
    }
    if (!source) throw Exception("no device " + device + " to ask for metric " + name);
    return source(name);
}

std::vector<std::string> Core::GetAvailableDevices() const {
    // The set sorts the names and keeps a single "CPU" even when a source is registered under that
    // name.
    std::set<std::string> names{"CPU"};
    std::lock_guard<std::mutex> lock(g_sourceMutex);
    for (const auto& kv : sources()) names.insert(kv.first);
    return std::vector<std::string>(names.begin(), names.end());
}

void registerMetricSource(const std::string& device, MetricSource source) {
    std::lock_guard<std::mutex> lock(g_sourceMutex);
    if (source) sources()[device] = std::move(source);
    else sources().erase(device);
}

}  // namespace InferenceEngine
