// Inference routines: CpuInferenceRoutine (OpenCV DNN on the CPU) and the
// GenX, VPU and multi-device inference routines, which run the same CPU code
// on a simulated device and fail loadProgram without one.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "Routine.h"

namespace sorv {

class DnnModel;
class StageThreads;

// What every inference routine does. Program: an InferProgramParam naming
// an ONNX model; m_iBatchSize items per batch (at least 1); input items of
// m_eInputPrecMode (I8: one unsigned byte per element, F32: four-byte
// floats; F16 is refused), planar in the network's input order (bfyx).
// Per execution it reads each network input once, with the copying read,
// under the name inputNameOf gives, batch x item bytes, runs the batch and
// writes each
// network output under the output's name as an owned buffer of batch x
// item floats, frame-addressed to (first frame of the group, batch number),
// then finishes that pair. Group and batch are tracked from how the stage
// moves m_iFrame (see README). A failed first read with length -1 is the
// end of the stream: "eos" is finished under m_iFrame (ROUTINE_STATUS_EOS);
// any other failed read fails the execution (ROUTINE_STATUS_ERROR) with one
// error naming the input and the names the frames hold.
// A batch the network fails on is logged and finished without outputs.
// Inputs that do not fit the network are refused: when the stage leaves a
// description of what it cut a read from (a record without bytes in
// m_mapInputs under the input's name, as the inference stage does), every
// frame must carry whole items of the network's input, and a buffer that
// describes a picture (sizes and a picture format) must be a planar picture
// of the network's width, height and channel count; otherwise one error
// names both shapes and the execution fails (ROUTINE_STATUS_ERROR).
// Config: "CPU_THREADS_NUM": the threads the routine's network runs on (its
// own, see StageThreads.h; unset or below 1: OpenCV's default).
class InferenceRoutine : public Routine {
public:
    InferenceRoutine(DeviceParam& param, DeviceType type, const char* name, int marker);
    ~InferenceRoutine() override;

    bool loadProgram(std::shared_ptr<ProgramParam> program) override;
    int executeProgram(std::shared_ptr<ProgramParam> program, ExecuteParam* param) override;

protected:
    const char* m_name;

private:
    // The name input `i` is read under: for the first input config
    // "INPUT_NAME" when set; else, for a network of one input, config
    // "DEFAULT_INPUT_NAME" (the executor's name for the first output of the
    // stage before) when set; otherwise the input's own name.
    std::string inputNameOf(size_t i) const;
    // The error of a read of input `i` under `name` that gave nothing.
    void reportMissingInput(ExecuteParam* param, size_t i, const std::string& name, int first);
    // Logs at the perf level how many threads the network's loops ran on
    // (measured) against the count configured, once it has run.
    void reportThreads();
    // Checks input `i` (read under `name`) against its description, if the
    // stage left one; false after the error described above.
    bool inputFits(ExecuteParam* param, size_t i, const std::string& name);

    std::shared_ptr<ProgramParam> m_spLoaded;
    std::shared_ptr<ProgramParam> m_spRefused;  // its model could not be loaded
    std::shared_ptr<DnnModel> m_model;
    std::unique_ptr<StageThreads> m_threads;  // the network's thread count
    long m_lRuns = 0;                          // network runs under m_threads
    int m_iClassMarker;
    int m_iBatch = 1;
    int m_iElemBytes = 1;
    std::vector<std::vector<uint8_t>> m_vInputBytes;
};

class CpuInferenceRoutine : public InferenceRoutine {
public:
    explicit CpuInferenceRoutine(DeviceParam& param);
};

class GenXInferenceRoutine : public InferenceRoutine {
public:
    explicit GenXInferenceRoutine(DeviceParam& param);
    bool loadProgram(std::shared_ptr<ProgramParam> program) override;
};

class MoviInferenceRoutine : public InferenceRoutine {
public:
    explicit MoviInferenceRoutine(DeviceParam& param);
    bool loadProgram(std::shared_ptr<ProgramParam> program) override;
};

class MultiDInferenceRoutine : public InferenceRoutine {
public:
    explicit MultiDInferenceRoutine(DeviceParam& param);
    bool loadProgram(std::shared_ptr<ProgramParam> program) override;
};

}  // namespace sorv
