// Reading a stage's input frames from its connector.
#pragma once

#include "Connector.h"

namespace sorv {

// Pops `frame` from `connector` into `out` unless the input has already
// ended; a refused pop marks it ended. The connector drops an end-of-stream
// frame when it refuses it and a stopped connector never resumes, so after
// the first refusal a later pop could only fail again or wait forever for a
// frame that will not come. `ended` belongs to the stage's reading thread.
inline bool popUnlessEnded(Connector& connector, bool& ended, int frame, BufferMap& out) {
    if (ended) return false;
    if (connector.pop(frame, out)) return true;
    ended = true;
    return false;
}

}  // namespace sorv
