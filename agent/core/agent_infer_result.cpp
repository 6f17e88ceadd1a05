/*
 * Builds the documents sent for one inference result: the meta-data JSON, the gRPC wire result
 * that carries it, and the RESTful state document. Each JSON builder writes members through
 * JsonHelper::serialize and picks, member by member, whether a comma or a closing brace follows,
 * so the object closes correctly for any mix of empty fields. buildMtcnnResult calls buildMetaData
 * with an empty pipeline id, so its meta-data carries no "pipline_id".
 */
#include "agent_infer_result.h"

#include <glog/logging.h>

#include "agent_json.h"
#include "agent_utils.h"

namespace quor {
namespace agent {

void buildMetaData(const std::string& pipelineId, const quor::agent::InferResult& result, std::stringstream& ss) {
    JsonHelper::serialize(ss, OBJECT_START);
    if (!pipelineId.empty()) JsonHelper::serialize(ss, "pipline_id", pipelineId, COMMA);
    // The id is the image's own id when the frame carries an image, otherwise the frame id.
    const unsigned long id = result.frame_.image_ ? result.frame_.image_->id_ : result.frame_.frame_id_;
    // `more` decides the separators: for a failed result with no detections or classifications,
    // "id" takes a comma and "error" is written last, before the closing brace below.
    const bool more = !result.detections_.empty() || !result.classifications_.empty();
    JsonHelper::serialize(ss, "id", id, more || !result.failure_.empty() ? COMMA : DEFAULT);
    if (!result.failure_.empty()) JsonHelper::serialize(ss, "error", result.failure_, more ? COMMA : DEFAULT);
    if (!result.detections_.empty()) {
        JsonHelper::serialize(ss, std::string("detections"), ARRAY_START);
        for (size_t i = 0; i < result.detections_.size(); ++i) {
            const Detection& d = result.detections_[i];
            JsonHelper::serialize(ss, OBJECT_START);
            JsonHelper::serialize(ss, "label_id", d.label_id_, COMMA);
            JsonHelper::serialize(ss, "confidence", static_cast<double>(d.confidence_), COMMA);
            JsonHelper::serialize(ss, std::string("box"), OBJECT_START);
            JsonHelper::serialize(ss, "x_min", static_cast<double>(d.box_.x_min_), COMMA);
            JsonHelper::serialize(ss, "x_max", static_cast<double>(d.box_.x_max_), COMMA);
            JsonHelper::serialize(ss, "y_min", static_cast<double>(d.box_.y_min_), COMMA);
            // This OBJECT_END closes the box, and the next line closes the detection itself.
            JsonHelper::serialize(ss, "y_max", static_cast<double>(d.box_.y_max_), OBJECT_END);
            JsonHelper::serialize(ss, OBJECT_END);
            // A comma goes only between elements, never after the last one.
            if (i + 1 < result.detections_.size()) JsonHelper::serialize(ss, COMMA);
        }
        JsonHelper::serialize(ss, ARRAY_END);
        // The two arrays are separated by a comma only when a classifications array follows.
        if (!result.classifications_.empty()) JsonHelper::serialize(ss, COMMA);
    }
    if (!result.classifications_.empty()) {
        JsonHelper::serialize(ss, std::string("classifications"), ARRAY_START);
        for (size_t i = 0; i < result.classifications_.size(); ++i) {
            JsonHelper::serialize(ss, OBJECT_START);
            // Here OBJECT_END closes the one-member classification element.
            JsonHelper::serialize(ss, "label", result.classifications_[i].label_, OBJECT_END);
            if (i + 1 < result.classifications_.size()) JsonHelper::serialize(ss, COMMA);
        }
        JsonHelper::serialize(ss, ARRAY_END);
    }
    JsonHelper::serialize(ss, OBJECT_END);
}

int buildMtcnnResult(const quor::agent::InferResult& result, quor::grpcService::InferResult& out) {
    std::stringstream ss;
    buildMetaData("", result, ss);
    out.set_meta_data(ss.str());
    if (result.frame_.image_) {
        const Image& image = *result.frame_.image_;
        quor::grpcService::Image* wire = out.mutable_image();
        wire->set_id(image.id_);
        wire->set_name(toValidUtf8(image.name_));
        quor::grpcService::ImageFormat format;
        // An unmapped format leaves the wire format unset, but the resolution, size and bytes are
        // still filled in.
        if (mapImageFormat(image.format_, format)) {
            wire->set_format(format);
        } else {
            LOG_REPEATED(ERROR, "\"Invalid image format\" lines") << "Invalid image format, skip.";
        }
        wire->mutable_resolution()->set_width(image.width_);
        wire->mutable_resolution()->set_height(image.height_);
        wire->set_size(image.size_);
        // With no buffer, the byte value is cleared while the size still comes from size_.
        if (image.cbuf() != nullptr) {
            wire->mutable_buf()->mutable_bbuf()->set_value(image.cbuf(), image.size_);
        } else {
            wire->mutable_buf()->mutable_bbuf()->clear_value();
        }
    } else {
        out.set_frame_id(result.frame_.frame_id_);
    }
    out.set_ts(std::to_string(result.frame_.pts_));
    // Only detections are counted, not classifications.
    return static_cast<int>(result.detections_.size());
}

void buildPipelineInferState(const std::string& pipelineId, const std::string& state, std::stringstream& ss,
                             uint64_t unanswered, uint64_t notPosted) {
    JsonHelper::serialize(ss, OBJECT_START);
    JsonHelper::serialize(ss, "pipline_id", pipelineId, COMMA);
    // "state" closes the object when both counts are 0. For example, unanswered 2 and notPosted 0
    // puts a comma after "state" and a closing brace after "unanswered". With unanswered 0 and
    // notPosted 3, "not_posted" follows "state" directly.
    JsonHelper::serialize(ss, "state", state, unanswered > 0 || notPosted > 0 ? COMMA : OBJECT_END);
    if (unanswered > 0) {
        JsonHelper::serialize(ss, "unanswered", static_cast<unsigned long>(unanswered),
                              notPosted > 0 ? COMMA : OBJECT_END);
    }
    if (notPosted > 0) JsonHelper::serialize(ss, "not_posted", static_cast<unsigned long>(notPosted), OBJECT_END);
}

}  // namespace agent
}  // namespace quor
