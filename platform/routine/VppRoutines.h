// Scaling and colour-conversion routines: ROUTINE_TYPE_CPU_VPP
// (CpuVppRoutine) and GenXVppRoutine (the CPU code on a simulated GenX
// device; loadProgram fails without one).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Routine.h"
#include "Scaler.h"

namespace sorv {

class VppExecuteParam;
struct ExecuteBuffer;
struct PictureView;

// An output surface of a scaling routine, laid out by VppCut.h: the bytes
// the stage's read rule reaches for its output and nothing before them, so
// that it costs in proportion to the output's own size wherever the output
// is placed. Handed to the stage as the address of this record; the stage
// maps it with m_fnRetrieve, which gives the surface's origin (where the
// rule's row 0, column 0 would lie, before the memory held) and its pitch.
struct VppSurface {
    struct Free {
        void operator()(uint8_t* p) const;
    };
    std::unique_ptr<uint8_t, Free> pixels;  // the rectangle's first byte
    int64_t skip = 0;   // bytes between the origin and `pixels`
    int pitch = 0;
    int planeRows = 0;  // rows between planes (planar)
    int planes = 1;
    int reach = 0;      // bytes from the origin to the end of the rectangle

    uint8_t* origin() const;
};

// What both scaling routines do. Program: a VppProgramParam whose outputs
// are of the formats a [Vpp] output may have and the stage cuts (RGB4, BGR4,
// RGBP), placed at x, y >= 0 with sides of at least 1 and x + w, y + h up to
// 16384; loadProgram refuses any other, naming it, and makes every output's
// surface (VppCut.h), failing with an error naming the output when there is
// no memory for it. Per execution on frame m_iFrame it reads one picture
// through the shared-pointer read (see pickInput), and for each output i of
// the program scales the whole picture to the output's crop size in its
// format, straight into the output's surface, writes the surface under
// "output<i>" (frame-addressed; the length is the bytes from its origin to
// the end of the rectangle) and finishes the frame with onFinish(m_iFrame,
// 0). A frame in which it finds no picture fails the execution
// (ROUTINE_STATUS_ERROR) with one error naming what the frame holds; so
// does one whose picture cannot be made into an output (libswscale has no
// conversion for the sizes, or no memory), naming the output, its size and
// format and why, before any output is written, and one whose stage has no
// memory for an output's cut-out (the frame is then not finished); a
// picture the decoder allocated with FFmpeg's padding is read where it
// lies, any other from a padded copy; a stage that gives no frame at all
// (outside a graph) has the frame finished with no outputs. The end of the
// input writes "eos" and finishes it (ROUTINE_STATUS_EOS).
class VppRoutine : public Routine {
public:
    VppRoutine(DeviceParam& param, DeviceType type, const char* name);
    ~VppRoutine() override;

    bool loadProgram(std::shared_ptr<ProgramParam> program) override;
    int executeProgram(std::shared_ptr<ProgramParam> program, ExecuteParam* param) override;

protected:
    const char* m_name;

private:
    // Readies output `index` for pictures like `in`; false after an error
    // naming the output, its size and format, the picture and why.
    bool prepareOutput(size_t index, const PictureView& in, int frame);
    // Scales `in` into output `index`'s surface (prepared).
    bool scaleInto(size_t index, const PictureView& in);
    // Writes every output's surface to the stage for `frame`; false, after
    // an error naming the output and with none of the frame's outputs left
    // with the stage, when the stage has no memory for one.
    bool writeOutputs(VppExecuteParam* ep, int frame);
    // The frame's picture, the first of these that reads as one: config
    // "INPUT_NAME" when set (and nothing else); otherwise the name the last
    // frame's picture came under, "input" (what a pre-processing hook
    // names), config "DEFAULT_INPUT_NAME" (the executor's name for the
    // first output of the stage before), then, from the names the frame
    // holds, a decoder's picture ("dec_output_<w>x<h>" whatever its tag
    // prefix) and any other picture, in name order. `view` describes it.
    // Null with `eos` at the end of the stream, with `failed` after the
    // error when the frame holds none, and with neither when the stage gave
    // no frame.
    std::shared_ptr<ExecuteBuffer> pickInput(VppExecuteParam* ep, int frame, bool& eos, PictureView& view, bool& failed);

    std::shared_ptr<ProgramParam> m_spLoaded;
    std::vector<VppOutput> m_vOutputs;
    std::vector<VppSurface> m_vSurfaces;
    std::vector<Scaler> m_vScalers;
    std::string m_strPicked;  // the name the last picture was read under
};

class CpuVppRoutine : public VppRoutine {
public:
    explicit CpuVppRoutine(DeviceParam& param);
};

class GenXVppRoutine : public VppRoutine {
public:
    explicit GenXVppRoutine(DeviceParam& param);
    bool loadProgram(std::shared_ptr<ProgramParam> program) override;
    // Component: 0 EU (default), 1 SFC (config "COMPONENT").
    int getComponentByType(DeviceType type) override;
    // Maps an output surface: its pixels, `len` set to its row pitch.
    virtual void* retrieveBuffer(void* surface, int& len);
    // Unmaps an output surface (nothing to do for system memory).
    virtual void releaseBuffer(void* surface);
    // Shares the decoder's media session of the same stream; kept only.
    virtual void attachSession(void* session);

private:
    void* m_pSession = nullptr;
};

// Surface functions of the scaling routines (m_fnRetrieve, m_fnRelease).
void* retrieveSurface(void* surface, int& pitch);
void releaseSurface(void* surface);

}  // namespace sorv
