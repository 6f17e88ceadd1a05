// Inference stage: takes frames from the connector in groups, cuts the
// group's named inputs into batches of m_iBatch items for the inference
// routine (one read per network input and batch), and splits each finished
// batch's results back into one result map per frame, which is sent as soon
// as every batch carrying a part of that frame is finished. For each group
// it changes the repeat count of its task by the group's batches minus its
// frames, so the task runs once per batch.
//
// Fed by image inputs only (Connector::fedByImagesOnly), the stage works on
// each image for itself (InferImageGroups.cpp): a group holds the frames
// that wait when its first frame comes (it is not waited for to fill), and
// only frames whose input is described like its first frame's; a hook that
// fails on a frame fails that frame alone; a group whose execution fails is
// run again frame by frame, so that only the frame at fault fails; a failed
// frame is never answered with results.
//
// Threading: the reads (and the loading steps) run on the executing task's
// thread and own the reading-side members; writes and finishes run on the
// routine's completion side, the finish under m_mtxBuffers. m_mtxGroups
// guards the tables both sides share; it is taken after m_mtxBuffers.
#pragma once

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "Callback.h"
#include "Connector.h"
#include "ExecuteParam.h"

namespace sorv {

class Task;

class PInferExecuteParam : public ExecuteParam, public Connector {
public:
    using BatchPos = std::vector<std::pair<int, int>>;  // (batch, slot) per frame boundary
    using WeakBufferMap = std::map<std::string, std::weak_ptr<ExecuteBuffer>>;

    // `batch` items per batch and `group` frames per group must be at least
    // 1; a stage made with a smaller batch refuses every read.
    PInferExecuteParam(bool pipeline, int tag, int batch, int group, std::map<std::string, std::string>& config,
                       std::weak_ptr<Task> task);
    ~PInferExecuteParam() override;

    // Copies the items of the current batch of input `key` into `dst`,
    // whose `len` bytes hold m_iBatch items. Returns `dst`; null when no
    // frame carries `key`, or when the read is refused (a length below one
    // byte per item). At end of stream `len` becomes -1 and null is returned.
    // What the items were cut from is left in m_mapInputs under `key`: a
    // record without bytes (m_buf null) with the length, sizes, strides and
    // format of the group's first buffer of that name, so that the routine
    // can check that the frames carry whole items of its input. A read of a
    // name that no frame of the group carries ends the group's reading and
    // leaves the names the group's frames carry in m_mapInputs
    // (BufferNames.h), for the routine to name in its error.
    void* readInputBuffer(std::string& key, int& len, void* dst) override;
    // Graph mode: stores a record over the routine's bytes for the finish.
    void writeOutputBuffer(std::string& key, void* data, int len) override;
    using ExecuteParam::writeOutputBuffer;
    // Splits batch m_iFinishIndex of the group starting at m_iFinishFrame
    // into the frames' results and sends every frame that is complete.
    void onFinish() override;
    using ExecuteParam::onFinish;

    ExecuteParam* getExecuteParam() override;
    Callback* hook() override { return m_spCallback.get(); }
    // Only a frame that would start a new group is checked here; a failed
    // frame inside a group gives no items and is sent on as failed when its
    // group's results are. Fed by images, the stage passes failed frames on
    // as it loads its groups (false here).
    bool passOnFailedFrame(int frame) override;
    // The execution that read the current group failed for `reason`. Fed by
    // images: a group of one frame (besides frames that came in failed)
    // fails that frame; a larger group is run again, frame by frame. Other
    // stages fail every frame of the group being read that has not been
    // sent, forget the group and move on to the frames after it.
    void failFrames(int frame, const std::string& reason) override;

    // The number of reads that form one batch (one per network input).
    void updateInputCount(int count);
    // The frames whose last items the batch read last holds (a frame spread
    // over several batches counts with the batch that ends it); outside
    // graph mode a whole batch, m_iBatch.
    int framesOfLastExecution() override;

    // Batching steps, public so that they can be exercised on their own.
    void loadFrames(std::string& name, int& len);
    int loadGroup(std::map<int, BufferMap>& group, int first, int count);
    void splitGroup2Batch(std::map<int, BufferMap>& group, std::string& name, int len, int first, int count,
                          BatchPos& positions, std::map<int, int>& counts);
    bool checkEmpty(std::string& name, int first, int count);
    void fillInputBatch(int readIndex, int first, int inputCount, std::string& name, int& len, void* dst,
                        std::map<int, WeakBufferMap>& inputs, BatchPos& positions);
    bool checkReadEnd(BatchPos& positions, int reads, int inputCount);
    // The frames of `positions` whose last item lies in batch `batch` (a
    // frame without items counts with the batch it stands in).
    static int framesEndingIn(const BatchPos& positions, int batch, int batchSize);
    void fillOutputBatch(int first, int bn, int batchSize, BufferMap& outputs, std::map<int, BufferMap>& frameOutputs,
                         BatchPos& positions, std::map<int, int>& touched);

private:
    bool graphMode() const { return m_bPipeline && m_bConnected; }
    // Whether frames fail one by one here (fed by image inputs only); known
    // from the first graph-mode read on.
    bool oneByOne();
    // A frame taken from the connector (or given back by a failed group)
    // that waits for a group: its inputs after pre-processing (a failed
    // frame when that failed), and whether it must run alone.
    struct Waiting {
        int frame = -1;
        BufferMap inputs;
        bool alone = false;
    };
    // The image-fed counterparts of the read, the group loading and the
    // failure (InferImageGroups.cpp).
    void* readImageBatch(std::string& key, int& len, void* dst);
    void loadImageGroup(std::string& name, int& len);
    // The next frame: the first that waits, else the connector's next one
    // (waited for with `wait`). False when there is none (now, or at all:
    // then m_bInputEnded is set).
    bool nextImageFrame(bool wait, Waiting& out);
    void closeImageGroupRead();
    void failImageGroup(const std::string& reason);
    // Sends frames that came in failed on, in frame order, with their own
    // reasons, and `live` frames failed for `reason`.
    void sendFailed(std::map<int, BufferMap>& frames, const std::string& reason);
    // Adds `delta` to the task's repeat count (while it is 0 or more).
    void adjustRepeatCount(int delta);
    // Whether held frame `frame` came in failed (its reason then in `reason`).
    bool failedBefore(int frame, std::string& reason);
    // Forgets the inputs of the group being read and moves m_iFrame to its
    // last frame, so that the next execution loads a new group.
    void endGroupRead();
    // Leaves the names the group's frames carry for the routine.
    void leaveGroupNames();
    // Leaves the description of the group's first `key` buffer in
    // m_mapInputs (see readInputBuffer).
    void describeInput(const std::string& key, int first);

    bool m_bPipeline;
    int m_iLastFrame;
    int m_iBatch;
    int m_iGroup;
    int m_iInputCount;
    std::map<int, WeakBufferMap> m_mapBatchInputs;
    std::map<int, BufferMap> m_mapHeldFrames;
    BatchPos m_vBatchPos;
    int m_iReadIndex;
    std::map<int, BatchPos> m_mapGroupBatchPos;
    std::map<int, int> m_mapPendingBatches;
    std::map<int, BufferMap> m_mapFrameOutputs;
    std::mutex m_mtxGroups;
    std::weak_ptr<Task> m_wpTask;
    std::shared_ptr<Callback> m_spCallback;
    int m_iReadCount;
    bool m_bInputEnded = false;  // the connector refused a frame: no more input

    // Image-fed state (reading side, except m_mapGroupFirsts).
    std::atomic<int> m_iOneByOne{-1};  // -1: not known yet (the finish side reads it too)
    std::deque<Waiting> m_dqWaiting;  // in frame order, below m_iLastFrame + 1
    // The group last loaded: the m_iFrame its first read came with (the
    // routine addresses the group's finishes by it), its first frame, its
    // frames and batches, and whether it is still being read.
    int m_iGroupKey = -1;
    int m_iGroupFirst = 0;
    int m_iGroupFrames = 0;
    int m_iGroupBatches = 0;
    bool m_bGroupOpen = false;
    bool m_bReadRefused = false;  // the last read was refused before a group was loaded
    int m_iBatchFrames = 0;       // see framesOfLastExecution; reading side only
    std::map<int, int> m_mapGroupFirsts;  // key -> first frame (m_mtxGroups)
};

}  // namespace sorv
