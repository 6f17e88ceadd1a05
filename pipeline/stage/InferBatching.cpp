// The batching steps of the inference stage: a group of frames is laid out
// item by item over batches of m_iBatch slots; each read copies one batch
// into the routine's input, each finish splits one batch's results back.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "PInferExecuteParam.h"
#include "StageInput.h"
#include "Task.h"
#include "sorv_log.h"

namespace sorv {

namespace {

// A buffer that owns `len` zeroed bytes, laid out as one row.
ExecuteBuffer::Ptr makeOwnedBuffer(int len) {
    // Negative lengths are treated as zero.
    len = std::max(len, 0);
    // At least one byte is allocated, so m_buf is never null even for len 0; the trailing ()
    // zero-fills the bytes.
    ExecuteBuffer::Ptr buf = makeOwnedArrayBuffer(new uint8_t[static_cast<size_t>(len > 0 ? len : 1)](), len);
    buf->m_arrStride[1] = buf->m_arrStride[2] = len;
    return buf;
}

// The number of batches a layout fills. The last end position counts a partly filled batch: (2,3)
// gives 3 batches, (2,0) gives 2.
int batchCount(const PInferExecuteParam::BatchPos& positions) {
    if (positions.empty()) return 0;
    const auto& last = positions.back();
    return last.second != 0 ? last.first + 1 : last.first;
}

}  // namespace

// Clears the previous group's layout and read position, then loads up to m_iGroup frames that
// follow m_iLastFrame.
void PInferExecuteParam::loadFrames(std::string& name, int& len) {
    m_vBatchPos.clear();
    m_mapBatchInputs.clear();
    m_iReadIndex = 0;

    const int first = m_iLastFrame + 1;
    std::map<int, BufferMap> group;
    const int last = loadGroup(group, first, m_iGroup);
    m_iLastFrame = last;
    const int n = last - first + 1;
    // No frame could be loaded because the input has ended. len -1 tells the caller there is
    // nothing to read.
    if (n <= 0) {
        len = -1;
        return;
    }
    if (m_spCallback) {
        for (int f = m_iFrame; f <= m_iLastFrame; ++f) group[f] = Callback::preProcessOrCopy(m_spCallback, group[f], f);
    }
    std::map<int, int> counts;
    splitGroup2Batch(group, name, len, first, n, m_vBatchPos, counts);
    const int nb = batchCount(m_vBatchPos);

    // Only weak references go into m_mapBatchInputs. The buffers are kept alive by m_mapHeldFrames
    // below, so the fill steps find them until the group is released.
    for (auto& frame : group) {
        WeakBufferMap& refs = m_mapBatchInputs[frame.first];
        for (auto& e : frame.second) refs.emplace(e.first, e.second);
    }

    // Group state that other steps read is published under m_mtxGroups. insert does not overwrite
    // pending counts or held frames already stored under the same frame.
    std::lock_guard<std::mutex> lock(m_mtxGroups);
    BatchPos& stored = m_mapGroupBatchPos[m_iFrame];
    stored.insert(stored.end(), m_vBatchPos.begin(), m_vBatchPos.end());
    for (auto& c : counts) m_mapPendingBatches.insert(c);
    for (auto& frame : group) m_mapHeldFrames.insert(frame);

    std::shared_ptr<Task> task = m_wpTask.lock();
    if (!task) return;
    // A group without a whole item still takes one batch, so k is at least 1, matching
    // checkReadEnd.
    const int k = nb > 0 ? nb : 1;
    const int rc = task->getRepeatCount();
    if (rc < 0) return;
    // Replaces the group's n frames with its k batches in the task's repeat count. For example, rc
    // 100, n 8 and k 2 gives 94. A negative count is left unchanged.
    const int changed = rc + k - n;
    SORV_LOG_INFO("change repeat count from %d to %d for tag %d on frame %d\n", rc, changed, getTag(), first);
    task->setRepeatCount(changed);
    // A group shorter than m_iGroup becomes the new group size, and the repeat count is set again
    // to k + m_iReadCount - 1.
    if (m_iGroup != n) {
        m_iGroup = n;
        const int shortened = k + m_iReadCount - 1;
        SORV_LOG_INFO("change repeat count from %d to %d for tag %d on frame %d\n", changed, shortened, getTag(),
                      first);
        task->setRepeatCount(shortened);
    }
}

int PInferExecuteParam::loadGroup(std::map<int, BufferMap>& group, int first, int count) {
    // Returning first - 1 makes the caller's frame count zero.
    if (count <= 0) return first - 1;
    int f = first;
    for (; f < first + count; ++f) {
        BufferMap popped;
        // Stops at the first frame popUnlessEnded does not hand out. The return value is the last
        // frame that was loaded.
        if (!popUnlessEnded(*this, m_bInputEnded, f, popped)) break;
        // Iterates over a copy, so the "-handle" entries added below are not visited themselves.
        const BufferMap names = popped;
        for (auto& e : names) {
            if (!e.second || !e.second->m_handle) continue;
            // Each buffer with a handle gets a companion "<name>-handle" buffer. It holds the
            // handle's pointer value in 8 zeroed bytes.
            ExecuteBuffer::Ptr handle = makeOwnedBuffer(8);
            std::memcpy(handle->m_buf, &e.second->m_handle, sizeof(void*));
            popped[e.first + "-handle"] = std::move(handle);
        }
        // A buffer without data carries no items. The frame still counts as
        // loaded: it has left the connector, so waiting for it again would
        // never end.
        bool dropped = false;
        for (auto it = popped.begin(); it != popped.end();) {
            if (!it->second || !it->second->m_buf) {
                it = popped.erase(it);
                dropped = true;
            } else {
                ++it;
            }
        }
        if (dropped) SORV_LOG_WARNING("Frame %d of stage %d holds a buffer without data\n", f, getTag());
        // insert keeps a name that group[f] already holds.
        BufferMap& target = group[f];
        for (auto& e : popped) target.insert(e);
    }
    return f - 1;
}

void PInferExecuteParam::splitGroup2Batch(std::map<int, BufferMap>& group, std::string& name, int len, int first,
                                          int count, BatchPos& positions, std::map<int, int>& counts) {
    // Positions start at (0,0), and each frame appends the (batch, slot) where its items end.
    // Frame i spans positions[i] to positions[i+1].
    positions.assign(1, {0, 0});
    // unit is the number of bytes per item slot. For example, len 400 with m_iBatch 4 gives unit
    // 100 and batchBytes 400.
    const int64_t unit = m_iBatch > 0 ? len / m_iBatch : 0;
    // With no usable slot size, every frame ends at (0,0) and is counted as touching no batch.
    if (unit <= 0) {
        SORV_LOG_ERROR("Batch layout of %s refused: %d bytes for %d items\n", name.c_str(), len, m_iBatch);
        for (int i = 0; i < count; ++i) {
            positions.emplace_back(0, 0);
            counts[first + i] = 0;
        }
        return;
    }
    const int64_t batchBytes = m_iBatch * unit;
    int64_t batch = 0, slot = 0;
    for (int f = first; f < first + count; ++f) {
        BufferMap& frame = group[f];
        auto it = frame.find(name);
        const int64_t size = (it != frame.end() && it->second) ? std::max(it->second->m_len, 0) : 0;
        // The cursor advances by the frame's bytes. With unit 100, frames of 300 and 300 bytes end
        // at (0,3) and then (1,2), since 300 + 300 = 600 crosses one batch. Bytes short of a whole
        // unit do not advance the slot.
        const int64_t total = slot * unit + size;
        batch += total / batchBytes;
        slot = (total % batchBytes) / unit;
        positions.emplace_back(static_cast<int>(batch), static_cast<int>(slot));
    }
    // counts gives how many batches each frame's items touch. In the example, (0,0)→(0,3) touches
    // 1 batch and (0,3)→(1,2) touches 2.
    for (size_t i = 0; i + 1 < positions.size(); ++i) {
        const auto& p0 = positions[i];
        const auto& p1 = positions[i + 1];
        int batches;
        if (p0.first == p1.first) {
            batches = p0.second != p1.second ? 1 : 0;
        } else {
            batches = p1.first - p0.first + (p1.second != 0 ? 1 : 0);
        }
        counts[first + static_cast<int>(i)] = batches;
    }
}

bool PInferExecuteParam::checkEmpty(std::string& name, int first, int count) {
    if (count <= 0) return true;
    for (int f = first; f < first + count; ++f) {
        // operator[] leaves an empty entry for a frame not yet present.
        if (m_mapBatchInputs[f].count(name)) return false;
    }
    return true;
}

void PInferExecuteParam::fillInputBatch(int readIndex, int first, int inputCount, std::string& name, int& len,
                                        void* dst, std::map<int, WeakBufferMap>& inputs, BatchPos& positions) {
    // An inputCount of 0 means the number of inputs held by the first frame.
    if (inputCount <= 0) inputCount = static_cast<int>(inputs[first].size());
    if (inputCount <= 0 || m_iBatch <= 0) return;
    const int64_t unit = len / m_iBatch;
    if (unit <= 0) return;
    const int64_t B = m_iBatch;
    // Each batch is read once per input, so reads 0 to inputCount-1 fill batch 0.
    const int bi = readIndex / inputCount;
    int64_t written = 0;
    for (size_t i = 0; i + 1 < positions.size(); ++i) {
        const int f = first + static_cast<int>(i);
        const int64_t a0 = positions[i].first, b0 = positions[i].second;
        const int64_t a1 = positions[i + 1].first, b1 = positions[i + 1].second;
        // S is the frame's whole item span in bytes. In the example, frame (0,3)→(1,2) gives S =
        // (4 - 1) × 100 = 300.
        const int64_t S = ((a1 - a0) * B + (b1 - b0)) * unit;
        ExecuteBuffer::Ptr buf = inputs[f][name].lock();
        if (!buf) continue;
        int64_t n = 0, dstOff = 0, srcOff = 0;
        // Four cases: the frame lies inside batch bi; it starts in bi and runs on; it ends in bi
        // after starting earlier; or it covers bi whole. The example frame copies 100 bytes to
        // offset 300 for batch 0, then 200 bytes from source offset 100 for batch 1.
        if (bi == a0 && bi == a1) {
            n = (b1 - b0) * unit;
            dstOff = b0 * unit;
        } else if (bi == a0 && bi < a1) {
            n = (B - b0) * unit;
            dstOff = b0 * unit;
        } else if (bi == a1 && a0 < bi) {
            n = b1 * unit;
            srcOff = S - n;
        } else if (a0 < bi && bi < a1) {
            n = B * unit;
            srcOff = ((bi - a0) * B - b0) * unit;
        }
        if (n > 0) {
            // A copy that would leave either buffer is logged and skipped.
            if (!dst || !buf->m_buf || dstOff < 0 || dstOff + n > len || srcOff < 0 || srcOff + n > buf->m_len) {
                SORV_LOG_ERROR("Fill input batch error: start %d %d end %d %d size %d write %d request %d\n",
                               static_cast<int>(a0), static_cast<int>(b0), static_cast<int>(a1), static_cast<int>(b1),
                               static_cast<int>(unit), static_cast<int>(n), len);
            } else {
                std::memcpy(static_cast<char*>(dst) + dstOff, static_cast<const char*>(buf->m_buf) + srcOff,
                            static_cast<size_t>(n));
                written += n;
            }
        }
        // Stops once the batch is full.
        if (written >= len) return;
    }
}

bool PInferExecuteParam::checkReadEnd(BatchPos& positions, int reads, int inputCount) {
    // A group without a whole item still takes one (empty) batch, as its
    // repeat count says; otherwise its reading would never end.
    const int batches = std::max(1, batchCount(positions));
    // Reading ends once every batch has been read once per input.
    return batches * inputCount == reads;
}

// Counts the frames whose last item lies in `batch`. In the example, batch 0 has one frame ending
// in it, and batch 1 has the other.
int PInferExecuteParam::framesEndingIn(const BatchPos& positions, int batch, int batchSize) {
    const int64_t B = batchSize;
    const int last = std::max(1, batchCount(positions)) - 1;
    int frames = 0;
    for (size_t i = 0; i + 1 < positions.size(); ++i) {
        const int64_t from = positions[i].first * B + positions[i].second;
        const int64_t to = positions[i + 1].first * B + positions[i + 1].second;
        // A frame with items ends in a1, or in a1 - 1 when b1 is 0. A frame without items is
        // counted at a0, clamped to the last batch, so it is still finished by some batch.
        const int ends = to > from ? (positions[i + 1].second != 0 ? positions[i + 1].first : positions[i + 1].first - 1)
                                   : std::min(positions[i].first, last);
        if (ends == batch) ++frames;
    }
    return frames;
}

void PInferExecuteParam::fillOutputBatch(int first, int bn, int batchSize, BufferMap& outputs,
                                         std::map<int, BufferMap>& frameOutputs, BatchPos& positions,
                                         std::map<int, int>& touched) {
    if (outputs.empty() || positions.size() < 2 || batchSize <= 0) return;
    const int64_t B = batchSize;
    for (size_t i = 0; i + 1 < positions.size(); ++i) {
        const int f = first + static_cast<int>(i);
        const int64_t a0 = positions[i].first, b0 = positions[i].second;
        const int64_t a1 = positions[i + 1].first, b1 = positions[i + 1].second;
        // touched[f] becomes 1 only when batch bn gives frame f any result.
        touched[f] = 0;
        // A frame that fills exactly batch bn shares the routine's output buffers without copying.
        // insert keeps names the frame already holds.
        if (a0 == bn && a1 == bn + 1 && b0 == 0 && b1 == 0) {
            BufferMap& results = frameOutputs[f];
            for (auto& o : outputs) results.insert(o);
            touched[f] = 1;
            continue;
        }
        if (bn < a0 || bn > a1) continue;
        const int64_t items = (a1 - a0) * B + (b1 - b0);
        for (auto& o : outputs) {
            if (!o.second) continue;
            const ExecuteBuffer& out = *o.second;
            // per is the number of output bytes per item. F is the frame's total bytes for this
            // output, e.g. 3 items × 10 bytes = 30.
            const int64_t per = out.m_len / B;
            const int64_t F = items * per;
            int64_t readOff = 0, writeOff = 0, n = 0;
            // These cases mirror fillInputBatch. A frame starting in bn reads from slot b0. A
            // frame ending in bn writes its last b1 items to the end of its buffer. A batch in
            // between supplies B whole items.
            if (bn == a0) {
                readOff = b0 * per;
                n = std::min(per * (B - b0), F);
            } else if (bn == a1) {
                n = per * b1;
                writeOff = F - n;
            } else {
                writeOff = ((bn - a0) * B - b0) * per;
                n = per * B;
            }
            if (n <= 0) continue;
            BufferMap& results = frameOutputs[f];
            ExecuteBuffer::Ptr& target = results[o.first];
            // The frame's result buffer is made on first touch with F zeroed bytes, and later
            // batches fill in their own part of it.
            if (!target) target = makeOwnedBuffer(static_cast<int>(F));
            touched[f] = 1;
            if (!out.m_buf || readOff < 0 || readOff + n > out.m_len || writeOff < 0 ||
                writeOff + n > target->m_len) {
                SORV_LOG_ERROR("Fill output batch error: read offset %d write offset %d writeLen %d bufferLen %d\n",
                               static_cast<int>(readOff), static_cast<int>(writeOff), static_cast<int>(n),
                               target->m_len);
                continue;
            }
            std::memcpy(static_cast<char*>(target->m_buf) + writeOff, static_cast<const char*>(out.m_buf) + readOff,
                        static_cast<size_t>(n));
        }
    }
}

}  // namespace sorv
