/*
 * Turns the executor's named output buffers for one frame into an InferResult. A frame failure
 * reported by sorv::frameFailure ends the work with only the frame id and the failure text.
 * Otherwise each buffer is routed by a substring of its name to a reader for detections,
 * classifications, pts, frame bytes or frame info, and buffers with other names are ignored.
 * Fixed-size records are walked by forEachRecord, which steps by the buffer's first stride.
 */
#include "pipeline_output.h"

#include <glog/logging.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "RepeatedLog.h"
#include "agent_utils.h"

namespace quor {
namespace agent {

namespace {

// One detection holds six floats: label id, confidence, x_min, x_max, y_min, y_max.
constexpr int64_t kDetectionBytes = 6 * sizeof(float);

// Calls `read` with the start of each record of `recordBytes` bytes: record n
// starts at byte stride * recordBytes * n, and records are read while fewer
// than m_len bytes count as read (recordBytes per record). A record that
// would end past m_len ends the buffer; a record size or stride below 1
// skips it. `kind` names the records in the log.
template <typename Read>
void forEachRecord(const std::string& name, const char* kind, const sorv::ExecuteBuffer& buf, int64_t recordBytes,
                   Read read) {
    const int64_t stride = buf.m_arrStride[0];
    if (recordBytes < 1 || stride < 1) {
        LOG_REPEATED(ERROR, "lines of invalid output buffers")
            << "Got invalid " << kind << " buffer " << quoted(name) << ": record size " << recordBytes << ", stride "
            << stride << ", expected both at least 1";
        return;
    }
    const auto* bytes = static_cast<const char*>(buf.m_buf);
    // For example, with 24-byte records, stride 2 and m_len 96, records are read at offsets 0 and
    // 48. At n=2 the offset is 96, so the walk ends without a log.
    for (int64_t n = 0; n * recordBytes < buf.m_len; ++n) {
        const int64_t offset = stride * (recordBytes * n);  // n * recordBytes < m_len: no overflow
        if (offset + recordBytes > buf.m_len) {
            // A record that starts inside the buffer but runs past its end is logged. An offset at
            // or past the end is the normal end when the stride is above 1.
            if (offset < buf.m_len) {
                LOG_REPEATED(ERROR, "lines of short output records")
                    << "Got a short " << kind << " record in " << quoted(name) << " at byte " << offset << " of "
                    << buf.m_len;
            }
            return;
        }
        read(bytes + offset);
    }
}

void readDetections(const std::string& name, const sorv::ExecuteBuffer& buf, InferResult& result) {
    forEachRecord(name, "detection", buf, kDetectionBytes, [&](const char* record) {
        float v[6];
        // Copying into a local array avoids reading floats from an address that may be misaligned.
        std::memcpy(v, record, sizeof(v));
        Detection d;
        // The label id is the float's decimal text, so 3.0f becomes "3.000000".
        d.label_id_ = std::to_string(v[0]);
        d.confidence_ = v[1];
        d.box_.x_min_ = v[2];
        d.box_.x_max_ = v[3];
        d.box_.y_min_ = v[4];
        d.box_.y_max_ = v[5];
        VLOG(2) << "detection label_id: " << d.label_id_ << " confidence: " << d.confidence_ << " box: ("
                << d.box_.x_min_ << ", " << d.box_.x_max_ << ", " << d.box_.y_min_ << ", " << d.box_.y_max_ << ")";
        result.detections_.push_back(std::move(d));
    });
}

void readClassifications(const std::string& name, const sorv::ExecuteBuffer& buf, InferResult& result) {
    // Sizes are capped on the way so the product stays in 64 bits; a record
    // larger than any buffer is as good as one of 2^31 bytes.
    int64_t size = 1;
    for (int dim : buf.m_arrSize) {
        // The record size is the product of all dims, so {2, 16} gives 32 bytes. Any dim below 1
        // makes it 0, and forEachRecord then refuses the buffer.
        size = dim < 1 ? 0 : std::min<int64_t>(size, int64_t(INT32_MAX) + 1) * dim;
    }
    forEachRecord(name, "classification", buf, size, [&](const char* record) {
        // The label ends at the first NUL or, if there is none, at the record's end.
        const void* nul = std::memchr(record, '\0', static_cast<size_t>(size));
        const size_t len = nul ? static_cast<size_t>(static_cast<const char*>(nul) - record) : static_cast<size_t>(size);
        Classification c;
        c.label_ = toValidUtf8(std::string(record, len));
        VLOG(2) << "classification label: " << quoted(c.label_);
        result.classifications_.push_back(std::move(c));
    });
}

// The frame's image, made (as a JPEG of the frame's number, without bytes)
// by the first buffer that describes it.
Image& frameImage(InferResult& result) {
    if (!result.frame_.image_) {
        result.frame_.image_ = std::make_shared<Image>();
        result.frame_.image_->format_ = JPG;
        result.frame_.image_->id_ = result.frame_.frame_id_;
    }
    return *result.frame_.image_;
}

}  // namespace

std::unique_ptr<InferResult> buildInferResult(int frame, const sorv::BufferMap& buffers) {
    auto result = make_unique_quor<InferResult>();
    // Going through int64_t makes a negative frame wrap, so -1 becomes 2^64-1.
    result->frame_.frame_id_ = static_cast<uint64_t>(static_cast<int64_t>(frame));
    if (sorv::frameFailure(buffers, result->failure_)) {
        result->failure_ = toValidUtf8(clientText(result->failure_));
        return result;
    }
    for (const auto& entry : buffers) {
        const std::string& name = entry.first;
        VLOG(2) << "PipelineSORVImpl::PipelineOutputCallback:" << quoted(name);
        if (!entry.second) continue;
        const sorv::ExecuteBuffer& buf = *entry.second;
        // A null pointer with length 0 passes on; the readers then see m_len 0 and read nothing.
        if (buf.m_buf == nullptr && buf.m_len > 0) {
            LOG_REPEATED(ERROR, "lines of output buffers without data")
                << "Got buffer " << quoted(name) << " of " << buf.m_len << " bytes without data";
            continue;
        }
        // The checks run in order, so a name containing both "detect" and "classify" is read only
        // as detections.
        if (name.find("detect") != std::string::npos) {
            readDetections(name, buf, *result);
        } else if (name.find("classify") != std::string::npos) {
            readClassifications(name, buf, *result);
        } else if (name.find("pts") != std::string::npos) {
            // pts must be exactly 8 bytes and is copied raw into pts_.
            if (buf.m_len == 8) {
                std::memcpy(&result->frame_.pts_, buf.m_buf, 8);
            } else {
                LOG_REPEATED(ERROR, "lines of invalid pts buffers")
                    << "Got invalid pts for frame " << frame << ", expected size:" << 8 << ", got size:" << buf.m_len;
            }
        } else if (name.find("frame_data") != std::string::npos) {
            if (buf.m_len > 0) {
                Image& image = frameImage(*result);
                std::memcpy(image.resize(static_cast<uint64_t>(buf.m_len)), buf.m_buf, static_cast<size_t>(buf.m_len));
            } else {
                LOG_REPEATED(ERROR, "lines of frame data without bytes") << "Got invalid size for frame data";
            }
        } else if (name.find("frame_info") != std::string::npos) {
            if (buf.m_len >= 8) {
                int32_t info[3] = {0, 0, 0};
                // Twelve bytes give width, height and format. With 8 to 11 bytes only width and
                // height are copied, and the format keeps its earlier value, which is JPG for a
                // new image.
                std::memcpy(info, buf.m_buf, buf.m_len >= 12 ? 12 : 8);
                Image& image = frameImage(*result);
                image.width_ = static_cast<uint32_t>(info[0]);
                image.height_ = static_cast<uint32_t>(info[1]);
                if (buf.m_len >= 12) image.format_ = static_cast<ImageFormat>(info[2]);
            } else {
                LOG_REPEATED(ERROR, "lines of invalid frame info buffers")
                    << "Got invalid frame info " << frame << ", expected size: >=" << 8 << ", got size:" << buf.m_len;
            }
        }
    }
    return result;
}

}  // namespace agent
}  // namespace quor
