// The inference stage fed by image inputs only: every image is worked on for
// itself. Groups are made of the frames that wait when a group starts (an
// image is never held back for images that may come later), of consecutive
// frames whose input is described like the group's first frame's (a frame
// that differs starts a group of its own), and a group whose execution
// fails is given back and run again frame by frame, so that the routine's
// error names the one frame at fault. Hooks fail the frame they work on.
//
// The routine addresses a group's finishes by the m_iFrame its first read
// came with (the group's key); the stage maps the key to the group's first
// frame, which frames given back or passed on as failed move away from it.
#include <algorithm>
#include <climits>
#include <cstring>
#include <set>
#include <vector>

#include "BufferNames.h"
#include "PInferExecuteParam.h"
#include "StageInput.h"
#include "Task.h"
#include "sorv_log.h"

namespace sorv {

namespace {

// Whether two frames' inputs under `name` can share a batch: both absent, or
// both present with the same length, sizes, strides and format.
bool sameInput(const BufferMap& a, const BufferMap& b, const std::string& name) {
    auto x = a.find(name);
    auto y = b.find(name);
    if (x == a.end() || y == b.end()) return x == a.end() && y == b.end();
    if (!x->second || !y->second) return !x->second && !y->second;
    const ExecuteBuffer& p = *x->second;
    const ExecuteBuffer& q = *y->second;
    return p.m_len == q.m_len && p.m_format == q.m_format && std::equal(p.m_arrSize, p.m_arrSize + 3, q.m_arrSize) &&
           std::equal(p.m_arrStride, p.m_arrStride + 3, q.m_arrStride);
}

bool cameFailed(const BufferMap& frame) {
    std::string reason;
    return frameFailure(frame, reason);
}

}  // namespace

bool PInferExecuteParam::oneByOne() {
    int known = m_iOneByOne.load();
    if (known < 0) {
        known = fedByImagesOnly() ? 1 : 0;
        m_iOneByOne.store(known);
    }
    return known == 1;
}

void PInferExecuteParam::adjustRepeatCount(int delta) {
    std::shared_ptr<Task> task = m_wpTask.lock();
    if (!task || delta == 0) return;
    const int rc = task->getRepeatCount();
    if (rc >= 0) task->setRepeatCount(rc + delta);
}

bool PInferExecuteParam::nextImageFrame(bool wait, Waiting& out) {
    if (!m_dqWaiting.empty()) {
        out = std::move(m_dqWaiting.front());
        m_dqWaiting.pop_front();
        return true;
    }
    if (m_bInputEnded) return false;
    const int frame = m_iLastFrame + 1;
    BufferMap popped;
    if (wait) {
        if (!popUnlessEnded(*this, m_bInputEnded, frame, popped)) return false;
    } else {
        switch (popNow(frame, popped)) {
            case Taken::FRAME: break;
            case Taken::NOT_YET: return false;
            case Taken::ENDED: m_bInputEnded = true; return false;
        }
    }
    m_iLastFrame = frame;
    out = Waiting();
    out.frame = frame;
    // As loadGroup does: a handle travels as an 8-byte buffer, a buffer
    // without data carries no items.
    const BufferMap names = popped;
    for (const auto& e : names) {
        if (!e.second || !e.second->m_handle) continue;
        ExecuteBuffer::Ptr handle = makeOwnedArrayBuffer(new uint8_t[sizeof(void*)](), sizeof(void*));
        std::memcpy(handle->m_buf, &e.second->m_handle, sizeof(void*));
        popped[e.first + "-handle"] = std::move(handle);
    }
    for (auto it = popped.begin(); it != popped.end();) {
        it = (!it->second || !it->second->m_buf) ? popped.erase(it) : std::next(it);
    }
    // The hook's errors on this frame fail this frame alone.
    FrameFailure own;
    {
        FrameFailure::Scope scope(&own);
        out.inputs = Callback::preProcessOrCopy(m_spCallback, popped, frame);
    }
    if (own.failed()) out.inputs = failedFrame(own.reason());
    return true;
}

void PInferExecuteParam::loadImageGroup(std::string& name, int& len) {
    m_vBatchPos.clear();
    m_mapBatchInputs.clear();
    m_iReadIndex = 0;
    const int key = m_iFrame;
    Waiting first;
    for (;;) {
        if (!nextImageFrame(true, first)) {
            len = -1;
            return;
        }
        std::string reason;
        if (!frameFailure(first.inputs, reason)) break;
        // A frame that failed before starts no group: it goes on as it is
        // and takes no execution.
        adjustRepeatCount(-1);
        BufferMap failed = failedFrame(reason);
        send(first.frame, failed);
    }
    std::map<int, BufferMap> group;
    group[first.frame] = first.inputs;
    int n = 1;
    while (!first.alone && n < m_iGroup) {
        Waiting next;
        if (!nextImageFrame(false, next)) break;
        if (next.frame != first.frame + n || next.alone ||
            (!cameFailed(next.inputs) && !sameInput(first.inputs, next.inputs, name))) {
            m_dqWaiting.push_front(std::move(next));
            break;
        }
        group[next.frame] = std::move(next.inputs);
        ++n;
    }
    std::map<int, int> counts;
    splitGroup2Batch(group, name, len, first.frame, n, m_vBatchPos, counts);
    const int batches = m_vBatchPos.empty() ? 0
                        : (m_vBatchPos.back().second != 0 ? m_vBatchPos.back().first + 1 : m_vBatchPos.back().first);
    for (auto& frame : group) {
        WeakBufferMap& refs = m_mapBatchInputs[frame.first];
        for (auto& e : frame.second) refs.emplace(e.first, e.second);
    }
    {
        std::lock_guard<std::mutex> lock(m_mtxGroups);
        m_mapGroupBatchPos[first.frame] = m_vBatchPos;
        m_mapGroupFirsts[key] = first.frame;
        for (auto& c : counts) m_mapPendingBatches.insert(c);
        for (auto& frame : group) m_mapHeldFrames.insert(frame);
    }
    m_iGroupKey = key;
    m_iGroupFirst = first.frame;
    m_iGroupFrames = n;
    m_iGroupBatches = std::max(1, batches);
    m_bGroupOpen = true;
    adjustRepeatCount(m_iGroupBatches - n);
}

void PInferExecuteParam::closeImageGroupRead() {
    m_mapBatchInputs.clear();
    m_bGroupOpen = false;
    // The next read comes with a key above this group's.
    m_iFrame = std::max(m_iLastFrame, m_iGroupKey);
}

void* PInferExecuteParam::readImageBatch(std::string& key, int& len, void* dst) {
    const int inputCount = std::max(1, m_iInputCount);
    if (!m_bGroupOpen) {
        loadImageGroup(key, len);
        if (len == -1) return nullptr;
    } else {
        ++m_iReadIndex;
    }
    const int first = m_iGroupFirst;
    if (checkEmpty(key, first, m_iGroupFrames)) {
        std::set<std::string> names;
        for (const auto& frame : m_mapBatchInputs)
            for (const auto& e : frame.second) names.insert(e.first);
        leaveInputNames(*this, std::vector<std::string>(names.begin(), names.end()));
        closeImageGroupRead();
        return nullptr;
    }
    describeInput(key, first);
    fillInputBatch(m_iReadIndex, first, inputCount, key, len, dst, m_mapBatchInputs, m_vBatchPos);
    m_iBatchFrames = framesEndingIn(m_vBatchPos, m_iReadIndex / inputCount, m_iBatch);
    if (checkReadEnd(m_vBatchPos, m_iReadIndex + 1, inputCount)) {
        closeImageGroupRead();
    } else {
        // The routine reads on in this group while m_iFrame stands one
        // before the group's key.
        m_iFrame = m_iGroupKey - 1;
    }
    return dst;
}

void PInferExecuteParam::sendFailed(std::map<int, BufferMap>& frames, const std::string& reason) {
    for (auto& f : frames) {
        std::string own;
        BufferMap failed = failedFrame(frameFailure(f.second, own) ? own : reason);
        send(f.first, failed);
    }
}

void PInferExecuteParam::failImageGroup(const std::string& reason) {
    std::map<int, BufferMap> unsent;
    {
        std::lock_guard<std::mutex> lock(m_mtxGroups);
        for (int f = m_iGroupFirst; f < m_iGroupFirst + m_iGroupFrames; ++f) {
            auto held = m_mapHeldFrames.find(f);
            if (held == m_mapHeldFrames.end()) continue;
            unsent[f] = std::move(held->second);
            m_mapHeldFrames.erase(held);
            m_mapPendingBatches.erase(f);
            m_mapFrameOutputs.erase(f);
        }
        m_mapGroupBatchPos.erase(m_iGroupFirst);
        m_mapGroupFirsts.erase(m_iGroupKey);
    }
    {
        std::lock_guard<std::recursive_mutex> lock(m_mtxBuffers);
        m_mapOutputs.clear();
    }
    const int inputCount = std::max(1, m_iInputCount);
    const int executions = unsent.empty() ? 0 : m_iReadIndex / inputCount + 1;
    const int planned = unsent.empty() ? 0 : m_iGroupBatches;
    m_vBatchPos.clear();
    closeImageGroupRead();
    m_iGroupFrames = 0;
    if (unsent.empty()) {
        if (!m_bReadRefused) return;
        // The stage refused the read before any group was loaded: the next
        // frame fails, so that a refusal on every read still moves on.
        Waiting next;
        if (!nextImageFrame(true, next)) return;
        unsent[next.frame] = std::move(next.inputs);
        adjustRepeatCount(-1);
        sendFailed(unsent, reason);
        return;
    }
    const int live = static_cast<int>(std::count_if(
        unsent.begin(), unsent.end(), [](const std::pair<const int, BufferMap>& f) { return !cameFailed(f.second); }));
    if (live <= 1) {
        adjustRepeatCount(executions - planned);
        sendFailed(unsent, reason);
        return;
    }
    // Run again frame by frame, in their order, before any later frame.
    SORV_LOG_WARNING("Inference stage %d: a group of %d frames from frame %d failed; each is run again alone\n",
                     getTag(), live, m_iGroupFirst);
    for (auto it = unsent.rbegin(); it != unsent.rend(); ++it) {
        Waiting again;
        again.frame = it->first;
        again.alone = true;
        again.inputs = std::move(it->second);
        m_dqWaiting.push_front(std::move(again));
    }
    adjustRepeatCount(executions - planned + static_cast<int>(unsent.size()));
}

}  // namespace sorv
