/*
 * Holds each frame's outputs under m_mutex until every branch end has taken the frame. It then
 * releases them, either from taken or at once in output, replacing the map with a failed frame
 * when a branch end reported a failure. deliver counts deliveries and erases the frame once all
 * outputs of it have passed.
 */
#include "BranchJoin.h"

namespace sorv {

void BranchJoin::deliver(std::map<int, Frame>::iterator it, BufferMap& map) {
    Frame& f = it->second;
    std::string own;
    if (!f.failure.empty() && !frameFailure(map, own)) map = failedFrame(f.failure);
    if (++f.delivered >= m_iOutputs) m_mapFrames.erase(it);
}

std::vector<BranchJoin::Output> BranchJoin::taken(int frame, const std::string& failure) {
    std::vector<Output> ready;
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_mapFrames.emplace(frame, Frame()).first;
    Frame& f = it->second;
    ++f.taken;
    if (f.failure.empty()) f.failure = failure;
    if (f.taken < m_iEnds) return ready;
    ready.swap(f.waiting);
    for (Output& out : ready) {
        // The frame is looked up again on each pass because deliver erases the entry after
        // m_iOutputs deliveries; with two outputs, the second delivery removes it.
        it = m_mapFrames.find(frame);
        if (it != m_mapFrames.end()) deliver(it, out.map);
    }
    return ready;
}

bool BranchJoin::output(int tag, int frame, BufferMap& map) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_mapFrames.emplace(frame, Frame()).first;
    if (it->second.taken < m_iEnds) {
        it->second.waiting.push_back(Output{tag, frame, map});
        return false;
    }
    deliver(it, map);
    return true;
}

}  // namespace sorv
