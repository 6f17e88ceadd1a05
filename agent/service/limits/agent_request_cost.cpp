#include "limits/agent_request_cost.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/message.h>
#include <google/protobuf/wire_format.h>
#include <google/protobuf/wire_format_lite.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <unordered_map>

#include "agent_utils.h"
#include "quor_agent.grpc.pb.h"

namespace quor {
namespace agent {

namespace gp = google::protobuf;
namespace qg = quor::grpcService;
using gp::internal::WireFormatLite;

namespace {

// A request that names something (an agent, a pipeline by its id) needs no
// more than this, of bytes or of objects; nor does one to a method the agent
// does not serve (RequestRule's own).
constexpr size_t kIdRequestBytes = RequestRule().limit;
// A pipeline description, or an inference request that carries its images
// or a stream's address: bytes, and objects (thousands of graph elements,
// attributes or images).
constexpr size_t kDescriptionBytes = size_t(4) << 20;
constexpr uint64_t kDescriptionObjects = uint64_t(4) << 20;
// ImageInfer: one raw image of the largest size the agent accepts, with a
// mebibyte for its other fields (kMaxRequestBytes), and the objects of tens
// of thousands of images.
constexpr uint64_t kImageObjects = uint64_t(16) << 20;

struct MethodBounds {
    const char* service;
    const char* method;
    size_t bytes;
    uint64_t objects;
    bool streamed;
    bool longCall;
};
const MethodBounds kMethodBounds[] = {
    {qg::AgentService::service_full_name(), "SystemInfo", kIdRequestBytes, kIdRequestBytes, false, false},
    {qg::AgentService::service_full_name(), "DevicesMetrics", kIdRequestBytes, kIdRequestBytes, false, false},
    {qg::AgentService::service_full_name(), "AgentStatus", kIdRequestBytes, kIdRequestBytes, false, false},
    {qg::PipelineService::service_full_name(), "PipelineStatus", kIdRequestBytes, kIdRequestBytes, false, false},
    {qg::PipelineService::service_full_name(), "Unload", kIdRequestBytes, kIdRequestBytes, false, false},
    {qg::PipelineService::service_full_name(), "Create", kDescriptionBytes, kDescriptionObjects, false, true},
    {qg::InferService::service_full_name(), "StreamInfer", kDescriptionBytes, kDescriptionObjects, false, true},
    {qg::InferService::service_full_name(), "RestfulInfer", kDescriptionBytes, kDescriptionObjects, false, false},
    {qg::InferService::service_full_name(), "ImageInfer", size_t(kMaxRequestBytes), kImageObjects, true, true},
    {qg::PipelineInferService::service_full_name(), "StreamInfer", kDescriptionBytes, kDescriptionObjects, false, true},
    {qg::MicroBenchmark::service_full_name(), "DoBenchmark", kDescriptionBytes, kDescriptionObjects, false, true},
};

// An allocation costs this much more than it asks (glibc's allocator).
constexpr uint64_t kAllocationBytes = 16;

}  // namespace

// A message type as the walk reads it.
struct ParseCost::Type {
    struct Field {
        enum Kind : uint8_t { kNone, kNumber, kString, kMessage, kMap };
        Kind kind = kNone;
        bool repeated = false;
        bool packable = false;
        int wire = 0;     // its wire type (a number's unpacked)
        int element = 0;  // a number's bytes in memory
        const Type* type = nullptr;
    };
    std::vector<Field> fields;  // by number
    uint64_t objectBytes = 0;

    const Field* find(int number) const {
        return size_t(number) < fields.size() && fields[size_t(number)].kind != Field::kNone ? &fields[size_t(number)]
                                                                                               : nullptr;
    }
};

namespace {

// The methods' rules and the types of their requests, made once.
class Schema {
public:
    Schema() {
        // The schema's descriptors, through one of its generated types: a
        // program that links this file links them too (a static library's
        // generated code is otherwise linked only where a program names one
        // of its types, and the generated pool would not know them).
        const gp::FileDescriptor* file = qg::InferenceReq::descriptor()->file();
        for (const MethodBounds& m : kMethodBounds) {
            const std::string path = "/" + std::string(m.service) + "/" + m.method;
            const gp::MethodDescriptor* method = file->pool()->FindMethodByName(std::string(m.service) + "." + m.method);
            const gp::Descriptor* input = method != nullptr ? method->input_type() : nullptr;
            if (input != nullptr) {
                make(input);
            } else {
                fault_ += (fault_.empty() ? "" : ", ") + std::string(m.service) + "." + m.method;
            }
            rules_[path] = RequestRule{m.bytes, m.streamed, m.objects, input, true, m.longCall};
        }
        if (!fault_.empty()) {
            fault_ = "the request types of " + fault_ + " are not in the agent's schema " + file->name() +
                     ": what their messages would build cannot be counted";
        }
    }

    RequestRule rule(const std::string& path) const {
        const auto it = rules_.find(path);
        return it == rules_.end() ? RequestRule() : it->second;
    }

    const std::string& fault() const { return fault_; }

    const ParseCost::Type* type(const gp::Descriptor* d) const {
        const auto it = types_.find(d);
        return it == types_.end() ? nullptr : it->second.get();
    }

private:
    using Field = ParseCost::Type::Field;

    const ParseCost::Type* make(const gp::Descriptor* d) {
        auto& slot = types_[d];
        if (slot) return slot.get();
        slot = std::make_unique<ParseCost::Type>();
        ParseCost::Type* type = slot.get();
        // (A map's entry is parsed into a node of the map, kMapNodeBytes;
        // its default instance cannot say its size.)
        const gp::Message* prototype =
            d->options().map_entry() ? nullptr : gp::MessageFactory::generated_factory()->GetPrototype(d);
        type->objectBytes = prototype != nullptr ? uint64_t(prototype->SpaceUsedLong()) + kAllocationBytes : 0;
        int most = 0;
        for (int i = 0; i < d->field_count(); ++i) most = std::max(most, d->field(i)->number());
        type->fields.resize(size_t(most) + 1);
        for (int i = 0; i < d->field_count(); ++i) {
            const gp::FieldDescriptor* f = d->field(i);
            Field field;
            field.repeated = f->is_repeated();
            field.packable = f->is_packable();
            field.wire = int(gp::internal::WireFormat::WireTypeForFieldType(f->type()));
            switch (f->type()) {
                case gp::FieldDescriptor::TYPE_STRING:
                case gp::FieldDescriptor::TYPE_BYTES:
                    field.kind = Field::kString;
                    break;
                case gp::FieldDescriptor::TYPE_MESSAGE:
                    field.kind = f->is_map() ? Field::kMap : Field::kMessage;
                    field.type = make(f->message_type());
                    break;
                case gp::FieldDescriptor::TYPE_GROUP:
                    // proto3 has none: read as an unknown group.
                    break;
                default:
                    field.kind = Field::kNumber;
                    field.element = f->cpp_type() == gp::FieldDescriptor::CPPTYPE_BOOL ? 1
                                    : (f->cpp_type() == gp::FieldDescriptor::CPPTYPE_INT64 ||
                                       f->cpp_type() == gp::FieldDescriptor::CPPTYPE_UINT64 ||
                                       f->cpp_type() == gp::FieldDescriptor::CPPTYPE_DOUBLE)
                                        ? 8
                                        : 4;
            }
            type->fields[size_t(f->number())] = field;
        }
        return type;
    }

    std::unordered_map<std::string, RequestRule> rules_;
    std::unordered_map<const gp::Descriptor*, std::unique_ptr<ParseCost::Type>> types_;
    std::string fault_;
};

const Schema& schema() {
    static const Schema made;
    return made;
}

}  // namespace

RequestRule requestRule(const std::string& path) { return schema().rule(path); }

std::string requestSchemaFault() { return schema().fault(); }

void ParseCost::start(const gp::Descriptor* type, uint64_t most) {
    most_ = most;
    frames_.clear();
    offset_ = skip_ = payload_ = objects_ = entries_ = 0;
    copied_ = false;
    packed_ = 0;
    carried_ = 0;
    live_ = false;
    if (type == nullptr) return;
    const Type* t = schema().type(type);
    if (t == nullptr) {
        // Not a request of the agent's: nothing says what it builds.
        objects_ = UINT64_MAX >> 2;
        return;
    }
    live_ = true;
    // The message itself.
    objects_ = t->objectBytes;
    frames_.push_back({t, UINT64_MAX, 0});
}

void ParseCost::feed(const uint8_t* p, size_t n) {
    while (n > 0 && live_ && !over()) {
        if (carried_ == 0) {
            const size_t used = step(p, n, false);
            // Unless the walk has stopped, what is left is less than a
            // head, which the next bytes end.
            if (used < n && live_ && !over() && n - used < kMaxHead) {
                std::memcpy(carry_, p + used, n - used);
                carried_ = n - used;
            }
            return;
        }
        // A head began in the last bytes: it is read from a copy.
        const size_t add = std::min(n, sizeof carry_ - carried_);
        std::memcpy(carry_ + carried_, p, add);
        carried_ += add;
        const size_t used = step(carry_, carried_, false);
        std::memmove(carry_, carry_ + used, carried_ - used);
        carried_ -= used;
        p += add;
        n -= add;
    }
}

void ParseCost::finish() {
    if (live_ && carried_ > 0) step(carry_, carried_, true);
    carried_ = 0;
}

size_t ParseCost::readHead(const uint8_t* p, size_t n, uint32_t& tag, uint64_t& value) {
    gp::io::CodedInputStream in(p, int(std::min(n, kMaxHead)));
    tag = in.ReadTagNoLastTag();
    if (tag == 0) return 0;
    value = 0;
    const auto wire = WireFormatLite::GetTagWireType(tag);
    if ((wire == WireFormatLite::WIRETYPE_VARINT || wire == WireFormatLite::WIRETYPE_LENGTH_DELIMITED) &&
        !in.ReadVarint64(&value)) {
        return 0;
    }
    return size_t(in.CurrentPosition());
}

size_t ParseCost::step(const uint8_t* p, size_t n, bool last) {
    size_t pos = 0;
    while (pos < n && live_ && !over()) {
        if (skip_ > 0) {
            const size_t k = size_t(std::min<uint64_t>(skip_, n - pos));
            skip(p + pos, k);
            pos += k;
            continue;
        }
        // Messages and groups that end here.
        while (frames_.size() > 1 && frames_.back().end <= offset_) frames_.pop_back();
        uint32_t tag = 0;
        uint64_t value = 0;
        const size_t head = readHead(p + pos, n - pos, tag, value);
        if (head == 0) {
            // Not a head protobuf reads: its parse fails here, and builds
            // nothing more.
            if (last || n - pos >= kMaxHead) live_ = false;
            break;
        }
        pos += head;
        offset_ += head;
        entry(tag, value);
    }
    return pos;
}

void ParseCost::skip(const uint8_t* p, size_t n) {
    if (copied_) payload_ += n;
    if (packed_ > 0 && packedVarint_) {
        // Each element ends at a byte below 0x80; the field grows by
        // doubling, to twice its elements at most.
        uint64_t elements = 0;
        for (size_t i = 0; i < n; ++i) elements += p[i] < 0x80;
        objects_ += elements * 2 * uint64_t(packed_);
    } else if (packed_ > 0) {
        payload_ += n;
        objects_ += n;
    }
    offset_ += n;
    skip_ -= n;
    if (skip_ == 0) {
        copied_ = false;
        packed_ = 0;
    }
}

void ParseCost::push(const Type* type, uint64_t end, int group) {
    if (frames_.size() >= kMaxDepth) {
        live_ = false;
        return;
    }
    // One that runs past what holds it is parsed whole before the parse
    // fails: what holds it is counted on as far.
    for (Frame& f : frames_) f.end = std::max(f.end, end);
    frames_.push_back({type, end, group});
}

void ParseCost::entry(uint32_t tag, uint64_t value) {
    const int number = WireFormatLite::GetTagFieldNumber(tag);
    const int wire = int(WireFormatLite::GetTagWireType(tag));
    if (number == 0) {
        live_ = false;
        return;
    }
    ++entries_;
    copied_ = false;
    packed_ = 0;
    const Frame& top = frames_.back();
    const Type::Field* field = top.type != nullptr ? top.type->find(number) : nullptr;
    switch (wire) {
        case WireFormatLite::WIRETYPE_END_GROUP:
            if (top.group != number) {
                live_ = false;
                return;
            }
            frames_.pop_back();
            return;
        case WireFormatLite::WIRETYPE_START_GROUP:
            objects_ += kEntryBytes + kUnknownBytes + kGroupBytes;
            push(nullptr, top.end, number);
            return;
        case WireFormatLite::WIRETYPE_VARINT:
        case WireFormatLite::WIRETYPE_FIXED64:
        case WireFormatLite::WIRETYPE_FIXED32:
            if (field != nullptr && field->kind == Type::Field::kNumber && field->wire == wire) {
                objects_ += kEntryBytes + (field->repeated ? 2 * uint64_t(field->element) : 0);
            } else {
                objects_ += kEntryBytes + kUnknownBytes;
            }
            if (wire == WireFormatLite::WIRETYPE_FIXED64) skip_ = 8;
            if (wire == WireFormatLite::WIRETYPE_FIXED32) skip_ = 4;
            return;
        case WireFormatLite::WIRETYPE_LENGTH_DELIMITED:
            break;
        default:
            live_ = false;
            return;
    }
    const uint64_t length = value;
    if (field != nullptr && field->kind == Type::Field::kString) {
        objects_ += kEntryBytes + kStringBytes + (field->repeated ? kSlotBytes : 0);
        copied_ = length > 0;
        skip_ = length;
    } else if (field != nullptr && (field->kind == Type::Field::kMessage || field->kind == Type::Field::kMap)) {
        // A map's entry goes into a node of the map (its key and value,
        // each walked as a field); another message into an object of its own.
        objects_ += kEntryBytes + (field->kind == Type::Field::kMap
                                       ? kMapNodeBytes
                                       : field->type->objectBytes + (field->repeated ? kSlotBytes : 0));
        // Past 2^63 a length is past any message.
        push(field->type, length > (UINT64_MAX >> 1) ? UINT64_MAX : offset_ + length, 0);
    } else if (field != nullptr && field->repeated && field->packable) {
        objects_ += kEntryBytes;
        packed_ = length > 0 ? field->element : 0;
        packedVarint_ = field->wire == WireFormatLite::WIRETYPE_VARINT;
        skip_ = length;
    } else {
        objects_ += kEntryBytes + kUnknownBytes + kStringBytes;
        copied_ = length > 0;
        skip_ = length;
    }
}

}  // namespace agent
}  // namespace quor
