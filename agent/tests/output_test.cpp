// From executor output buffers to agent results, and from results to the
// wire result and the meta-data JSON document.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <sstream>

#include "agent_infer_result.h"
#include "log_capture.h"
#include "pipeline_output.h"

using namespace quor::agent;

namespace {

// An owned buffer holding `bytes`, with the given stride and sizes.
sorv::ExecuteBuffer::Ptr buffer(const std::string& bytes, int stride = 1, std::array<int, 3> size = {-1, 1, 1}) {
    auto buf = sorv::makeOwnedCopy(bytes.data(), static_cast<int>(bytes.size()));
    buf->m_arrStride[0] = stride;
    // A negative first size, the default, makes the first size the buffer's whole length, e.g. 48
    // for two detection records.
    buf->m_arrSize[0] = size[0] < 0 ? buf->m_len : size[0];
    buf->m_arrSize[1] = size[1];
    buf->m_arrSize[2] = size[2];
    return buf;
}

// Packs the floats back to back in the machine's own byte order, four bytes each.
std::string floats(std::initializer_list<float> values) {
    std::string out(values.size() * sizeof(float), '\0');
    std::memcpy(&out[0], values.begin(), out.size());
    return out;
}

TEST(OutputBuffers, DetectionRecordsAreReadWithinTheBuffer) {
    // Two records of six floats each: label, confidence, then x_min, x_max, y_min and y_max as the
    // checks below read them, so 24 bytes a record.
    const std::string two = floats({3, 0.5f, 1, 2, 3, 4, 7, 0.25f, 5, 6, 7, 8});
    struct Case {
        const char* what;
        std::string bytes;
        int stride;
        size_t count;
    };
    // Stride counts records. With 96 bytes and stride 2, reads start at records 0 and 2. On 48
    // bytes the second read would start at byte 48, the end, so one record is read. Stride 0 and
    // under 24 bytes read none, and 8 trailing bytes are ignored.
    const Case cases[] = {
        {"48 bytes, stride 1", two, 1, 2},
        {"the model's 56-byte output", two + floats({9, 9}), 1, 2},
        {"stride 2 skips every other record", two + two, 2, 2},
        {"stride 2 past the end", two, 2, 1},
        {"huge stride", two, 1 << 30, 1},
        {"stride 0", two, 0, 0},
        {"shorter than one record", floats({1, 2, 3}), 1, 0},
    };
    for (const auto& c : cases) {
        sorv_test::LogCapture log;
        // The buffer name decides its kind; "5-detect" and the bare names further down are both
        // accepted.
        auto result = buildInferResult(7, {{"5-detect", buffer(c.bytes, c.stride)}});
        ASSERT_EQ(result->detections_.size(), c.count) << c.what;
        if (c.count > 0) {
            const Detection& d = result->detections_[0];
            // The float label 3 becomes text with six decimals; type and label keep -1 and empty.
            EXPECT_EQ(d.label_id_, "3.000000");
            EXPECT_EQ(d.confidence_, 0.5f);
            EXPECT_EQ(d.box_.x_min_, 1);
            EXPECT_EQ(d.box_.x_max_, 2);
            EXPECT_EQ(d.box_.y_min_, 3);
            EXPECT_EQ(d.box_.y_max_, 4);
            EXPECT_EQ(d.type_, -1);
            EXPECT_EQ(d.label_, "");
        }
    }
}

TEST(OutputBuffers, ClassificationLabelsAreCutAtNulAndMadeValidText) {
    // Two NUL-padded label records; the first size of 32 given below makes each record 32 bytes.
    std::string labels(64, '\0');
    std::memcpy(&labels[0], "cat", 3);
    std::memcpy(&labels[32], "d\xFFg", 3);
    auto result = buildInferResult(1, {{"9-classify", buffer(labels, 1, {32, 1, 1})}});
    ASSERT_EQ(result->classifications_.size(), 2u);
    EXPECT_EQ(result->classifications_[0].label_, "cat");
    // 0xFF is not valid UTF-8, so it is replaced by the three-byte encoding of U+FFFD.
    EXPECT_EQ(result->classifications_[1].label_, "d\xEF\xBF\xBDg");
    // Records that would pass the end, and a record size of 0, read nothing.
    EXPECT_EQ(buildInferResult(1, {{"classify", buffer(labels, 3, {32, 1, 1})}})->classifications_.size(), 1u);
    // With 48-byte records the first fits in 64 bytes, and the second, starting at byte 48, would
    // pass the end.
    EXPECT_EQ(buildInferResult(1, {{"classify", buffer(labels, 1, {48, 1, 1})}})->classifications_.size(), 1u);
    sorv_test::LogCapture log;
    EXPECT_EQ(buildInferResult(1, {{"classify", buffer(labels, 1, {0, 1, 1})}})->classifications_.size(), 0u);
    // Sizes of 65536 each multiply to 2 to the 48th and read nothing; so do sizes and stride all
    // at INT32_MAX.
    EXPECT_EQ(buildInferResult(1, {{"classify", buffer(labels, 1, {65536, 65536, 65536})}})->classifications_.size(), 0u);
    EXPECT_EQ(buildInferResult(1, {{"classify", buffer(labels, INT32_MAX, {INT32_MAX, INT32_MAX, INT32_MAX})}})
                  ->classifications_.size(),
              0u);
    // A rejection is logged with the buffer's name in quotes.
    EXPECT_TRUE(log.contains("Got invalid classification buffer \"classify\""));
}

TEST(OutputBuffers, PtsFrameDataAndFrameInfo) {
    sorv_test::LogCapture log;
    const int64_t pts = -1;
    // frame_info holds three 32-bit ints: width, height, then the image format.
    const int32_t info[3] = {640, 480, PNG};
    // The first argument becomes both the frame id and the image id, 12 here.
    auto result = buildInferResult(
        12, {{"5-pts", buffer(std::string(reinterpret_cast<const char*>(&pts), 8))},
             {"5-frame_data", buffer("jpegbytes")},
             {"5-frame_info", buffer(std::string(reinterpret_cast<const char*>(info), 12))},
             {"5-other", buffer("x")},
             {"5-null", nullptr}});
    EXPECT_EQ(result->frame_.frame_id_, 12u);
    EXPECT_EQ(result->frame_.pts_, -1);
    ASSERT_NE(result->frame_.image_, nullptr);
    const Image& image = *result->frame_.image_;
    EXPECT_EQ(image.id_, 12u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(image.cbuf()), image.size_), "jpegbytes");
    EXPECT_EQ(image.width_, 640u);
    EXPECT_EQ(image.height_, 480u);
    EXPECT_EQ(image.format_, PNG);

    // A 4-byte pts is rejected, leaving pts at 0 and logging both sizes; an 8-byte frame_info sets
    // only width and height.
    auto bad = buildInferResult(3, {{"pts", buffer("1234")}, {"frame_info", buffer(std::string(8, '\1'))}});
    EXPECT_EQ(bad->frame_.pts_, 0);
    EXPECT_TRUE(log.contains("Got invalid pts for frame 3, expected size:8, got size:4"));
    ASSERT_NE(bad->frame_.image_, nullptr);
    EXPECT_EQ(bad->frame_.image_->format_, JPG);  // 8 bytes: no format
    // Every byte is 0x01, so the first four read as width 0x01010101.
    EXPECT_EQ(bad->frame_.image_->width_, 0x01010101u);
    // A frame described without its bytes still carries its own number.
    EXPECT_EQ(bad->frame_.image_->id_, 3u);
    // An empty frame_data still yields an image, with size 0 and the frame's id.
    auto empty = buildInferResult(9, {{"frame_data", buffer("")}, {"frame_info", buffer(std::string(8, '\1'))}});
    ASSERT_NE(empty->frame_.image_, nullptr);
    EXPECT_EQ(empty->frame_.image_->id_, 9u);
    EXPECT_EQ(empty->frame_.image_->size_, 0u);

    // Frame id -1 turns into the largest uint64; a buffer with no known name adds nothing, so
    // there is no image.
    auto none = buildInferResult(-1, {{"unrelated", buffer("abc")}});
    EXPECT_EQ(none->frame_.frame_id_, static_cast<uint64_t>(-1));
    EXPECT_EQ(none->frame_.image_, nullptr);
    EXPECT_TRUE(none->detections_.empty());
}

InferResult sampleResult() {
    InferResult r;
    r.frame_.frame_id_ = 5;
    r.frame_.pts_ = -1;
    Detection a;
    a.label_id_ = "1.000000";
    a.confidence_ = 0.5f;
    // 1.5e-05 and 1234567 show the six-significant-digit output, with 1234567 written as
    // 1.23457e+06.
    a.box_ = Box{0.1f, 0.2f, 1.5e-05f, 1234567.0f};
    Detection b;
    b.label_id_ = "2.000000";
    // The NaN confidence is written as null; b's box stays all zeros.
    b.confidence_ = std::nanf("");
    r.detections_ = {a, b};
    Classification c;
    c.label_ = "a \"quoted\" label";
    r.classifications_ = {c};
    return r;
}

TEST(MetaData, DocumentTextIsExact) {
    std::stringstream ss;
    // An empty pipeline id leaves out the pipeline id key, so the document starts with "id".
    buildMetaData("", sampleResult(), ss);
    EXPECT_EQ(ss.str(),
              "{\"id\": 5,\"detections\": [{\"label_id\": \"1.000000\",\"confidence\": 0.5,\"box\": "
              "{\"x_min\": 0.1,\"x_max\": 0.2,\"y_min\": 1.5e-05,\"y_max\": 1.23457e+06}},"
              "{\"label_id\": \"2.000000\",\"confidence\": null,\"box\": {\"x_min\": 0,\"x_max\": 0,\"y_min\": 0,"
              "\"y_max\": 0}}],\"classifications\": [{\"label\": \"a \\\"quoted\\\" label\"}]}");
    std::stringstream withId;
    InferResult bare;
    bare.frame_.frame_id_ = 9;
    // A non-empty id comes first under the key "pipline_id", spelled as shown; with no detections
    // or classifications those keys are left out.
    buildMetaData("1700", bare, withId);
    EXPECT_EQ(withId.str(), "{\"pipline_id\": \"1700\",\"id\": 9}");
    std::stringstream state;
    buildPipelineInferState("1700", "stopped", state);
    EXPECT_EQ(state.str(), "{\"pipline_id\": \"1700\",\"state\": \"stopped\"}");
    std::stringstream untold;
    // The trailing count adds an "unanswered" key after the state; the call above without it
    // writes none.
    buildPipelineInferState("1700", "stream_eos", untold, 3);
    EXPECT_EQ(untold.str(), "{\"pipline_id\": \"1700\",\"state\": \"stream_eos\",\"unanswered\": 3}");
}

TEST(MetaData, WireResultCarriesTheFrameOrItsNumber) {
    quor::grpcService::InferResult wire;
    // Returns 2 for the sample, which has two detections, and 0 below for a result with none. With
    // no image, the wire result carries the frame id, and ts is pts as decimal text.
    EXPECT_EQ(buildMtcnnResult(sampleResult(), wire), 2);
    EXPECT_EQ(wire.data_case(), quor::grpcService::InferResult::kFrameId);
    EXPECT_EQ(wire.frame_id(), 5u);
    EXPECT_EQ(wire.ts(), "-1");
    EXPECT_EQ(wire.meta_data().find("{\"id\": 5,"), 0u);

    InferResult framed;
    framed.frame_.frame_id_ = 3;
    framed.frame_.image_ = std::make_shared<Image>();
    framed.frame_.image_->id_ = 3;
    // 42 is no known format. The builder logs and leaves the format unset, but the image bytes,
    // size and width still go out.
    framed.frame_.image_->format_ = static_cast<ImageFormat>(42);
    std::memcpy(framed.frame_.image_->resize(4), "abcd", 4);
    framed.frame_.image_->width_ = 2;
    quor::grpcService::InferResult image;
    sorv_test::LogCapture log;
    EXPECT_EQ(buildMtcnnResult(framed, image), 0);
    EXPECT_TRUE(log.contains("Invalid image format, skip."));
    ASSERT_EQ(image.data_case(), quor::grpcService::InferResult::kImage);
    EXPECT_EQ(image.image().buf().bbuf().value(), "abcd");
    EXPECT_EQ(image.image().size(), 4u);
    EXPECT_EQ(image.image().resolution().width(), 2u);
    EXPECT_EQ(image.image().format(), quor::grpcService::RGB);  // unset
    EXPECT_EQ(image.ts(), "0");
}

}  // namespace
