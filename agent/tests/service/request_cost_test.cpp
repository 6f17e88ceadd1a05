// What a request message's parse would build, counted from its bytes
// (limits/agent_request_cost.h), against what protobuf's parser really
// builds from them: ordinary requests, hostile ones (unknown groups, empty
// entries of repeated messages, numbers packed and not), and bytes the
// parser refuses.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "limits/agent_request_cost.h"
#include "quor_agent.pb.h"

using namespace quor::agent;
namespace qg = quor::grpcService;
namespace gp = google::protobuf;

namespace {

// Method paths as gRPC names them; requestRule maps each one to its request type and bounds.
const char kAgentStatus[] = "/quor.grpcService.AgentService/AgentStatus";
const char kImageInfer[] = "/quor.grpcService.InferService/ImageInfer";
const char kCreate[] = "/quor.grpcService.PipelineService/Create";

// Base-128 varint, low seven bits first, high bit set on every byte but the last: 300 gives 0xAC
// 0x02.
std::string varint(uint64_t v) {
    std::string out;
    do {
        out.push_back(char((v & 0x7f) | (v > 0x7f ? 0x80 : 0)));
        v >>= 7;
    } while (v != 0);
    return out;
}

// A length-delimited field: tag (number << 3 | 2), then the body length as a varint, then the
// body; field(3, "ab") gives 0x1a 0x02 'a' 'b'.
std::string field(int number, const std::string& body) { return varint(uint64_t(number) << 3 | 2) + varint(body.size()) + body; }

std::string repeat(const std::string& piece, size_t times) {
    std::string out;
    out.reserve(piece.size() * times);
    for (size_t i = 0; i < times; ++i) out += piece;
    return out;
}

// An InferenceReq whose images (infer_data.images.images) are `images`.
std::string imageRequest(const std::string& images) { return field(3, field(2, images)); }

// The four counts a ParseCost reports after a walk.
struct Walked {
    uint64_t builds, objects, payload, entries;
};

// Starts with no effective bound (UINT64_MAX), so counting never stops early, then feeds the bytes
// in slices of `piece`; 10 bytes in pieces of 3 go as 3, 3, 3, 1.
Walked walk(const char* path, const std::string& bytes, size_t piece) {
    ParseCost cost;
    cost.start(requestRule(path).type, UINT64_MAX);
    for (size_t at = 0; at < bytes.size(); at += piece) {
        cost.feed(reinterpret_cast<const uint8_t*>(bytes.data()) + at, std::min(piece, bytes.size() - at));
    }
    cost.finish();
    return {cost.builds(), cost.objects(), cost.payload(), cost.entries()};
}

// What protobuf's parser builds of `bytes` as a request to `path`, or -1
// when it refuses them.
int64_t parsed(const char* path, const std::string& bytes) {
    // The request type comes from the same requestRule the walk uses, so both sides parse as one
    // type.
    const gp::Message* prototype = gp::MessageFactory::generated_factory()->GetPrototype(requestRule(path).type);
    std::unique_ptr<gp::Message> message(prototype->New());
    if (!message->ParseFromString(bytes)) return -1;
    // SpaceUsedLong is protobuf's own estimate of the memory the message holds, itself included.
    return int64_t(message->SpaceUsedLong());
}

TEST(ParseCost, CountsAtLeastWhatTheParserBuildsInAnyPieces) {
    qg::InferenceReq image;
    image.set_id("pipeline-1");
    auto* one = image.mutable_infer_data()->mutable_images()->add_images();
    one->set_name("frame.png");
    one->mutable_resolution()->set_width(1024);
    one->mutable_buf()->mutable_bbuf()->set_value(std::string(1 << 20, 'x'));
    (*image.mutable_attributes())["key"] = "value";
    qg::PipelineCreateReq create;
    for (int i = 0; i < 200; ++i) {
        auto* section = create.mutable_pipeline()->mutable_graph()->add_sections();
        section->set_name("Section" + std::to_string(i));
        auto* element = section->add_elements();
        element->set_key("key");
        element->set_value(std::string(40, 'v'));
    }
    // A packed Int64Buffer of zeros: eight bytes a number in memory.
    const std::string packed = imageRequest(field(1, field(6, field(4, field(1, std::string(100000, '\0'))))));
    // The same numbers, one field entry each.
    const std::string unpacked = imageRequest(field(1, field(6, field(4, repeat(std::string("\x08\x00", 2), 50000)))));
    // In the hostile cases, 0x0b and 0x0c open and close a group of field 1, "\x08\x08" is field 1
    // as a varint, and "\x1a\x00" and "\x0a\x00" are empty length-delimited entries of fields 3
    // and 1.
    const struct {
        const char* name;
        const char* path;
        std::string bytes;
    } cases[] = {
        {"an AgentStatus", kAgentStatus, [] { qg::AgentStatusReq r; r.set_id("agent-1"); return r.SerializeAsString(); }()},
        {"unknown groups", kAgentStatus, repeat("\x0b\x0c", 30000)},
        {"unknown groups nested 60 deep", kAgentStatus, repeat("\x0b", 60) + repeat("\x0c", 60)},
        {"unknown varints", kAgentStatus, repeat("\x08\x08", 30000)},
        {"unknown strings", kAgentStatus, repeat(std::string("\x1a\x00", 2), 30000)},
        {"an id as a varint", kAgentStatus, "\x08\x05"},
        {"an image request", kImageInfer, image.SerializeAsString()},
        {"empty images", kImageInfer, imageRequest(repeat(std::string("\x0a\x00", 2), 50000))},
        {"images with empty buffers", kImageInfer, imageRequest(repeat(field(1, field(6, field(1, ""))), 20000))},
        {"packed numbers", kImageInfer, packed},
        {"numbers unpacked", kImageInfer, unpacked},
        {"attributes", kImageInfer, [] {
             // 20000 map entries of field 4, each with a key in field 1 and a value in field 2.
             std::string out;
             for (int i = 0; i < 20000; ++i) out += field(4, field(1, "k" + std::to_string(i)) + field(2, "v"));
             return out;
         }()},
        {"a pipeline", kCreate, create.SerializeAsString()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The parser's figure is the reference; a case it refuses would test nothing, so the loop
        // stops there.
        const int64_t built = parsed(c.path, c.bytes);
        ASSERT_GE(built, 0) << "protobuf refuses the case";
        // One piece holding all the bytes is the baseline for the split walks below.
        const Walked whole = walk(c.path, c.bytes, c.bytes.size());
        EXPECT_GE(int64_t(whole.builds), built);
        // Not by much more: what the walk counts past the parser's own
        // figure is the allocator's share and the parser's work.
        EXPECT_LE(whole.builds, uint64_t(built) * 4 + 4096);
        // Pieces of 1, 3 and 7 bytes split tags, varints and lengths across feed calls; equal
        // counts show the walk keeps partial state between calls.
        for (const size_t piece : {size_t(1), size_t(3), size_t(7), size_t(16384)}) {
            SCOPED_TRACE("in pieces of " + std::to_string(piece));
            const Walked split = walk(c.path, c.bytes, piece);
            EXPECT_EQ(split.builds, whole.builds);
            EXPECT_EQ(split.objects, whole.objects);
            EXPECT_EQ(split.entries, whole.entries);
        }
    }
}

TEST(ParseCost, ImageBytesArePayloadAndFewObjects) {
    qg::InferenceReq request;
    request.mutable_infer_data()->mutable_images()->add_images()->mutable_buf()->mutable_bbuf()->set_value(
        std::string(8 << 20, 'x'));
    // 8 MiB of image bytes, fed in 16 KiB pieces.
    const Walked w = walk(kImageInfer, request.SerializeAsString(), 16384);
    // Every image byte counts as payload, not as objects, so one large image stays within the
    // object bound.
    EXPECT_EQ(w.payload, uint64_t(8) << 20);
    EXPECT_LT(w.objects, 4096u);
}

TEST(ParseCost, StopsWhereTheParserFails) {
    // Each would cost the same again after the point where protobuf gives
    // up: the walk counts none of it.
    const std::string more = repeat("\x0b\x0c", 10000);
    const struct {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"a zero tag", std::string("\x00", 1) + more},
        {"field number 0", std::string("\x02\x00", 2) + more},
        {"wire type 7", "\x0f" + more},
        {"an end of group that closes nothing", "\x0c" + more},
        {"an end of group for another", "\x0b\x14" + more},
        {"groups nested past the parser's depth", repeat("\x0b", 200) + more},
        {"a varint of eleven bytes", "\x08" + repeat("\xff", 10) + "\x01" + more},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parsed(kAgentStatus, c.bytes), -1) << "protobuf parses the case";
        // Fed byte by byte and all at once; under 300 entries means the walk stopped near the
        // fault instead of counting the 10000 groups.
        for (const size_t piece : {size_t(1), c.bytes.size()}) {
            EXPECT_LT(walk(kAgentStatus, c.bytes, piece).entries, 300u);
        }
    }
}

// A bound of 10000 against 100000 empty groups.
TEST(ParseCost, StopsOncePastItsBound) {
    const std::string groups = repeat("\x0b\x0c", 100000);
    ParseCost cost;
    cost.start(requestRule(kAgentStatus).type, 10000);
    cost.feed(reinterpret_cast<const uint8_t*>(groups.data()), groups.size());
    // The walk notices the bound within a little over 10000 objects and stops feeding, so walked()
    // stays under 1000 while the bytes run to 200000.
    EXPECT_TRUE(cost.over());
    EXPECT_GT(cost.objects(), 10000u);
    EXPECT_LT(cost.objects(), 10200u);
    EXPECT_LT(cost.walked(), 1000u);
}

TEST(ParseCost, FieldsThatRunPastTheirMessageAreCountedWhole) {
    // An image entry declaring 2 bytes that holds the start of a string
    // declared to run on: the parser reads the string past the image before
    // it fails, and the walk counts it.
    const std::string body = repeat("\x0b\x0c", 5000);
    // Field 3 holds a 2-byte field 2 (0x12 0x02) whose bytes are 0x1a, a string of field 3, and
    // the first byte of that string's length.
    const std::string bytes = field(3, "\x12\x02\x1a" + varint(body.size()) + body);
    // Pieces of 5 bytes cut through the tags and the length varint.
    EXPECT_GE(walk(kImageInfer, bytes, 5).entries, 2u);
    EXPECT_GE(walk(kImageInfer, bytes, 5).payload, body.size());
}

// For each path: its size limit, object bound, whether it is streamed, and whether it has a
// request type; 64 << 10 is 64 KiB and 4 << 20 is 4 MiB.
TEST(ParseCost, MethodsHaveTheirBounds) {
    const struct {
        const char* path;
        size_t limit;
        uint64_t objects;
        bool streamed;
        bool typed;
    } cases[] = {
        {kAgentStatus, 64 << 10, 64 << 10, false, true},
        {"/quor.grpcService.AgentService/SystemInfo", 64 << 10, 64 << 10, false, true},
        {"/quor.grpcService.AgentService/DevicesMetrics", 64 << 10, 64 << 10, false, true},
        {"/quor.grpcService.PipelineService/PipelineStatus", 64 << 10, 64 << 10, false, true},
        {"/quor.grpcService.PipelineService/Unload", 64 << 10, 64 << 10, false, true},
        {kCreate, 4 << 20, 4 << 20, false, true},
        {"/quor.grpcService.InferService/StreamInfer", 4 << 20, 4 << 20, false, true},
        {"/quor.grpcService.InferService/RestfulInfer", 4 << 20, 4 << 20, false, true},
        {"/quor.grpcService.PipelineInferService/StreamInfer", 4 << 20, 4 << 20, false, true},
        {"/quor.grpcService.MicroBenchmark/DoBenchmark", 4 << 20, 4 << 20, false, true},
        {kImageInfer, size_t(257) << 20, 16 << 20, true, true},
        {"/quor.grpcService.AgentService/Nothing", 64 << 10, 0, false, false},
        {"", 64 << 10, 0, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const RequestRule rule = requestRule(c.path);
        EXPECT_EQ(rule.limit, c.limit);
        EXPECT_EQ(rule.objects, c.objects);
        EXPECT_EQ(rule.streamed, c.streamed);
        // An unknown path or an empty one gets the 64 KiB limit, no type, no object bound and is
        // not served; served tracks having a type.
        EXPECT_EQ(rule.type != nullptr, c.typed);
        EXPECT_EQ(rule.served, c.typed);
    }
    EXPECT_EQ(requestRule(kImageInfer).type->full_name(), "quor.grpcService.InferenceReq");
    // An empty string means no fault was found in the request schema.
    EXPECT_EQ(requestSchemaFault(), "");
}

// A type that is no request of the agent's cannot be walked: it counts as
// past any bound, never as building nothing.
TEST(ParseCost, ATypeItDoesNotKnowIsPastAnyBound) {
    ParseCost cost;
    // ResStatus is not mapped to any request path; even with a bound of 2^40, two bytes must leave
    // the walk over its bound.
    cost.start(qg::ResStatus::descriptor(), uint64_t(1) << 40);
    cost.feed(reinterpret_cast<const uint8_t*>("\x08\x01"), 2);
    cost.finish();
    EXPECT_TRUE(cost.over());
}

}  // namespace
