// Defaults and the few behaviours of the agent's shared records.
#include <gtest/gtest.h>

#include "agent_types.h"

using namespace quor::agent;

// Pins the default field values and the numeric values of enumerators; changing either fails here.
TEST(AgentTypes, DefaultsOfConfigurationAndStatus) {
    PipelineWorkStatus status;
    EXPECT_EQ(status.pipeline_state_, PIPELINE_STATE_END);
    EXPECT_EQ(status.fps_stats_.uptime_ms_, 10000u);
    EXPECT_EQ(status.fps_stats_.fps_in_, 0.0f);
    EXPECT_EQ(status.fps_stats_.fps_out_, 0.0f);
    EXPECT_EQ(status.pipeline_work_queue_.queue_wait_infer_size_, 0);
    EXPECT_EQ(status.pipeline_work_queue_.queue_infer_size_, 1);
    PipelineConfig config;
    EXPECT_EQ(config.pipeline_type_, PIPELINE_TEMPLATE_END);
    EXPECT_EQ(config.infer_per_frames_, 1);
    EXPECT_EQ(config.batch_size_, 1);
    auto bench = make_unique_quor<PipelineBenchmarkData>();
    EXPECT_EQ(bench->ts_, 0);
    EXPECT_EQ(bench->frame_id_, -1);
    auto data = make_unique_quor<InferData>();
    EXPECT_EQ(data->infer_type_, STREAM);
    EXPECT_EQ(data->image_.batch_size_, 1u);
    // Enumerators that share a name with the wire agree with it.
    EXPECT_EQ(UNAVAIABLE, 2);
    EXPECT_EQ(BMP, 6);
    EXPECT_EQ(IMAGE_FORMAT_END, 7);
    EXPECT_EQ(INFER_HEARBTEAT, 7);
    EXPECT_EQ(static_cast<int>(PipelieOutputType::IMAGE), 1);
}

TEST(AgentTypes, OwningAndBorrowingImages) {
    Image owning;
    uint8_t* first = owning.resize(100);
    ASSERT_NE(first, nullptr);
    // Shrinking keeps the old buffer: size_ becomes 10 while bufSize() stays 100.
    EXPECT_EQ(owning.resize(10), first);  // never shrinks
    EXPECT_EQ(owning.size_, 10u);
    EXPECT_EQ(owning.bufSize(), 100u);
    EXPECT_EQ(owning.buf(), owning.cbuf());

    const char bytes[] = "abc";
    Image borrowing(bytes, 3);
    // A borrowing image refuses to resize and offers no writable buffer; its bytes are reachable
    // only through cbuf().
    EXPECT_EQ(borrowing.resize(50), nullptr);
    EXPECT_EQ(borrowing.size_, 3u);
    EXPECT_EQ(borrowing.buf(), nullptr);
    EXPECT_EQ(borrowing.cbuf(), reinterpret_cast<const uint8_t*>(bytes));

    // An InferImageData with no image reports neutral values instead of failing.
    InferImageData none(1, nullptr);
    EXPECT_EQ(none.format(), IMAGE_FORMAT_END);
    EXPECT_EQ(none.width(), 0);
    EXPECT_EQ(none.size(), 0);
    EXPECT_EQ(none.cbuf(), nullptr);
}

TEST(AgentTypes, EventsHandTheirPayloadOutOnce) {
    InferRequestEvent request("test", make_unique_quor<InferData>());
    // The first data() call hands the payload out; the second finds it gone and returns null.
    EXPECT_NE(request.data(), nullptr);
    EXPECT_EQ(request.data(), nullptr);
    EXPECT_EQ(request.type(), INFER_REQUEST);
    InferResultEvent result("src", make_unique_quor<InferResult>());
    EXPECT_NE(result.data(), nullptr);
    EXPECT_EQ(result.data(), nullptr);
    EXPECT_EQ(result.type(), INFER_RESULT);
    EXPECT_EQ(result.source(), "src");
    // An Exception keeps the type and message it was built with.
    Exception e(PIPELINE_MGR_RESOURCE, "text");
    EXPECT_EQ(e.type(), PIPELINE_MGR_RESOURCE);
    EXPECT_EQ(e.Message(), "text");
}
