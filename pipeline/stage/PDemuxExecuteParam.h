// Demux stage: the first stage of a stream. The demux routine writes a
// handle per packet (and the packet's 8-byte time stamp under "pts") and
// finishes the frame; the stage resolves the handle into an "output" buffer
// that hands the packet back to the routine when its last holder lets go,
// numbers the frames from 0 and sends them on.
//
// Threading: onFinish is called by the routine, one frame at a time; the
// release of a sent packet runs on whichever thread drops it last.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "Callback.h"
#include "Connector.h"
#include "ExecuteParam.h"

namespace sorv {

class Routine;

class PDemuxExecuteParam : public DemuxExecuteParam, public Connector {
public:
    PDemuxExecuteParam(bool pipeline, int tag, std::string url, std::map<std::string, std::string>& config,
                       std::shared_ptr<Routine> routine, bool outputPts, bool outputUrl);
    ~PDemuxExecuteParam() override;

    // Graph mode: sends "output", "pts" and (once) "url" under
    // m_iFrameCount, then counts the frame. An "eos" output sends the end of
    // the stream under the next frame number. Whatever is not sent (outside
    // graph mode, or next to "eos") is handed back to the routine at once.
    void onFinish() override;
    using DemuxExecuteParam::onFinish;

    ExecuteParam* getExecuteParam() override;

private:
    bool graphMode() const { return m_bPipeline && m_bConnected; }
    // Gives back every packet handle and time stamp held in m_mapOutputs
    // (except the "eos" marker) and clears the map.
    void releaseOutputs();

    bool m_bPipeline;
    bool m_bOutputUrl;
    bool m_bUrlSent;
    std::shared_ptr<Routine> m_spRoutine;
    std::shared_ptr<Callback> m_spCallback;
    std::string m_strSourceUrl;
};

}  // namespace sorv
