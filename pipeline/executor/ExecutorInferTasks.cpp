// Task building for inference sections: one routine per enabled device that
// has a loaded resource manager.
#include <string>

#include "PInferExecuteParam.h"
#include "PRoutine.h"
#include "PTask.h"
#include "ProgramParam.h"
#include "TaskBuilding.h"
#include "sorv_log.h"


namespace sorv {

namespace {

// Replaces every '%' in text, for example "net_%.xml" with "32" gives "net_32.xml". Each search
// resumes after the inserted text, so a '%' inside the replacement is not replaced again.
std::string replacePercent(std::string text, const char* with) {
    const std::string replacement(with);
    for (size_t at = text.find('%'); at != std::string::npos; at = text.find('%', at + replacement.size())) {
        text.replace(at, 1, replacement);
    }
    return text;
}

// Only these four device types build inference routines; managers of other types are skipped.
bool isInferenceType(DeviceType type) {
    return type == DEVICE_CPU || type == DEVICE_GPU_GENX || type == DEVICE_VPU_MOVI || type == DEVICE_MULTI;
}

// The input count of an inference wrapper's networks; 0 for other routines.
int inputCountOf(Routine* routine) {
    // Tries each inference wrapper type in turn and returns the first match's input count.
    if (auto* r = dynamic_cast<PCpuInferenceRoutine*>(routine)) return r->getInputCount();
    if (auto* r = dynamic_cast<PGenXInferenceRoutine*>(routine)) return r->getInputCount();
    if (auto* r = dynamic_cast<PMoviInferenceRoutine*>(routine)) return r->getInputCount();
    if (auto* r = dynamic_cast<PMultiDevInferenceRoutine*>(routine)) return r->getInputCount();
    return 0;
}

}  // namespace

// The [System] share flag of the device type; any other type never shares.
bool Executor::sharesNetworks(DeviceType type) const {
    const Parser& p = *parser;
    switch (type) {
        case DEVICE_CPU: return p.m_bCpuShareNet;
        case DEVICE_GPU_GENX: return p.m_bGpuShareNet;
        case DEVICE_VPU_MOVI: return p.m_bVpuShareNet;
        case DEVICE_MULTI: return p.m_bMultiShareNet;
        default: return false;
    }
}

// For each model section and stream it makes one task, adding a routine for each loaded manager
// whose type is an inference type and whose bit is set in the device mask. It changes the parser
// store: it pads the weight and score lists and can append a multi-device config.
bool Executor::buildInferenceTasks(BuildContext& ctx) {
    Parser& p = *parser;
    const int mask = p.m_iInferDeviceMask;
    for (size_t j = 0; j < p.m_vInferModel.size(); ++j) {
        const int section = static_cast<int>(j);
        const int tag = entryOr(p.m_vInferTag, j, -1);
        const int batch = entryOr(p.m_vInferBatch, j, 1);
        const int group = entryOr(p.m_vInferGroup, j, 1);
        // Worked out once per section from the graph inputs; it stays empty when the section has a
        // pre-processing hook or no tag.
        const std::string defaultInput = defaultInputName(ctx, tag, p.m_InferPreProc, j);
        // The command line and the tuning ranges reach the store unchecked.
        if (batch < 1) {
            SORV_LOG_ERROR("Invalid Inference batch!\n");
            SORV_LOG_ERROR("Inference section %d: batch %d is below 1\n", section, batch);
            return false;
        }
        if (group < 1) {
            SORV_LOG_ERROR("Invalid Inference group!\n");
            SORV_LOG_ERROR("Inference section %d: group %d is below 1\n", section, group);
            return false;
        }
        for (int s = 0; s < ctx.density; ++s) {
            std::shared_ptr<Task> task = ctx.task(StageKind::Inference, j, s, "Inference");
            if (!task) return false;
            std::string model = p.m_vInferModel[j];
            std::string weight = textEntry(p.m_vInferWeight, j);
            std::vector<std::shared_ptr<Routine>> routines;
            std::vector<std::shared_ptr<ProgramParam>> programs;
            for (const auto& manager : ctx.devices) {
                if (!manager) continue;
                const DeviceType type = manager->getType();
                // Device types are tested as bits of the mask; a manager whose bit is clear gets
                // no routine.
                if (!isInferenceType(type) || (mask & type) == 0) continue;
                DeviceParam device;
                std::shared_ptr<Routine> routine;
                StringMap* config = nullptr;
                // GPU and VPU substitute "16" for '%' in the model and weight paths. The CPU case
                // takes the else branch below and gets "32", so "net_%.xml" becomes "net_16.xml"
                // on GPU and "net_32.xml" on CPU.
                const char* percent = "16";
                if (type == DEVICE_MULTI) {
                    device.m_iWeight = 0;
                    routine = std::make_shared<PMultiDevInferenceRoutine>(device);
                    // At most one global copy is appended, and std::min picks the last entry when
                    // j is still past the end. For example, with an empty list and j = 2, one push
                    // gives size 1 and index min(2, 0) = 0.
                    if (!hasEntry(p.m_vMultiDeviceCfgPerModel, j)) p.m_vMultiDeviceCfgPerModel.push_back(p.m_mMultiDeviceCfg);
                    config = &p.m_vMultiDeviceCfgPerModel[std::min(j, p.m_vMultiDeviceCfgPerModel.size() - 1)];
                } else {
                    std::vector<int>* weights = &p.m_vInferCpuWeight;
                    std::vector<double>* scores = &p.m_vInferCpuScaleScore;
                    config = &p.m_mCpuDeviceCfg;
                    if (type == DEVICE_GPU_GENX) {
                        weights = &p.m_vInferGpuWeight;
                        scores = &p.m_vInferGpuScaleScore;
                        config = &p.m_mGpuDeviceCfg;
                    } else if (type == DEVICE_VPU_MOVI) {
                        weights = &p.m_vInferVpuWeight;
                        scores = &p.m_vInferVpuScaleScore;
                        config = &p.m_mVpuDeviceCfg;
                    } else {
                        percent = "32";
                    }
                    while (weights->size() <= j) weights->push_back(1);
                    device.m_iWeight = (*weights)[j];
                    if (type == DEVICE_CPU) {
                        routine = std::make_shared<PCpuInferenceRoutine>(device);
                    } else if (type == DEVICE_GPU_GENX) {
                        routine = std::make_shared<PGenXInferenceRoutine>(device);
                    } else {
                        routine = std::make_shared<PMoviInferenceRoutine>(device);
                    }
                    while (scores->size() <= j) scores->push_back(1.0);
                    routine->setScaleScore((*scores)[j]);
                }
                // The section's own entries go into its routine's copy of the
                // device map: written into the store's map they would stay
                // there for the sections after it, whose routines would run
                // with this section's thread count.
                StringMap cfg = *config;
                // The section's entry is used as it is, even when it is not positive; otherwise
                // the global count is used when positive, and otherwise the device map's own value
                // stays.
                if (hasEntry(p.m_vInferNReq, j)) {
                    cfg["ASYNC_DEPTH"] = std::to_string(p.m_vInferNReq[j]);
                } else if (p.m_iNReq > 0) {
                    cfg["ASYNC_DEPTH"] = std::to_string(p.m_iNReq);
                }
                if (type == DEVICE_CPU) {
                    // Throughput streams come from the section entry, then a positive global
                    // value, then 1. The thread count is threads per stream times streams, so 4
                    // per stream and 2 streams give "8".
                    int streams = hasEntry(p.m_vInferCpuThroughputStreams, j) ? p.m_vInferCpuThroughputStreams[j]
                                  : p.m_iCpuThroughputStreams > 0                ? p.m_iCpuThroughputStreams
                                                                                 : 1;
                    cfg["CPU_THROUGHPUT_STREAMS"] = std::to_string(streams);
                    if (hasEntry(p.m_vInferCpuThreadsPerStream, j)) {
                        cfg["CPU_THREADS_NUM"] = std::to_string(p.m_vInferCpuThreadsPerStream[j] * streams);
                    } else if (p.m_iCpuThreadsPerStream > 0) {
                        cfg["CPU_THREADS_NUM"] = std::to_string(p.m_iCpuThreadsPerStream * streams);
                    }
                    if (hasEntry(p.m_vInferCpuBindThread, j)) cfg["CPU_BIND_THREAD"] = p.m_vInferCpuBindThread[j];
                }
                routine->setConfig(cfg);
                // Stages of this pipeline on this device share loaded
                // networks when its [System] <device>_share_net says so,
                // and never with another pipeline's.
                routine->setConfig({{"ShareNetworkGroup", sharesNetworks(type) ? m_strShareGroup : ""}});
                if (!defaultInput.empty()) routine->setConfig({{"DEFAULT_INPUT_NAME", defaultInput}});
                routines.push_back(routine);

                const std::string devModel = replacePercent(model, percent);
                const std::string devWeight = replacePercent(weight, percent);
                // Every device gets the same precisions, layout and batch; only the '%' in the
                // paths differs.
                InferProgramParam base(devModel, devWeight, F32, I8, F32, bfyx, batch, 1, 1, false, -1);
                std::shared_ptr<InferProgramParam> program;
                if (type == DEVICE_VPU_MOVI) {
                    auto movi = std::make_shared<MoviInferProgramParam>(base);
                    movi->m_bHwConfig = p.m_bVpuHwConfig;
                    movi->m_bBindDevice = !p.m_bUnbindVpu;
                    auto mode = p.m_mVpuDeviceCfg.find("VPU_MODE");
                    // Bypass mode is read from the store's VPU map, not from this section's copy
                    // cfg.
                    movi->m_bBypassMode = mode != p.m_mVpuDeviceCfg.end() && mode->second == "bypass";
                    movi->m_iMoviOption = -1;
                    movi->m_strHwConfig =
                        p.m_bVpuHwConfig && p.m_strVpuHwConfig.size() > 1 ? p.m_strVpuHwConfig : std::string();
                    program = movi;
                } else {
                    program = std::make_shared<InferProgramParam>(base);
                }
                programs.push_back(program);
                // The count is keyed by the program together with the config the routine actually
                // received.
                loadedNetworks[std::make_pair(std::shared_ptr<ProgramParam>(program), cfg)] += 1;
            }
            // A section that matched no manager fails the whole build.
            if (routines.empty()) {
                SORV_LOG_ERROR("Inference section %d: no loaded device manager serves its devices\n", section);
                return false;
            }
            auto callbacks = callbackConfig(p.m_InferGetObject, &p.m_InferPreProc, p.m_InferPostProc, section, s);
            auto stage = std::make_shared<PInferExecuteParam>(p.m_bPipeline, tag, batch, group, callbacks,
                                                              std::weak_ptr<Task>(task));
            // Registration depends on the section having a tag entry, not on the tag's value.
            if (hasEntry(p.m_vInferTag, j)) registerConnector(tag, stage.get());
            task->setParam(stage);
            task->setRepeatCount(p.m_iTime);
            applyThreadCount(*task, p.m_vInferThread, j, p.m_iThread);
            applyThreadGroup(*task, p.m_vInferThreadGroup, j);
            int previous = 0;
            // Routines are added in manager order. A count that differs from a nonzero previous
            // one is only logged, and the stage gets the last routine's count: counts 2, 2, 3 log
            // once and give 3, and a 0 in between resets the comparison.
            for (size_t k = 0; k < routines.size(); ++k) {
                task->addRoutine(routines[k], programs[k], true);
                int count = isInferenceType(routines[k]->getTypes()) ? inputCountOf(routines[k].get()) : 0;
                if (count != previous && previous != 0) {
                    SORV_LOG_ERROR("Input counts are different for different routine!\n");
                }
                previous = count;
            }
            stage->updateInputCount(previous);
            ctx.offer(task);
        }
    }
    return true;
}

}  // namespace sorv
