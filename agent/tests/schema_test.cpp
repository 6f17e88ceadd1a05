// The generated wire schema: package, services and their methods in order
// with their kinds, the odd wire names, field numbers, packing and oneofs.
#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>

#include "quor_agent.grpc.pb.h"
#include "quor_agent.pb.h"

namespace gp = google::protobuf;
namespace qg = quor::grpcService;

namespace {

// Returns nullptr if the generated pool holds no file by that name; the first test checks this
// before the other lookups rely on it.
const gp::FileDescriptor* file() {
    return gp::DescriptorPool::generated_pool()->FindFileByName("quor_agent.proto");
}

// Walks nested messages depth-first. Map entry types count both as messages and as maps, and only
// enums nested in messages are added. For example, a top-level message with one map field and one
// nested enum adds 2 messages, 1 map and 1 enum.
void countTypes(const gp::Descriptor* d, int& messages, int& maps, int& enums) {
    ++messages;
    if (d->options().map_entry()) ++maps;
    enums += d->enum_type_count();
    for (int i = 0; i < d->nested_type_count(); ++i) countTypes(d->nested_type(i), messages, maps, enums);
}

TEST(WireSchema, FileHoldsTheDeclaredTypes) {
    const gp::FileDescriptor* f = file();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->package(), "quor.grpcService");
    EXPECT_TRUE(f->options().cc_enable_arenas());
    EXPECT_EQ(f->dependency_count(), 0);
    int messages = 0, maps = 0, nestedEnums = 0;
    for (int i = 0; i < f->message_type_count(); ++i) countTypes(f->message_type(i), messages, maps, nestedEnums);
    // The 73 include the 11 synthetic map entry messages.
    EXPECT_EQ(messages, 73);
    EXPECT_EQ(maps, 11);
    EXPECT_EQ(nestedEnums, 6);
    ASSERT_EQ(f->enum_type_count(), 5);
    const char* enums[] = {"InferState", "AgentState", "PipelineType", "ImageFormat", "PipelineState"};
    // Top-level enums must appear in declaration order, not just be present.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(f->enum_type(i)->name(), enums[i]);
    EXPECT_EQ(f->message_type(f->message_type_count() - 1)->name(), "InferResult");
}

TEST(WireSchema, ServicesAndMethodsInDeclarationOrder) {
    struct Rpc {
        const char* service;
        const char* method;
        bool clientStreaming;
        bool serverStreaming;
    };
    // One row per method, in the order the services and their methods are declared; index runs on
    // across services, so the flat table must follow that order exactly.
    const Rpc rpcs[] = {
        {"AgentService", "SystemInfo", false, false},     {"AgentService", "DevicesMetrics", false, false},
        {"AgentService", "AgentStatus", false, false},    {"PipelineService", "PipelineStatus", false, false},
        {"PipelineService", "Create", false, false},      {"PipelineService", "Unload", false, false},
        {"InferService", "StreamInfer", false, true},     {"InferService", "ImageInfer", true, true},
        {"InferService", "RestfulInfer", false, false},   {"PipelineInferService", "StreamInfer", false, true},
        {"MicroBenchmark", "DoBenchmark", false, true},
    };
    const gp::FileDescriptor* f = file();
    ASSERT_EQ(f->service_count(), 5);
    int index = 0;
    for (int s = 0; s < f->service_count(); ++s) {
        const gp::ServiceDescriptor* service = f->service(s);
        for (int m = 0; m < service->method_count(); ++m, ++index) {
            // This keeps index inside the 11 rows if the schema grows.
            ASSERT_LT(index, 11);
            const gp::MethodDescriptor* method = service->method(m);
            EXPECT_EQ(service->name(), rpcs[index].service);
            EXPECT_EQ(method->name(), rpcs[index].method);
            EXPECT_EQ(method->client_streaming(), rpcs[index].clientStreaming) << method->full_name();
            EXPECT_EQ(method->server_streaming(), rpcs[index].serverStreaming) << method->full_name();
            // Compares against the "/package.Service/Method" path that gRPC uses to route calls.
            EXPECT_EQ("/" + service->full_name() + "/" + method->name(),
                      std::string("/quor.grpcService.") + rpcs[index].service + "/" + rpcs[index].method);
        }
    }
    EXPECT_EQ(index, 11);
    qg::InferService::Service inferBase;  // constructible: registers its three handlers
    qg::MicroBenchmark::Service benchBase;
}

TEST(WireSchema, OddNamesNumbersPackingAndOneofs) {
    const gp::Descriptor* property = qg::PipelineTemplate_Property::descriptor();
    // The misspellings are the schema's field names, and lookups must use them as spelled.
    ASSERT_NE(property->FindFieldByName("maxmum"), nullptr);
    EXPECT_EQ(property->FindFieldByName("maxmum")->number(), 4);
    EXPECT_EQ(property->FindFieldByName("default")->number(), 5);
    EXPECT_EQ(qg::ModelSpec_OutputPostProc::descriptor()->FindFieldByName("convertr")->number(), 4);
    EXPECT_EQ(qg::PIPELINE_UNAVAIABLE, 2);
    EXPECT_EQ(qg::PIPELINE_STOPPED, 7);
    EXPECT_EQ(qg::ResStatus_Code_UNAVAILABLE, 7);
    // Unassigned numbers.
    EXPECT_EQ(qg::PipelineCreateReq::descriptor()->FindFieldByNumber(3), nullptr);
    EXPECT_EQ(qg::LatencyData::descriptor()->FindFieldByNumber(2), nullptr);
    EXPECT_EQ(qg::Pipeline_OutputParams::descriptor()->FindFieldByNumber(3), nullptr);
    EXPECT_EQ(qg::Pipeline_OutputParams::descriptor()->FindFieldByName("format")->number(), 4);
    for (const gp::Descriptor* d : {qg::FloatBuffer::descriptor(), qg::Int32Buffer::descriptor(),
                                    qg::Int64Buffer::descriptor()}) {
        EXPECT_TRUE(d->FindFieldByName("value")->is_packed()) << d->name();
    }

    // Pipeline is a oneof: setting name after id switches the case to kName and clears id.
    qg::InferenceReq req;
    EXPECT_EQ(req.pipeline_case(), qg::InferenceReq::PIPELINE_NOT_SET);
    EXPECT_EQ(req.infer_data().data_case(), qg::InferData::DATA_NOT_SET);
    req.set_id("agent-1");
    EXPECT_EQ(req.pipeline_case(), qg::InferenceReq::kId);
    req.mutable_name()->set_name("n");
    EXPECT_EQ(req.pipeline_case(), qg::InferenceReq::kName);
    EXPECT_TRUE(req.id().empty());

    // A field number the schema does not assign is kept as unknown and ignored.
    qg::PipelineCreateReq create;
    create.mutable_pipeline()->set_name("p");
    std::string wire = create.SerializeAsString();
    // The tag 0x1a is (3 << 3) | 2, that is field 3 with wire type 2, followed by length 3 and
    // three bytes.
    wire += std::string("\x1a\x03xyz", 5);  // field 3, length-delimited
    qg::PipelineCreateReq parsed;
    ASSERT_TRUE(parsed.ParseFromString(wire));
    EXPECT_EQ(parsed.pipeline().name(), "p");
    EXPECT_FALSE(parsed.GetReflection()->GetUnknownFields(parsed).empty());

    // Packed fields also parse unpacked.
    qg::Int32Buffer ints;
    // Each 0x08 tag is (1 << 3) | 0, field 1 as a plain varint, so the two values 5 and 7 arrive
    // unpacked, and a parser must still accept them for a packed field.
    ASSERT_TRUE(ints.ParseFromString(std::string("\x08\x05\x08\x07", 4)));
    ASSERT_EQ(ints.value_size(), 2);
    EXPECT_EQ(ints.value(1), 7);
}

}  // namespace
