// Turns one output call of the executor (stage tag, frame number, buffer map)
// into an agent InferResult. Buffers are recognised by the substrings
// "detect", "classify", "pts", "frame_data" and "frame_info" of their names
// (first match wins); every read is checked against the buffer's m_len, so a
// malformed buffer is logged and skipped, never read past its end.
#pragma once

#include <memory>

#include "ExecuteBuffer.h"
#include "agent_types.h"

namespace quor {
namespace agent {

// "detect": records of six 32-bit floats (class number, confidence, x_min,
// x_max, y_min, y_max); record n starts at float m_arrStride[0] * 6 * n, and
// 24 bytes count as read per record while fewer than m_len have been.
// "classify": records of m_arrSize[0] * m_arrSize[1] * m_arrSize[2] bytes,
// record n at byte m_arrStride[0] * size * n; each becomes a label cut at
// its first NUL byte and made valid UTF-8. A record that would end past
// m_len ends the buffer; a record size or stride below 1 skips it.
// "pts": exactly 8 bytes. "frame_data": the encoded frame, copied into
// frame_.image_ (a JPG image made when absent, its id the frame number).
// "frame_info": width, height and optionally the format as 32-bit ints.
// A frame the pipeline failed on (sorv::frameFailure) gives a result with
// only its number and failure_.
std::unique_ptr<InferResult> buildInferResult(int frame, const sorv::BufferMap& buffers);

}  // namespace agent
}  // namespace quor
