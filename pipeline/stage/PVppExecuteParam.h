// Scaling and colour-conversion stage: loads the frame the executing task is
// on from the connector, hands its inputs to the scaling routine, cuts each
// configured rectangle out of the routine's output surface into a compact
// image in system memory, and sends the frame's outputs when the routine
// finishes it.
//
// Threading: the reads run on the executing task's thread; the writes and
// onFinish run on the routine's side, under m_mtxBuffers when entered
// through the frame-addressed forms. m_mtxFrames guards the held frames.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Callback.h"
#include "Connector.h"
#include "ExecuteParam.h"
#include "type.h"

namespace sorv {

class Routine;

class PVppExecuteParam : public VppExecuteParam, public Connector {
public:
    // `outputs` are the configured rectangles, picked by the number in an
    // output's name (after its sixth character).
    PVppExecuteParam(bool pipeline, int tag, std::vector<VppOutput>& outputs,
                     std::map<std::string, std::string>& config, std::vector<std::shared_ptr<Routine>>& routines);
    ~PVppExecuteParam() override;

    // The loaded frame's input of that name; empty when absent, outside
    // graph mode or in pre-test mode; `eos` set at end of stream. A name
    // the loaded frame does not carry leaves the names it does carry in
    // m_mapInputs (BufferNames.h), for the routine to choose from or name.
    ExecuteBuffer::Ptr readInputBuffer(std::string& name, bool& eos) override;
    // "input" with a null `dst` gives the input's device handle; with a
    // surface `dst` copies the input into the mapped surface when it fits
    // `len` bytes (a YUV picture whose chroma planes lie apart in its
    // compact layout, YuvPlanes.h). Other names copy at most `len` of the
    // input's bytes into `dst` and return them. At end of stream `len`
    // becomes -1.
    void* readInputBuffer(std::string& name, int& len, void* dst) override;

    // Cuts the output's rectangle out of `surface` (mapped with the
    // routine's callables; `length`, when positive, is the surface's size in
    // bytes) into a new image stored under `name`. A rectangle outside the
    // surface, a format without a copy, or a name shorter than six
    // characters is refused with an error log and stores nothing.
    void writeOutputBuffer(std::string& name, void* surface, int length) override;
    void writeOutputBuffer(std::string& name, ExecuteBuffer::Ptr buffer) override;
    using VppExecuteParam::writeOutputBuffer;

    // Sends the frame's outputs under m_iFinishFrame and releases its inputs.
    void onFinish() override;
    using VppExecuteParam::onFinish;

    ExecuteParam* getExecuteParam() override;
    Callback* hook() override { return m_spCallback.get(); }
    // Drops the frame's inputs and outputs, then sends it on as failed.
    void failFrames(int frame, const std::string& reason) override;

    // Silences the reads (used when measuring a routine alone).
    virtual void setPreTestMode(bool flag);

private:
    bool graphMode() const { return m_bPipeline && m_bConnected; }
    // Loads frame m_iFrame unless it is loaded; false at end of stream.
    bool loadCurrentFrame();
    // Leaves the names of the loaded frame's inputs for the routine.
    void leaveFrameNames();
    // The image of `out` cut out of the mapped surface: packed RGB4/BGR4
    // rows, or the three planes of RGBP (planes ((h + 15) & ~15) rows
    // apart in the surface), described as a compact w x h picture of its
    // format; empty when the rectangle does not lie inside it.
    ExecuteBuffer::Ptr cutRectangle(const VppOutput& out, const char* pixels, int pitch, int length);

    std::vector<std::shared_ptr<Routine>> m_vRoutines;
    bool m_bPipeline;
    bool m_bPreTest;
    int m_iCurFrame;
    std::map<std::string, std::weak_ptr<ExecuteBuffer>> m_mapFrameInputs;
    PictureTags m_readTags;  // tags of the picture last read of the frame, given to its cut-outs
    std::map<int, BufferMap> m_mapHeldFrames;
    std::mutex m_mtxFrames;
    std::vector<VppOutput> m_vVppOutputs;
    std::shared_ptr<Callback> m_spCallback;
    bool m_bInputEnded = false;  // the connector refused a frame: no more input
};

}  // namespace sorv
