/*
 * Implements the inference stage's reading and finishing sides. readInputBuffer loads a group when
 * the previous one is read out, then serves one batch of one input per read, rewinding m_iFrame to
 * the group's first frame and advancing m_iReadIndex until checkReadEnd reports every batch of
 * every input read. onFinish cuts a finished batch's outputs into per-frame results with the
 * group's BatchPos table, counts down each frame's pending batches and sends frames that reach
 * zero. failFrames drops the held group and reports each frame's failure through Connector.
 * Image-fed stages go through the readImageBatch and failImageGroup path instead.
 */
#include "PInferExecuteParam.h"

#include <algorithm>
#include <set>
#include <vector>

#include "BufferNames.h"
#include "StageInput.h"
#include "sorv_log.h"

namespace sorv {

PInferExecuteParam::PInferExecuteParam(bool pipeline, int tag, int batch, int group,
                                       std::map<std::string, std::string>& config, std::weak_ptr<Task> task)
    : ExecuteParam(),
      Connector(tag, EP_TYPE_INFER),
      m_bPipeline(pipeline),
      m_iLastFrame(-1),
      m_iBatch(batch),
      m_iGroup(group),
      m_iInputCount(0),
      m_iReadIndex(0),
      m_wpTask(std::move(task)),
      m_spCallback(Callback::getCallback(config)),
      m_iReadCount(0) {
    // Only logged here; the check in readInputBuffer refuses every read of such a stage.
    if (m_iBatch < 1) SORV_LOG_ERROR("Inference stage %d: batch size %d is below 1; reads are refused\n", tag, batch);
}

PInferExecuteParam::~PInferExecuteParam() {
    shutdown();
    // The held inputs are cleared under m_mtxGroups, the lock the finish side takes on them.
    std::lock_guard<std::mutex> lock(m_mtxGroups);
    m_mapHeldFrames.clear();
}

ExecuteParam* PInferExecuteParam::getExecuteParam() { return this; }

void PInferExecuteParam::updateInputCount(int count) { m_iInputCount = count; }

int PInferExecuteParam::framesOfLastExecution() { return graphMode() ? m_iBatchFrames : m_iBatch; }

void PInferExecuteParam::endGroupRead() {
    // Frames m_iFrame through m_iLastFrame are forgotten; with m_iFrame 4 and m_iLastFrame 7,
    // frames 4 to 7 go and m_iFrame becomes 7.
    for (int f = m_iFrame; f <= m_iLastFrame; ++f) m_mapBatchInputs.erase(f);
    m_iFrame = m_iLastFrame;
}

void PInferExecuteParam::leaveGroupNames() {
    // A set gives each name once, sorted, however many frames carry it.
    std::set<std::string> names;
    for (int f = m_iFrame; f <= m_iLastFrame; ++f) {
        auto frame = m_mapBatchInputs.find(f);
        if (frame == m_mapBatchInputs.end()) continue;
        for (const auto& e : frame->second) names.insert(e.first);
    }
    leaveInputNames(*this, std::vector<std::string>(names.begin(), names.end()));
}

void PInferExecuteParam::describeInput(const std::string& key, int first) {
    for (int f = first; f <= m_iLastFrame; ++f) {
        auto frame = m_mapBatchInputs.find(f);
        if (frame == m_mapBatchInputs.end()) continue;
        auto named = frame->second.find(key);
        // Frames without the name, or whose buffer has already expired, are passed over; the first
        // live one is described.
        ExecuteBuffer::Ptr input = named != frame->second.end() ? named->second.lock() : nullptr;
        if (!input) continue;
        auto shape = std::make_shared<ExecuteBuffer>(nullptr, input->m_len);
        std::copy(input->m_arrSize, input->m_arrSize + 3, shape->m_arrSize);
        std::copy(input->m_arrStride, input->m_arrStride + 3, shape->m_arrStride);
        shape->m_format = input->m_format;
        m_mapInputs[key] = std::move(shape);
        return;
    }
}

void* PInferExecuteParam::readInputBuffer(std::string& key, int& len, void* dst) {
    // Outside graph mode `dst` comes back untouched.
    if (!graphMode()) return dst;
    // An item must be at least one byte: the layout divides by both.
    if (m_iBatch < 1 || len < m_iBatch) {
        SORV_LOG_ERROR("Inference read of %s refused: %d bytes cannot hold %d items\n", key.c_str(), len, m_iBatch);
        m_bReadRefused = true;
        return nullptr;
    }
    m_bReadRefused = false;
    ++m_iReadCount;
    if (oneByOne()) return readImageBatch(key, len, dst);
    // At least 1, so the division below never divides by zero.
    const int inputCount = std::max(1, m_iInputCount);
    int first;
    // The group is read out: a new group is loaded, and loadFrames sets `len` to -1 at end of
    // stream.
    if (m_iFrame > m_iLastFrame) {
        loadFrames(key, len);
        if (len == -1) return nullptr;
        first = m_iFrame;
    } else {
        ++m_iReadIndex;
        // A later read of the same group starts again at its first frame: with m_iLastFrame 7 and
        // m_iGroup 4 that is frame 4.
        first = m_iLastFrame - m_iGroup + 1;
        m_iFrame = first;
    }
    // No frame carries the name: the group's names are left for the routine and the group ends.
    if (checkEmpty(key, first, m_iGroup)) {
        leaveGroupNames();
        endGroupRead();
        return nullptr;
    }
    describeInput(key, m_iFrame);
    fillInputBatch(m_iReadIndex, m_iFrame, inputCount, key, len, dst, m_mapBatchInputs, m_vBatchPos);
    // The batch number is m_iReadIndex / inputCount; with two inputs, reads 0 and 1 serve batch 0
    // and read 2 serves batch 1.
    m_iBatchFrames = framesEndingIn(m_vBatchPos, m_iReadIndex / inputCount, m_iBatch);
    if (checkReadEnd(m_vBatchPos, m_iReadIndex + 1, inputCount)) {
        endGroupRead();
    } else {
        --m_iFrame;
    }
    return dst;
}

void PInferExecuteParam::writeOutputBuffer(std::string& key, void* data, int len) {
    if (!graphMode()) return;
    std::lock_guard<std::recursive_mutex> lock(m_mtxBuffers);
    // The record points at the routine's bytes and replaces any earlier output of the same key.
    m_mapOutputs[key] = makeInPlaceBuffer(data, len);
}

void PInferExecuteParam::onFinish() {
    SORV_LOG_INFO("[REC1] afn:%d abn:%d\n", m_iFinishFrame, m_iFinishIndex);
    if (!graphMode()) return;
    int first = m_iFinishFrame;
    SORV_LOG_INFO("[REC] frameNo:%d batchNo:%d\n", first, m_iFinishIndex);
    // An "eos" output sends only "eos" under the finished frame and drops the rest.
    if (m_mapOutputs.count("eos")) {
        BufferMap eos{{"eos", nullptr}};
        m_mapOutputs.clear();
        send(first, eos);
        return;
    }
    const bool images = oneByOne();
    if (images) {
        // A batch finished after an error of its own execution (its read,
        // its network) belongs to no frame yet: failFrames runs its group
        // again, frame by frame.
        FrameFailure* execution = FrameFailure::current();
        if (execution != nullptr && execution->failed()) {
            m_mapOutputs.clear();
            return;
        }
        std::lock_guard<std::mutex> lock(m_mtxGroups);
        // m_iFinishFrame is the group's key here; the map turns it into the group's first frame,
        // and an unknown key leaves it as it is.
        auto key = m_mapGroupFirsts.find(first);
        if (key != m_mapGroupFirsts.end()) first = key->second;
    }
    for (auto& e : m_mapOutputs) {
        if (!e.second) continue;
        ExecuteBuffer& b = *e.second;
        // Each output becomes one row of m_len bytes: 1000 bytes give sizes 1000, 1, 1 and strides
        // 1, 1000, 1000.
        b.m_arrSize[0] = b.m_len;
        b.m_arrSize[1] = b.m_arrSize[2] = 1;
        b.m_arrStride[0] = 1;
        b.m_arrStride[1] = b.m_arrStride[2] = b.m_len;
    }
    BatchPos table;
    {
        std::lock_guard<std::mutex> lock(m_mtxGroups);
        // The table is copied so that fillOutputBatch runs without the lock; an unknown group gets
        // an empty table.
        table = m_mapGroupBatchPos[first];
    }
    std::map<int, int> touched;
    // touched maps each frame that got a part of this batch to the count taken off its pending
    // batches.
    fillOutputBatch(first, m_iFinishIndex, m_iBatch, m_mapOutputs, m_mapFrameOutputs, table, touched);

    std::vector<int> ready;
    {
        std::lock_guard<std::mutex> lock(m_mtxGroups);
        for (auto& t : touched) {
            auto it = m_mapPendingBatches.find(t.first);
            // Frames with no pending entry are ignored; a frame whose count reaches zero is ready.
            if (it == m_mapPendingBatches.end()) continue;
            it->second -= t.second;
            if (it->second == 0) {
                ready.push_back(t.first);
                m_mapPendingBatches.erase(it);
            }
        }
        // Frames of the group that wait for no batch, up to the first that
        // still does. The group's size is that of its table, which a later
        // short group cannot change.
        const int frames = table.size() > 1 ? static_cast<int>(table.size()) - 1 : m_iGroup;
        bool groupDone = true;
        for (int f = first; f < first + frames; ++f) {
            auto it = m_mapPendingBatches.find(f);
            if (it == m_mapPendingBatches.end()) continue;
            if (it->second > 0) {
                groupDone = false;
                break;
            }
            ready.push_back(f);
            m_mapPendingBatches.erase(it);
        }
        // The group's table is forgotten only when none of its frames still waits.
        if (groupDone) {
            m_mapGroupBatchPos.erase(first);
            if (images) m_mapGroupFirsts.erase(m_iFinishFrame);
        }
        // Nothing ready: this batch's outputs are dropped and nothing is sent.
        if (ready.empty()) {
            m_mapOutputs.clear();
            return;
        }
    }

    for (int f : ready) {
        std::string reason;
        // A frame that came in failed is sent as failed, whatever results it got.
        if (failedBefore(f, reason)) {
            BufferMap failed = failedFrame(reason);
            send(f, failed);
            continue;
        }
        if (!images) {
            BufferMap out = Callback::postProcessOrCopy(m_spCallback, m_mapFrameOutputs[f], f);
            send(f, out);
            continue;
        }
        // The hook's errors on this frame are this frame's failure alone.
        FrameFailure own;
        BufferMap out;
        {
            FrameFailure::Scope scope(&own);
            out = Callback::postProcessOrCopy(m_spCallback, m_mapFrameOutputs[f], f);
        }
        // A hook failure replaces this frame's results with a failed frame.
        if (own.failed()) out = failedFrame(own.reason());
        send(f, out);
    }

    std::vector<BufferMap> released;  // input buffers die outside the lock
    // released is declared before the lock, so the lock is let go first and the buffers are
    // destroyed after it.
    std::lock_guard<std::mutex> lock(m_mtxGroups);
    for (int f : ready) {
        m_mapFrameOutputs.erase(f);
        auto held = m_mapHeldFrames.find(f);
        if (held != m_mapHeldFrames.end()) {
            released.emplace_back(std::move(held->second));
            m_mapHeldFrames.erase(held);
        }
    }
    m_mapOutputs.clear();
}

bool PInferExecuteParam::failedBefore(int frame, std::string& reason) {
    std::lock_guard<std::mutex> lock(m_mtxGroups);
    auto held = m_mapHeldFrames.find(frame);
    // True only for a held frame that frameFailure reports as failed.
    return held != m_mapHeldFrames.end() && frameFailure(held->second, reason);
}

bool PInferExecuteParam::passOnFailedFrame(int frame) {
    // Frames inside the loaded group and image-fed stages are refused; a passed frame moves
    // m_iLastFrame, so the next group starts after it.
    if (!graphMode() || frame <= m_iLastFrame || oneByOne()) return false;
    if (!Connector::passOnFailedFrame(frame)) return false;
    m_iLastFrame = frame;
    return true;
}

void PInferExecuteParam::failFrames(int frame, const std::string& reason) {
    if (oneByOne()) {
        failImageGroup(reason);
        return;
    }
    std::vector<std::pair<int, std::string>> failed;  // a frame that came in failed keeps its reason
    std::vector<BufferMap> released;  // input buffers die outside the lock
    {
        std::lock_guard<std::mutex> lock(m_mtxGroups);
        for (auto& held : m_mapHeldFrames) {
            std::string own;
            // Each held frame fails with its own reason if it came in failed, else with `reason`.
            failed.emplace_back(held.first, frameFailure(held.second, own) ? own : reason);
            released.emplace_back(std::move(held.second));
        }
        m_mapHeldFrames.clear();
        // Every group's table, pending count and per-frame result goes, not only the current
        // group's.
        m_mapGroupBatchPos.clear();
        m_mapPendingBatches.clear();
        m_mapFrameOutputs.clear();
    }
    {
        // m_mtxBuffers is taken only after m_mtxGroups is released, so the two are never nested
        // here.
        std::lock_guard<std::recursive_mutex> lock(m_mtxBuffers);
        m_mapOutputs.clear();
    }
    // Reading-side state, reset without a lock because only the reading thread uses it.
    m_mapBatchInputs.clear();
    m_vBatchPos.clear();
    m_iReadIndex = 0;
    if (failed.empty() && frame > m_iLastFrame) {
        // The frame failed before its group was loaded: it leaves the
        // connector here, so that no later group loads it again.
        BufferMap dropped;
        // If the connector gives no frame, `frame` is not failed here.
        if (popUnlessEnded(*this, m_bInputEnded, frame, dropped)) {
            m_iLastFrame = frame;
            std::string own;
            failed.emplace_back(frame, frameFailure(dropped, own) ? own : reason);
        }
    }
    // Failures are reported after every lock is released.
    for (const auto& f : failed) Connector::failFrames(f.first, f.second);
    // The task moves on past the group.
    m_iFrame = std::max(m_iLastFrame, frame);
}

}  // namespace sorv
