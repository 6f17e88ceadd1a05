// Pipelines for the agent's tests and benchmarks: configuration files made
// from the generated fixtures (the clip and the detection model) in a fresh
// folder, with a hook module that feeds the stages and shapes the output
// into what the agent reads, and the PipelineConfig that names them.
#pragma once

#include <string>

#include "agent_types.h"

namespace quor_test {

struct StreamOptions {
    int loops = 1;              // times the clip is decoded (48 frames each)
    std::string outputHook = "detections";  // hook of the generic stage (see the module)
    int frameBytes = 0;         // "frame_data" bytes a frame for the "with_frame" hooks
    std::string url;            // the decoded file; empty: the generated clip
};

// Path of the hook module, written into a new folder at every call, with
// `tail` (Python) after it. The folders are removed when the program ends.
std::string writeTestHooks(const std::string& tail = "");

// The sample stream pipeline (decode tag 2, scale 3, infer 4, generic 5) as a
// configuration file in a new folder; returns its path.
std::string writeStreamConfig(const StreamOptions& options = StreamOptions());

// The image pipeline (image input tag 1, scale 3, infer 4, generic 5),
// whose hook module ends with `hooksTail`.
std::string writeImageConfig(const std::string& hooksTail = "");

// {"Type": "Cmd", "Cmd": "-f <path>"} as the graph of a pipeline of `type`.
quor::agent::PipelineConfig pipelineConfig(const std::string& name, quor::agent::PipelineType type,
                                           const std::string& configPath);

// Frames of the generated clip.
constexpr int kClipFrames = 48;

}  // namespace quor_test
