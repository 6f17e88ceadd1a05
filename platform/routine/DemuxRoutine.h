// CPU demultiplex routine (ROUTINE_TYPE_CPU_DEMUX): opens the stream named by
// its DemuxProgramParam and hands out one video packet per execution.
#pragma once

#include <memory>

#include "DemuxedPackets.h"
#include "MediaSource.h"
#include "Routine.h"

namespace sorv {

class CpuDemuxRoutine : public Routine {
public:
    explicit CpuDemuxRoutine(DeviceParam& param);
    ~CpuDemuxRoutine() override;

    // Opens DemuxProgramParam::m_strUrl; config "LOOP" = number of passes
    // over the stream (below 1: one pass).
    bool loadProgram(std::shared_ptr<ProgramParam> program) override;
    // On a DemuxExecuteParam: writes the packet's handle under "packet" and,
    // when the packet has one, its time stamp as 8 bytes from new[] under
    // "pts" (both in place, handed over to the stage), then onFinish(). At
    // the end of the stream writes "eos", calls onFinish() and returns
    // ROUTINE_STATUS_EOS (ROUTINE_STATUS_ERROR when the stream gave no
    // packet at all, or could not be read). Every packet is filed with the
    // stream's codec parameters (DemuxedPackets), so that a decode routine
    // receiving its bytes decodes it as the container describes it; the
    // packets of each pass of a loop with parameters of their own, so that
    // it starts its decoder afresh where the input starts again. The handle is resolved by m_fnRetrieve (address
    // and length of the packet) and freed by m_fnRelease, which the routine
    // sets when they are empty; both work after the routine is gone.
    int executeProgram(std::shared_ptr<ProgramParam> program, ExecuteParam* param) override;

private:
    std::shared_ptr<ProgramParam> m_spLoaded;
    std::unique_ptr<MediaSource> m_source;
    // Filed with every packet of a pass, for its decoder: each pass (of a
    // loop) has its own, so that the decoder knows where the stream starts
    // again.
    StreamParameters m_stream;
    int m_pass = 0;
    bool m_bEnded = false;
};

// Handle functions of the packets the demux routine hands out (AVPacket*).
void* retrievePacket(void* handle, int& len);
void releasePacket(void* handle);

}  // namespace sorv
