// Encode routines: CPUEncRoutine (libx264 on the CPU), and the GenX
// encoders GenXMsdkEncRoutine and GenXEncFFmpegRoutine, which encode through
// the CPU code on a simulated GenX device and fail loadProgram without one.
#pragma once

#include <memory>
#include <vector>

#include "Routine.h"
#include "VideoEncoder.h"

namespace sorv {

// What every encode routine does. Program: an EncProgramParam with the
// picture size (required), rates, GOP and codec; its url names the output
// file (no url: packets are only handed on). Per execution it reads one
// picture with the shared-pointer read (key "frame"), scales and converts
// it to the configured size and input format when it is another (a picture
// is read by its description: format, sizes and strides; a buffer without
// one must hold exactly one configured picture), encodes it and hands every
// packet that is ready to the stage as a handle (in-place write under
// "output", frame-addressed, finished with onFinish(n, 0), n counting
// packets from 0); m_fnRetrieve gives a handle's bytes, m_fnRelease frees
// it, both set by the routine when empty and usable after it is gone. At
// the end of the input the encoder is drained, the file is finished and
// "eos" is finished under the next number (ROUTINE_STATUS_EOS); an input it
// cannot read, an encode or write failure ends the stream the same way with
// ROUTINE_STATUS_ERROR and removes the file it was writing. Config: "INPUT_FORMAT" (VideoFormat the encoder
// takes: 3 YUV420P, default, or 2 NV12), "THREADS" (default 1), "PRESET"
// (x264 preset, default "veryfast").
class EncodeRoutine : public Routine {
public:
    EncodeRoutine(DeviceParam& param, DeviceType type, const char* name);
    ~EncodeRoutine() override;

    bool loadProgram(std::shared_ptr<ProgramParam> program) override;
    int executeProgram(std::shared_ptr<ProgramParam> program, ExecuteParam* param) override;

    // True when a program is loaded.
    bool isLoaded() const { return m_encoder != nullptr; }

protected:
    // The bytes and length of an output handle.
    static void* packetBytes(void* handle, int& len);
    static void freePacket(void* handle);

    const char* m_name;

private:
    void handOn(class EncExecuteParam* ep, std::vector<AVPacket*>& packets);
    // Drains the encoder, finishes the file and sends "eos"; EOS when `ok`
    // and finishing worked, else ERROR.
    int finishStream(class EncExecuteParam* ep, bool ok);

    std::shared_ptr<ProgramParam> m_spLoaded;
    std::unique_ptr<VideoEncoder> m_encoder;
    int m_iOutFrame = 0;
    bool m_bEnded = false;
    bool m_bScaleNoticed = false;  // the first scaled picture was logged
};

class CPUEncRoutine : public EncodeRoutine {
public:
    explicit CPUEncRoutine(DeviceParam& param);
    // The bytes of an output handle; `len` set to their length.
    virtual void* retrieveBuffer(void* handle, int& len);
    // Frees an output handle.
    virtual void releaseBuffer(void* handle);
    // Prepares the container side; true (nothing to prepare up front).
    virtual bool init_ffmpeg();
    // True when a program is loaded (codec and file open).
    virtual bool init_encoder();
};

class GenXMsdkEncRoutine : public EncodeRoutine {
public:
    explicit GenXMsdkEncRoutine(DeviceParam& param);
    bool loadProgram(std::shared_ptr<ProgramParam> program) override;
    virtual void* retrieveBuffer(void* handle, int& len);
    virtual void releaseBuffer(void* handle);
};

class GenXEncFFmpegRoutine : public EncodeRoutine {
public:
    explicit GenXEncFFmpegRoutine(DeviceParam& param);
    bool loadProgram(std::shared_ptr<ProgramParam> program) override;
    // As CPUEncRoutine's.
    virtual bool init_ffmpeg();
    virtual bool init_encoder();
};

}  // namespace sorv
