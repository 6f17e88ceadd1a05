// Task building for scaling and colour-conversion sections.
#include <string>

#include "PRoutine.h"
#include "PVppExecuteParam.h"
#include "ProgramParam.h"
#include "TaskBuilding.h"
#include "sorv_log.h"

namespace sorv {

// Builds one task per Vpp section j and stream s, in that order. Per section it collects the crop
// outputs and derives cache, colour matrix, tag and default input name. Per stream it makes a GPU
// or CPU first routine, sets the thread count and group, and for modes 0 to 2 attaches the stage
// parameter and programs. It returns false at the first task index out of reach or CPU routine
// that cannot be made; tasks offered before then stay offered.
bool Executor::buildVppTasks(BuildContext& ctx) {
    Parser& p = *parser;
    // The value-2 bit of the device mask selects the GPU routine; any other mask uses the CPU
    // routine.
    const bool gpu = (p.m_iVppDeviceMask & 2) != 0;
    for (size_t j = 0; j < p.m_vVppMode.size(); ++j) {
        const int section = static_cast<int>(j);
        const int mode = p.m_vVppMode[j];
        std::vector<VppOutput> outputs;
        // One output per crop X entry; shorter Y, W, H or format lists give 0 for the missing
        // entries. For example, with X {10, 20} and Y {5}, the second output gets Y 0.
        if (j < p.m_vvVppCropX.size()) {
            const size_t n = p.m_vvVppCropX[j].size();
            for (size_t k = 0; k < n; ++k) {
                outputs.emplace_back(p.m_vvVppCropX[j][k], entryOr(p.m_vvVppCropY[j], k, 0),
                                     entryOr(p.m_vvVppCropW[j], k, 0), entryOr(p.m_vvVppCropH[j], k, 0),
                                     entryOr(p.m_vvVppFormat[j], k, 0));
            }
        }
        // The cache is raised to at least the largest inference request count, and the raised
        // value is written back into the parser. For example, cache 2 with NReq {4, 3} becomes 4.
        // A section without a cache entry keeps cache 0.
        if (hasEntry(p.m_vVppCache, j)) p.m_vVppCache[j] = largestOf(p.m_vVppCache[j], p.m_vInferNReq);
        const int maxCrop = entryOr(p.m_vVppMaxCrop, j, 0);
        const int cache = entryOr(p.m_vVppCache, j, 0);
        const int colorMatrix = entryOr(p.m_vVppColorMatrix, j, 0);
        // Tag -1 when absent; the connector is registered only for a section that gives a tag.
        const int tag = entryOr(p.m_vVppTag, j, -1);
        const std::string defaultInput = defaultInputName(ctx, tag, p.m_VppPreProc, j);
        // Applied to every routine, CPU ones included: the GPU Vpp configuration plus the default
        // input name when there is one.
        auto configure = [&](Routine& routine) {
            routine.setConfig(p.m_mGpuVppCfg);
            if (!defaultInput.empty()) routine.setConfig({{"DEFAULT_INPUT_NAME", defaultInput}});
        };
        // Writes into the shared GPU configuration map: the section's entry wins over [System]
        // NReq. When neither is set, a depth written for an earlier section stays in the map.
        auto setAsyncDepth = [&]() {
            if (hasEntry(p.m_vVppNReq, j)) {
                p.m_mGpuVppCfg["ASYNC_DEPTH"] = std::to_string(p.m_vVppNReq[j]);
            } else if (p.m_iNReq > 0) {
                p.m_mGpuVppCfg["ASYNC_DEPTH"] = std::to_string(p.m_iNReq);
            }
        };
        for (int s = 0; s < ctx.density; ++s) {
            std::shared_ptr<Task> task = ctx.task(StageKind::Vpp, j, s, "Vpp");
            if (!task) return false;
            DeviceParam device;
            device.m_iWeight = 1;
            std::shared_ptr<Routine> first;
            if (gpu) {
                first = std::make_shared<PGenXVppRoutine>(device);
                // Set before this first setConfig so the GPU routine is made with the depth
                // already present.
                setAsyncDepth();
                first->setConfig(p.m_mGpuVppCfg);
            } else {
                first = Routine::getRoutine(ROUTINE_TYPE_CPU_VPP, device);
                if (!first) {
                    SORV_LOG_ERROR("Vpp section %d: the scaling routine could not be made\n", section);
                    return false;
                }
                // The section's own CPU affinity wins over the task manager's "CPUAffinity"; with
                // neither, none is set.
                auto own = p.m_mTaskMgrCfg.find("CPUAffinity");
                if (hasEntry(p.m_vVppCpuAffinity, j)) {
                    first->setConfig({{"CPUAffinity", p.m_vVppCpuAffinity[j]}});
                } else if (own != p.m_mTaskMgrCfg.end()) {
                    first->setConfig({{"CPUAffinity", own->second}});
                }
            }
            first->setScaleScore(1.0);
            setAsyncDepth();
            configure(*first);
            std::vector<std::shared_ptr<Routine>> routines{first};

            applyThreadCount(*task, p.m_vVppThread, j, p.m_iThread);
            applyThreadGroup(*task, p.m_vVppThreadGroup, j);

            // A mode outside 0 to 2 gets no parameter and no routine, yet its task is still
            // offered below.
            if (mode >= 0 && mode <= 2) {
                std::shared_ptr<Routine> second;
                // Mode 2 adds a second, GPU routine, whose program uses colour matrix 0 while the
                // first keeps the section's.
                if (mode == 2) {
                    second = std::make_shared<PGenXVppRoutine>(device);
                    second->setScaleScore(1.0);
                    configure(*second);
                    routines.push_back(second);
                }
                auto program = std::make_shared<VppProgramParam>(outputs, maxCrop, mode != 1, false, cache);
                program->setColorMatrix(colorMatrix);
                auto callbacks = callbackConfig(p.m_VppGetObject, &p.m_VppPreProc, p.m_VppPostProc, section, s);
                auto stage = std::make_shared<PVppExecuteParam>(p.m_bPipeline, tag, outputs, callbacks, routines);
                program->m_pSession = ctx.decoderHandle(s);
                // Only a tag given explicitly links the stage into the connector graph; the
                // default -1 is never registered.
                if (hasEntry(p.m_vVppTag, j)) registerConnector(tag, stage.get());
                task->setParam(stage);
                task->setRepeatCount(p.m_iTime);
                task->addRoutine(first, program, true);
                if (mode == 2) {
                    program->setColorMatrix(colorMatrix);
                    auto secondProgram = std::make_shared<VppProgramParam>(outputs, maxCrop, false, false, cache);
                    secondProgram->setColorMatrix(0);
                    secondProgram->m_pSession = ctx.decoderHandle(s);
                    task->addRoutine(second, secondProgram, true);
                }
            }
            ctx.offer(task);
        }
    }
    return true;
}

}  // namespace sorv
