// The documents a session sends for one result: the wire InferResult of the
// gRPC sessions and the result meta-data JSON they carry (also the body of
// every RESTful result post), and the RESTful state document.
#pragma once

#include <sstream>
#include <string>

#include "agent_types.h"
#include "quor_agent.pb.h"

namespace quor {
namespace agent {

// Fills `out`: meta_data (without "pipline_id"), the frame image (id, name,
// format, resolution, size and bytes) or else the frame id, and ts (the pts
// in decimal). Returns the number of detections.
int buildMtcnnResult(const quor::agent::InferResult& result, quor::grpcService::InferResult& out);

// Appends {"pipline_id" (only when `pipelineId` is not empty), "id" (the
// frame image's id, else the frame id), "detections" [{"label_id",
// "confidence", "box": {"x_min", "x_max", "y_min", "y_max"}}] and
// "classifications" [{"label"}] (each only when not empty)}. Numbers in the
// stream's general format; non-finite ones as null.
void buildMetaData(const std::string& pipelineId, const quor::agent::InferResult& result, std::stringstream& ss);

// Appends {"pipline_id": <id>, "state": <state>}, with "unanswered": <n>
// after them when `unanswered` (images the session was sent and posted no
// result for) is above 0, and "not_posted": <n> last when `notPosted`
// (results the pipeline made that the session did not post) is.
void buildPipelineInferState(const std::string& pipelineId, const std::string& state, std::stringstream& ss,
                             uint64_t unanswered = 0, uint64_t notPosted = 0);

}  // namespace agent
}  // namespace quor
