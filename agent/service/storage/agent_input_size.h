// The size of the pictures a decoded input gives, as the budget
// (limits/agent_budget.h) reads it when a pipeline is created.
//
// An input is untrusted: a file is read as that one file, exactly as its
// pipeline will read it (the routine library's LocalInput.h), and only its
// header is read. Thread-safe; nothing here throws.
#pragma once

#include <cstdint>
#include <string>

namespace quor {
namespace agent {

// What inputPictureSize learnt.
enum class InputSize {
    KNOWN,    // `width` and `height` are set
    LATER,    // not a local file (a network stream, packets from a demux
              // stage): its size is known only when its pictures arrive
    REFUSED,  // a local file whose size its header does not give: `fault` says why
};

// The width and height of the pictures of the [Decode] input `url` (a
// local path or a stream url): a PNG, JPEG or BMP image from its header,
// any other file from its container's first video stream.
InputSize inputPictureSize(const std::string& url, int64_t& width, int64_t& height, std::string& fault);

}  // namespace agent
}  // namespace quor
