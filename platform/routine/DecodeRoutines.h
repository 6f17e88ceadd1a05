// Decode routines: ROUTINE_TYPE_CPU_DECODE (CpuDecodeRoutine) and
// ROUTINE_TYPE_GPU_DECODE (GenXDecodeRoutine, which decodes through the CPU
// code on a simulated GenX device and fails loadProgram without one).
#pragma once

#include <memory>

#include "MediaSource.h"
#include "Routine.h"
#include "VideoDecoder.h"

namespace sorv {

class DecExecuteParam;

// What both decode routines do. Program: a DecProgramParam. With url
// "packet" (m_noDemux) packets are read from the stage ("packet" key, the
// shared-pointer read); otherwise the routine opens the url itself. Per
// execution it feeds one packet and sends every picture the decoder then
// gives: one frame-addressed write per output ("dec_output_<w>x<h>", an
// owned picture buffer), "pts" (8 bytes) and "origin_resolution" (two
// 32-bit ints: width, height), then onFinish(n, 0) with n counting the
// routine's pictures from 0. At the end of the input the decoder is drained
// and "eos" is finished under the next number (ROUTINE_STATUS_EOS).
// Damaged packets and pictures are skipped with a warning.
// Config: "LOOP" (passes over an opened url), "THREADS" (decoder threads,
// default 1), "CODEC" (decoder name for packet mode, default H.264).
class DecodeRoutine : public Routine {
public:
    DecodeRoutine(DeviceParam& param, DeviceType type, const char* name);
    ~DecodeRoutine() override;

    bool loadProgram(std::shared_ptr<ProgramParam> program) override;
    int executeProgram(std::shared_ptr<ProgramParam> program, ExecuteParam* param) override;

protected:
    const char* m_name;

private:
    bool sendPictures(DecExecuteParam* ep);
    int finishStream(DecExecuteParam* ep);

    std::shared_ptr<ProgramParam> m_spLoaded;
    std::unique_ptr<MediaSource> m_source;
    std::unique_ptr<VideoDecoder> m_decoder;
    AVPacket* m_pkt = nullptr;
    int m_iOutFrame = 0;
    bool m_bEnded = false;
};

class CpuDecodeRoutine : public DecodeRoutine {
public:
    explicit CpuDecodeRoutine(DeviceParam& param);
};

class GenXDecodeRoutine : public DecodeRoutine {
public:
    explicit GenXDecodeRoutine(DeviceParam& param);
    bool loadProgram(std::shared_ptr<ProgramParam> program) override;
    // The decoder's media handle, handed to the encode and scaling program
    // parameters of the same stream; valid while the routine lives. The
    // simulated device's routines do not read it.
    virtual void* getSessionHandle();
};

}  // namespace sorv
