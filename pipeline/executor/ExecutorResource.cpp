// The executor's device resources: loading and releasing the resource
// managers the configuration needs, inference-core sharing, the pipeline's log
// mask and the particle-swarm scheduler.
#include "DeviceManagerIF.h"
#include "Executor.h"
#include "LoadParam.h"
#include "sorv_log.h"

namespace sorv {

namespace {

const DeviceType kLoadOrder[] = {DEVICE_CPU, DEVICE_GPU_GENX, DEVICE_VPU_MOVI, DEVICE_MULTI};

}  // namespace

int Executor::neededDevices() {
    const Parser& p = *parser;
    int needed = 0;
    if (((p.m_iInferDeviceMask | p.m_iDecDeviceMask | p.m_iVppDeviceMask | p.m_iEncDeviceMask | p.m_iMultiDeviceMask) &
         1) != 0 ||
        !p.m_vDemuxUrl.empty() || !p.m_vGenericTag.empty()) {
        needed |= DEVICE_CPU;
    }
    if (((p.m_iInferDeviceMask | p.m_iDecDeviceMask | p.m_iVppDeviceMask | p.m_iMultiDeviceMask) & 2) != 0) {
        needed |= DEVICE_GPU_GENX;
    }
    if (((p.m_iInferDeviceMask | p.m_iMultiDeviceMask) & 4) != 0) needed |= DEVICE_VPU_MOVI;
    if ((p.m_iInferDeviceMask & 16) != 0) needed |= DEVICE_MULTI;
    return needed;
}

void Executor::loadResource() {
    if (!parser) return;
    DeviceManagerIF* dm = DeviceManagerIF::GetDeviceManager();
    const int needed = neededDevices();
    for (DeviceType type : kLoadOrder) {
        if ((needed & type) == 0) continue;
        int interval = 50;
        switch (type) {
            case DEVICE_CPU: interval = parser->m_iCpuMonitorRatio; break;
            case DEVICE_GPU_GENX: interval = parser->m_iGpuMonitorRatio; break;
            case DEVICE_VPU_MOVI: interval = parser->m_iVpuMonitorRatio; break;
            default: interval = parser->m_iMultiMonitorRatio; break;
        }
        LoadParam param(type, "", "", interval <= 100000, interval);
        dm->LoadResource(&param);
    }
}

void Executor::configResource() {
    if (!parser) return;
    const Parser& p = *parser;
    InferenceResMapIF::getInferenceEngineCoreResourceMap()->init(1);
    // Network sharing ([System] cpu_share_net ...) is not switched on the
    // map: the map is the process's, and its switch would let every later
    // pipeline's stages share networks with any other pipeline's. Each
    // inference routine is told its pipeline's sharing instead
    // (buildInferenceTasks).
    // The pipeline's affinity is not handed to the task manager or the
    // device manager here: both are the process's, and what they are given
    // holds for every pipeline after this one. The task manager gets it only
    // while this pipeline's queues are made (initTaskQueue), the resource
    // managers with each request of its routines (placeByOwnAffinity).
    // The mask governs the lines written for this pipeline only: other
    // pipelines of the process (the agent's clients') keep their own, and
    // the process keeps its own for the threads that work for no pipeline.
    m_spLogMask->set(static_cast<LogMask>(p.m_iLog));
    m_bLogMaskSet.store(true);
}

std::shared_ptr<Scheduler> Executor::configPSO() {
    if (!parser || !parser->m_bPsoRuntime) return nullptr;
    const Parser& p = *parser;
    const int mask = p.m_iInferDeviceMask;
    int devices = DEVICE_ALL;
    if ((mask & DEVICE_CPU) && (mask & ~DEVICE_CPU)) {
        devices = DEVICE_ALL & ~DEVICE_CPU;
    } else if ((mask & DEVICE_GPU_GENX) && (mask & ~DEVICE_GPU_GENX)) {
        devices = DEVICE_ALL & ~DEVICE_GPU_GENX;
    }
    auto pso = std::make_shared<PSOScheduler>(p.m_dPsoUpdateMax, p.m_dPsoUpdateMin, p.m_dPsoScaleMax, p.m_dPsoScaleMin,
                                              p.m_dPsoUpdateWeight, p.m_dPsoUpdateCp, p.m_dPsoUpdateCg,
                                              p.m_iPsoIterNum, p.m_iPsoSwarmNum, static_cast<DeviceType>(devices),
                                              p.m_iStatRatio, 0.2);
    if (pso->getType() == 1) pso->prepare();
    return pso;
}

void Executor::UnloadResource() {
    if (!parser) return;
    DeviceManagerIF* dm = DeviceManagerIF::GetDeviceManager();
    std::vector<ResourceManagerIF::Ptr> managers;
    const int needed = neededDevices();
    for (DeviceType type : kLoadOrder) {
        if ((needed & type) != 0) dm->GetAllResourceByType(type, managers);
    }
    dm->UnloadResource(managers);
    InferenceResMapIF::resetIeCore(loadedNetworks);
    loadedNetworks.clear();
}

}  // namespace sorv
