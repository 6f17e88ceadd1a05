/*
 * Runs a generic stage's own frame work on the CPU: loadProgram accepts any program, and each
 * execution processes the execute parameter's current frame and then finishes it, filing "eos"
 * first when processing reports the end of the stream.
 */
#include "GenericRoutine.h"

#include "ExecuteParam.h"
#include "sorv_log.h"

namespace sorv {

CpuGenericRoutine::CpuGenericRoutine(DeviceParam& param) : Routine(param) { m_eType = DEVICE_CPU; }

bool CpuGenericRoutine::loadProgram(std::shared_ptr<ProgramParam> program) { return true; }

int CpuGenericRoutine::executeProgram(std::shared_ptr<ProgramParam> program, ExecuteParam* param) {
    PlacedWork work(*this);
    auto* ep = dynamic_cast<GenericExecuteParam*>(param);
    if (ep == nullptr) {
        SORV_LOG_ERROR("Generic routine needs a generic execute parameter\n");
        return ROUTINE_STATUS_ERROR;
    }
    const int frame = ep->m_iFrame;
    // Any negative result, not only -1, is taken as the end of the stream.
    if (ep->processBuffer(frame) < 0) {
        std::string eos = "eos";
        ep->writeOutputBuffer(eos, ExecuteBuffer::Ptr(), frame, 0);
        ep->finishFrame(frame);
        return ROUTINE_STATUS_EOS;
    }
    ep->finishFrame(frame);
    return ROUTINE_STATUS_OK;
}

}  // namespace sorv
