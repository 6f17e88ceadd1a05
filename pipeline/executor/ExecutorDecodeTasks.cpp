// Task building for demultiplex and decode sections.
#include <string>

#include "DecodeRoutines.h"
#include "PDecExecuteParam.h"
#include "PDemuxExecuteParam.h"
#include "ProgramParam.h"
#include "TaskBuilding.h"
#include "sorv_log.h"

namespace sorv {

// For each demux section, and each stream of it, takes the prepared task, gives it a CPU demux
// routine and stage, and offers it to the context. The first missing task or routine returns
// false, and the tasks already built stay in place.
bool Executor::buildDemuxTasks(BuildContext& ctx) {
    const Parser& p = *parser;
    for (size_t j = 0; j < p.m_vDemuxUrl.size(); ++j) {
        const int section = static_cast<int>(j);
        // Built once per section and shared by all its streams; a section without a loop entry
        // gets 0.
        std::map<std::string, std::string> cfg{{"LOOP", std::to_string(entryOr(p.m_vDemuxLoop, j, 0))}};
        const std::string url = p.m_vDemuxUrl[j];
        const int tag = entryOr(p.m_vDemuxTag, j, -1);
        for (int s = 0; s < ctx.density; ++s) {
            std::shared_ptr<Task> task = ctx.task(StageKind::Demux, j, s, "Demux");
            if (!task) return false;
            DeviceParam device;
            device.m_iWeight = 1;
            std::shared_ptr<Routine> routine = Routine::getRoutine(ROUTINE_TYPE_CPU_DEMUX, device);
            if (!routine) {
                SORV_LOG_ERROR("Demux section %d: the demux routine could not be made\n", section);
                return false;
            }
            auto program = std::make_shared<DemuxProgramParam>(url);
            routine->setScaleScore(1.0);
            routine->setConfig(cfg);
            auto callbacks = callbackConfig(p.m_DemuxGetObject, nullptr, p.m_DemuxPostProc, section, s);
            auto stage = std::make_shared<PDemuxExecuteParam>(p.m_bPipeline, tag, url, callbacks, routine,
                                                              p.m_bOutputPts, p.m_bOutputSourceUrl);
            // Untagged stages get no connector and so take no part in the graph wiring.
            if (tag >= 0) registerConnector(tag, stage.get());
            task->setParam(stage);
            task->setRepeatCount(p.m_iTime);
            task->addRoutine(routine, program, true);
            applyThreadGroup(*task, p.m_vDemuxThreadGroup, j);
            ctx.offer(task);
        }
    }
    return true;
}

bool Executor::buildDecodeTasks(BuildContext& ctx) {
    const Parser& p = *parser;
    // Bit value 2 of the decode device mask picks GPU decoding. It also decides whether session
    // handles are collected below.
    const bool gpu = (p.m_iDecDeviceMask & 2) != 0;
    for (size_t j = 0; j < p.m_vDecUrl.size(); ++j) {
        const int section = static_cast<int>(j);
        std::map<std::string, std::string> cfg;
        cfg["BUFFER_QUEUE_SIZE"] = std::to_string(largestOf(1, p.m_vInferGroup));
        // Only a first value: the stream loop below can overwrite ASYNC_DEPTH in this per-section
        // map.
        cfg["ASYNC_DEPTH"] = std::to_string(largestOf(entryOr(p.m_vDecCache, j, 0), p.m_vInferNReq));
        cfg["SKIP"] = std::to_string(entryOr(p.m_vDecSkip, j, 0));
        const std::string url = p.m_vDecUrl[j];
        const int tag = entryOr(p.m_vDecTag, j, -1);
        const int cache = entryOr(p.m_vDecCache, j, 0);
        for (int s = 0; s < ctx.density; ++s) {
            std::shared_ptr<Task> task = ctx.task(StageKind::Decode, j, s, "Decode");
            if (!task) return false;
            DeviceParam device;
            device.m_iWeight = 0;
            std::shared_ptr<Routine> routine =
                Routine::getRoutine(gpu ? ROUTINE_TYPE_GPU_DECODE : ROUTINE_TYPE_CPU_DECODE, device);
            if (!routine) {
                SORV_LOG_ERROR("Decode section %d: the decode routine could not be made\n", section);
                return false;
            }
            std::vector<DecOutput> outputs =
                j < p.m_vvDecOutput.size() ? p.m_vvDecOutput[j] : std::vector<DecOutput>();
            auto program = std::make_shared<PDecProgramParam>(outputs, url, cache);
            // A VPP mode of 0 turns low power on; a missing entry counts as 1, so low power stays
            // off.
            program->setLowPower(entryOr(p.m_vDecVppMode, j, 1) == 0 ? 1 : 0);
            program->setColorMatrix(entryOr(p.m_vDecColorMatrix, j, 0));
            program->setOutputOrigin(entryOr(p.m_vDecOrigin, j, -1));
            routine->setScaleScore(1.0);
            // An explicit per-section request count wins. Otherwise, when the cache entry is
            // missing or below the global count, the global count is used. For example, with cache
            // 4 and a global count of 8 the depth becomes 8; with cache 16 the value from above
            // remains.
            if (hasEntry(p.m_vDecNReq, j)) {
                cfg["ASYNC_DEPTH"] = std::to_string(p.m_vDecNReq[j]);
            } else if (!hasEntry(p.m_vDecCache, j) || p.m_vDecCache[j] < p.m_iNReq) {
                cfg["ASYNC_DEPTH"] = std::to_string(p.m_iNReq);
            }
            // The section's own affinity wins. Failing that, the task manager's "CPUAffinity" is
            // used when present; otherwise the key is left unset.
            if (hasEntry(p.m_vDecCpuAffinity, j)) {
                cfg["CPUAffinity"] = p.m_vDecCpuAffinity[j];
            } else {
                auto it = p.m_mTaskMgrCfg.find("CPUAffinity");
                if (it != p.m_mTaskMgrCfg.end()) cfg["CPUAffinity"] = it->second;
            }
            cfg["LOOP"] = std::to_string(entryOr(p.m_vDecLoop, j, 0));
            routine->setConfig(cfg);
            auto callbacks = callbackConfig(p.m_DecGetObject, nullptr, p.m_DecPostProc, section, s);
            auto stage = std::make_shared<PDecExecuteParam>(p.m_bPipeline, tag, url, callbacks, routine,
                                                            p.m_bOutputPts, p.m_bOutputSourceUrl);
            if (tag != -1) registerConnector(tag, stage.get());
            applyCodecThreads(*routine, applyThreadCount(*task, p.m_vDecThread, j, p.m_iThread));
            task->setParam(stage);
            task->setRepeatCount(p.m_iTime);
            task->addRoutine(routine, program, true);
            applyThreadGroup(*task, p.m_vDecThreadGroup, j);
            // Pushes one handle per GPU decode task in build order, and null when the routine is
            // not a GenXDecodeRoutine.
            if (gpu) {
                auto* decoder = dynamic_cast<GenXDecodeRoutine*>(routine.get());
                ctx.decoderHandles.push_back(decoder != nullptr ? decoder->getSessionHandle() : nullptr);
            }
            ctx.offer(task);
        }
    }
    return true;
}

}  // namespace sorv
