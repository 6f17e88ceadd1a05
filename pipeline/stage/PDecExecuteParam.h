// Decode stage: pulls compressed packets from the connector for the decode
// routine, keeps their presentation time stamps in a smallest-first queue,
// and sends the decoded pictures on to the stages behind it.
//
// Threading: the reads, onPtsRecieved and retrievePts belong to the
// routine's one reading thread; the writes and onFinish(frame, index) may run
// on the routine's completion side and serialise on m_mtxBuffers.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Callback.h"
#include "Connector.h"
#include "ExecuteParam.h"

namespace sorv {

class Routine;

class PDecExecuteParam : public DecExecuteParam, public Connector {
public:
    // `pipeline` is the configuration's graph mode; `url` the stream source
    // (sent once as "url" when `outputUrl`, except for the url "packet");
    // `config` names the stage's processing callback, if any.
    PDecExecuteParam(bool pipeline, int tag, std::string url, std::map<std::string, std::string>& config,
                     std::shared_ptr<Routine> routine, bool outputPts, bool outputUrl);
    ~PDecExecuteParam() override;

    // Copying read: for a key containing "packet", pops the next frame and
    // copies at most `len` bytes of its packet into `dst`; `len` becomes the
    // bytes copied, or -1 at end of stream. Returns the packet's source
    // address (valid only while an upstream holder keeps the packet), null
    // when nothing was copied. A frame without a packet is consumed and
    // gives null; once the input has ended every read reports the end.
    void* readInputBuffer(std::string& key, int& len, void* dst) override;
    // Sharing read: as above but returns the packet buffer itself; `eos`
    // becomes true at end of stream.
    ExecuteBuffer::Ptr readInputBuffer(std::string& key, bool& eos) override;

    // In graph mode stores the picture for the next finish; otherwise the
    // picture is handed back to the routine at once.
    void writeOutputBuffer(std::string& key, void* data, int len) override;
    void writeOutputBuffer(std::string& key, ExecuteBuffer::Ptr buf) override;
    using DecExecuteParam::writeOutputBuffer;

    // Sends the frame's pictures (names containing "output"), "pts",
    // "url" and "origin_resolution" under m_iFinishFrame.
    void onFinish() override;
    using DecExecuteParam::onFinish;

    // Negative time stamps are logged and ignored.
    void onPtsRecieved(long pts) override;
    // The smallest pending time stamp, removed from the queue; -1 when none.
    long retrievePts() override;

    ExecuteParam* getExecuteParam() override;
    Callback* hook() override { return m_spCallback.get(); }

private:
    bool graphMode() const { return m_bPipeline && m_bConnected; }
    // Pops frame m_iNextFrame, applies pre-processing and feeds the time
    // stamp. Returns false at end of stream; otherwise `packet` is the
    // frame's packet (empty when the frame carried none, which consumes it).
    bool takePacket(BufferMap& inputs, ExecuteBuffer::Ptr& packet);

    bool m_bPipeline;
    bool m_bOutputUrl;
    bool m_bUrlSent;
    std::shared_ptr<Routine> m_spRoutine;
    std::shared_ptr<Callback> m_spCallback;
    int m_iNextFrame;
    std::vector<long> m_vPts;  // descending: the back is the smallest
    std::string m_strSourceUrl;
    bool m_bInputEnded = false;  // the connector refused a frame: no more input
};

}  // namespace sorv
