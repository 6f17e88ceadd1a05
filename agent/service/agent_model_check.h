// Whether a model file from a request is safe for the agent to load.
//
// OpenCV's ONNX reader trusts the sizes a file declares: a small hostile
// file can crash the process that reads it or make it read past a buffer.
// So before a pipeline is made, every model it would load is loaded once,
// and run once, by the program quor-model-check beside the agent's
// executable, in a child process with limits of its own (4 GiB of address
// space, 60 s of CPU time, no core file) and a wall-clock time-out of
// kModelCheckTimeoutS; the child first checks that every tensor holds the
// data its dimensions declare. A model whose check fails is refused; a
// crash stays in the child.
//
// A file that passed is remembered by its device, inode, size and
// modification time, so the same stored file is not checked again. At most
// kModelChecksAtOnce checks run at a time; further callers wait for a
// slot. Thread-safe; nothing throws.
#pragma once

#include <string>

namespace quor {
namespace agent {

constexpr int kModelCheckTimeoutS = 60;
constexpr int kModelChecksAtOnce = 2;

// Why the model file at `path` may not be loaded (the check's own words,
// or how the child ended: its exit status or signal), or empty when it may.
std::string modelFault(const std::string& path);

}  // namespace agent
}  // namespace quor
