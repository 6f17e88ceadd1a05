// What a request message may cost the agent before its handler runs: its
// bytes, and what gRPC builds from them when it parses it.
//
// protobuf parses without a bound on what it builds: an unknown group of
// two bytes becomes an unknown-field record, an empty entry of a repeated
// message field a whole message object, so a message can cost fifty times
// its bytes, in the handler's thread, after it has been received whole.
// So each method has two bounds (requestRule, the table at the top of the
// .cpp): the bytes of its message (a compressed one as it expands), and
// the objects its parse may build past the characters it copies. A method
// whose message is small by nature (an id) has small ones.
//
// ParseCost walks a message's wire format as its bytes arrive, with
// protobuf's own reader (io::CodedInputStream, WireFormatLite) and the
// request type's descriptor, and counts what the parse would build without
// building it: each field entry, each message object of a repeated or
// singular message field, each string, each unknown field and group, and
// each element of a repeated number. The message gate charges a message
// what it takes (front/agent_message_relay.h) and refuses one whose
// objects pass its method's bound before gRPC has all of it.
//
// Where the walk finds what protobuf's parser would fail on (a field
// number 0, an end of group that closes nothing, wire types 6 and 7,
// nesting past kMaxDepth), it counts nothing more: the parse stops there
// too, and gRPC refuses the message. Everywhere else it is at least as
// lenient as the parser (a field that runs past the message holding it
// is counted whole), so that it never counts less than the parser builds.
#pragma once

#include <google/protobuf/descriptor.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace quor {
namespace agent {

// What the server takes of the requests to the method at `path`
// ("/<service>/<method>", known or not). A rule made empty is that of a
// method the agent does not serve.
struct RequestRule {
    size_t limit = size_t(64) << 10;  // largest message, in bytes (a compressed one as expanded)
    bool streamed = false;            // its handler reads the messages one by one (ImageInfer)
    uint64_t objects = 0;             // bytes of objects its parse may build past the characters it copies
    // Its request message; nullptr for a method the agent does not serve
    // (gRPC refuses its call without parsing the message), and for one
    // whose request type the agent lacks (served: see requestSchemaFault()).
    const google::protobuf::Descriptor* type = nullptr;
    bool served = false;  // a method of the agent's
    // A long call (limits/agent_calls.h): Create, which downloads, and the
    // streaming inference and benchmark calls.
    bool longCall = false;
};
RequestRule requestRule(const std::string& path);
// Empty when the request type of every method the agent serves is known,
// so that the cost of each message can be walked; otherwise what is
// missing. The agent does not start without them, and a message to a
// served method whose type is missing is refused, never passed unwalked.
std::string requestSchemaFault();

// What parsing one request message would build, counted from its wire
// bytes as they arrive. Not thread-safe: one per message in progress; it
// may be started again for the next.
class ParseCost {
public:
    // What the walk counts each thing the parse builds, on a 64-bit host
    // with glibc's allocator (each allocation 16 bytes more than it asks):
    // every field entry, for the parser's work on it;
    static constexpr uint64_t kEntryBytes = 16;
    // an unknown field's record (16 bytes in a list that doubles as it grows);
    static constexpr uint64_t kUnknownBytes = 32;
    // a string's object and its allocations, past its characters;
    static constexpr uint64_t kStringBytes = 64;
    // an entry's pointer in a repeated field (8 bytes, doubling);
    static constexpr uint64_t kSlotBytes = 16;
    // an unknown group's own set of fields;
    static constexpr uint64_t kGroupBytes = 48;
    // a map entry's node in the map (with its key and value objects).
    static constexpr uint64_t kMapNodeBytes = 128;
    // A message object costs its size (the default instance's) plus 16.
    // Messages and groups nested deeper than this are not walked
    // (protobuf parses 100 levels at most).
    static constexpr size_t kMaxDepth = 128;

    struct Type;

    ParseCost() = default;
    ParseCost(const ParseCost&) = delete;
    ParseCost& operator=(const ParseCost&) = delete;

    // Starts a message of `type` (nullptr counts nothing: a method the
    // agent does not serve) whose objects may take `most` bytes: the walk
    // stops once they pass it (over()). A type that is no request of the
    // agent's counts as past any bound.
    void start(const google::protobuf::Descriptor* type, uint64_t most);
    // Sets anew the most its objects may take (a bound that shrinks or
    // grows while the message arrives): the walk stops once they pass it.
    void limit(uint64_t most) { most_ = most; }
    // Walks the next `size` bytes of the message.
    void feed(const uint8_t* data, size_t size);
    // The message has ended: counts a field its last bytes hold.
    void finish();

    // Characters of strings and bytes fields, and bytes of fixed-size
    // numbers, that the parse copies from the message.
    uint64_t payload() const { return payload_; }
    // Everything else the parse builds.
    uint64_t objects() const { return objects_; }
    uint64_t builds() const { return payload_ + objects_; }
    // Its objects have passed the most it was started with.
    bool over() const { return objects_ > most_; }
    // Bytes to come that the walk passes without counting anything more
    // (the rest of a string or of an unknown field under way).
    uint64_t quietAhead() const { return live_ && packed_ == 0 ? skip_ : 0; }
    // Field entries walked, and bytes.
    uint64_t entries() const { return entries_; }
    uint64_t walked() const { return offset_; }

private:
    // Reads a field's head at `p` (its tag and, for a varint or a length-
    // delimited field, the value or length); its bytes, 0 when `p[0, n)`
    // does not hold it.
    static size_t readHead(const uint8_t* p, size_t n, uint32_t& tag, uint64_t& value);
    // Walks what it can of `p[0, n)` (`last`: the message ends there); the
    // bytes it used (the rest begin a head it cannot read yet).
    size_t step(const uint8_t* p, size_t n, bool last);
    void entry(uint32_t tag, uint64_t value);
    void push(const Type* type, uint64_t end, int group);
    void skip(const uint8_t* p, size_t n);

    // A head is a tag and a varint, ten bytes each at most.
    static constexpr size_t kMaxHead = 20;
    struct Frame {
        const Type* type;  // nullptr: an unknown group
        uint64_t end;      // the offset where it ends
        int group;         // the field number of a group (0: a message)
    };
    std::vector<Frame> frames_;
    bool live_ = false;
    uint64_t most_ = UINT64_MAX;
    uint64_t offset_ = 0;
    uint64_t skip_ = 0;      // bytes of the field under way still to come
    bool copied_ = false;    // they are characters the parse copies
    int packed_ = 0;         // they are packed numbers of this size in memory
    bool packedVarint_ = false;
    uint8_t carry_[2 * kMaxHead] = {};  // a head split between two feeds
    size_t carried_ = 0;
    uint64_t payload_ = 0;
    uint64_t objects_ = 0;
    uint64_t entries_ = 0;
};

}  // namespace agent
}  // namespace quor
