// Encode stage: hands pictures to the encode routine, either copied row by
// row into the routine's buffer (copy mode) or as the device handle of the
// input named "input" (handle mode, which keeps the frame's inputs alive
// until the frame is finished), and sends the encoded result under the
// frame number the routine finishes.
//
// Threading: the reads belong to the routine's reading thread; onFinish may
// run on another thread. m_mtxFrames guards the held inputs; when both
// locks are taken, m_mtxBuffers comes first.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "Callback.h"
#include "Connector.h"
#include "ExecuteParam.h"

namespace sorv {

class Routine;

class PEncExecuteParam : public EncExecuteParam, public Connector {
public:
    // `unused` is accepted for the task builder's sake and ignored.
    PEncExecuteParam(bool pipeline, int tag, std::string unused, std::map<std::string, std::string>& config,
                     std::shared_ptr<Routine> routine);
    ~PEncExecuteParam() override;

    // Copy mode (non-null `dst`, key containing "frame"): `len` is the
    // capacity of `dst`; copies the first input picture's rows packed into
    // `dst`, sets `len` to width x rows and returns `dst` (a YUV picture
    // whose chroma planes lie apart is copied plane by plane into the same
    // compact layout). A picture that
    // does not fit `dst`, or whose rows lie outside its own buffer, is
    // refused (null, frame consumed). Handle mode (null `dst`): returns the
    // device handle of the input named "input" (null without one) and keeps
    // the frame's inputs until the frame is finished. At end of stream `len`
    // becomes -1 and null is returned.
    void* readInputBuffer(std::string& key, int& len, void* dst) override;
    // Sharing read, in copy mode's frame order (key containing "frame"):
    // pops the next frame and returns its first input picture itself, with
    // its description (format, sizes, strides), for a routine that scales
    // pictures of another size; empty for a frame without one (consumed).
    // At end of stream `eos` becomes true. Another key: empty, nothing popped.
    ExecuteBuffer::Ptr readInputBuffer(std::string& key, bool& eos) override;

    // Graph mode: sends the encoded output as "output" under
    // m_iFinishFrame and releases the frame's held inputs. Outside graph
    // mode nothing is sent and the outputs and held inputs are released;
    // at end of stream all held inputs are released.
    void onFinish() override;
    using EncExecuteParam::onFinish;

    ExecuteParam* getExecuteParam() override;
    Callback* hook() override { return m_spCallback.get(); }

protected:
    bool numbersOnItsOwn() const override { return true; }

private:
    bool graphMode() const { return m_bPipeline && m_bConnected; }
    // Copy mode's pop: frame m_iNextFrame after pre-processing; `first` is
    // its first input (empty when there is none). False at end of stream.
    bool takeFirstInput(ExecuteBuffer::Ptr& first);
    // Pops frame `frame` into `popped`, passing over frames that failed in a
    // stage before (`frame` moves past them); false at end of stream.
    bool popPicture(int& frame, BufferMap& popped);
    void* copyPicture(const ExecuteBuffer& pic, int& len, void* dst);
    void* readHandle(int& len);
    // Hands every output handle back to the routine and clears m_mapOutputs.
    void releaseOutputs();
    // Drops the inputs held for `frame` (every frame when `frame` < 0); the
    // buffers die outside the lock.
    void releaseHeld(int frame);

    bool m_bPipeline;
    std::shared_ptr<Routine> m_spRoutine;
    std::shared_ptr<Callback> m_spCallback;
    int m_iNextFrame;
    int m_iNextHandleFrame;
    std::map<std::string, std::weak_ptr<ExecuteBuffer>> m_mapFrameInputs;
    std::map<int, BufferMap> m_mapHeldFrames;
    std::mutex m_mtxFrames;
    bool m_bInputEnded = false;  // the connector refused a frame: no more input
};

}  // namespace sorv
