// The answer of an image in a graph fed by image inputs only stands for all
// of the image's work: also for the branches that end in a stage with no
// stage behind it and no output callback (an encoder writing a file). Such a
// stage is a branch end. An output for a frame goes on once every branch end
// has taken the frame, and goes on as failed (with the first reason) when a
// branch end got the frame failed, so the image is answered with why.
//
// Thread-safe; outputs and branch ends report from any stage thread.
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "ExecuteBuffer.h"

namespace sorv {

class BranchJoin {
public:
    // An output that waited for the branch ends, ready to go on.
    struct Output {
        int tag;
        int frame;
        BufferMap map;
    };

    // `ends` branch ends (at least 1), `outputs` output stages.
    BranchJoin(size_t ends, size_t outputs) : m_iEnds(ends), m_iOutputs(outputs) {}

    // A branch end took `frame`; `failure` is its reason when the frame came
    // failed, else empty. Returns the outputs that waited only for it.
    std::vector<Output> taken(int frame, const std::string& failure);
    // An output stage put out `map` for `frame`: true when it goes on now
    // (`map` replaced by the failed frame when a branch end got it failed);
    // false when it waits for the branch ends (kept here, given back by
    // taken).
    bool output(int tag, int frame, BufferMap& map);

private:
    struct Frame {
        size_t taken = 0;
        size_t delivered = 0;
        std::string failure;
        std::vector<Output> waiting;
    };
    // With m_mutex held: the failure applied to `map` and the frame's entry
    // dropped once every output of it has gone on.
    void deliver(std::map<int, Frame>::iterator it, BufferMap& map);

    const size_t m_iEnds;
    const size_t m_iOutputs;
    std::mutex m_mutex;
    std::map<int, Frame> m_mapFrames;
};

}  // namespace sorv
