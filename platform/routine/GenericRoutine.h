// CPU generic routine (ROUTINE_TYPE_CPU_GENERIC): drives a generic stage,
// whose scripted callbacks do the frame's work.
#pragma once

#include "Routine.h"

namespace sorv {

class CpuGenericRoutine : public Routine {
public:
    explicit CpuGenericRoutine(DeviceParam& param);
    // Any program parameters (task building gives a plain ProgramParam).
    bool loadProgram(std::shared_ptr<ProgramParam> program) override;
    // On a GenericExecuteParam, frame m_iFrame: processBuffer(frame), then
    // finishFrame(frame). When processBuffer reports the end of the stream
    // (-1), "eos" is filed for the frame before finishFrame, so the stage
    // sends it on, and the result is ROUTINE_STATUS_EOS.
    int executeProgram(std::shared_ptr<ProgramParam> program, ExecuteParam* param) override;
};

}  // namespace sorv
