// Task building: the walk over the stage kinds, the rules they share and the
// image inputs.
#include "Callback.h"
#include "DeviceManagerIF.h"
#include "TaskBuilding.h"
#include "sorv_log.h"

namespace sorv {

std::shared_ptr<Task> Executor::BuildContext::task(StageKind kind, size_t j, int s, const char* section) {
    int k = static_cast<int>(kind);
    size_t index = base[k] + static_cast<size_t>(s) * sections[k] + j;
    if (index >= tasks.size() || !tasks[index]) {
        SORV_LOG_ERROR("%s section %d: no task at index %d\n", section, static_cast<int>(j), static_cast<int>(index));
        return nullptr;
    }
    return tasks[index];
}

void Executor::BuildContext::offer(const std::shared_ptr<Task>& t) {
    if (scheduler) scheduler->addTask(t, 1);
}

std::map<std::string, std::string> Executor::callbackConfig(const PyObjectHookList& getObject, const PyHookList* pre,
                                                            const PyHookList& post, int section, int stream) {
    size_t j = static_cast<size_t>(section);
    std::map<std::string, std::string> cfg{{"Type", "Python"}};
    cfg["GetObjectFile"] = textEntry(getObject.m_vFile, j);
    cfg["GetObjectFunc"] = textEntry(getObject.m_vFunc, j);
    cfg["GetObjectParam"] = filterGetParam(textEntry(getObject.m_vParam, j), stream);
    if (pre != nullptr) {
        cfg["PreProcFile"] = textEntry(pre->m_vFile, j);
        cfg["PreProcFunc"] = textEntry(pre->m_vFunc, j);
    }
    cfg["PostProcFile"] = textEntry(post.m_vFile, j);
    cfg["PostProcFunc"] = textEntry(post.m_vFunc, j);
    // Hooks see the frame numbers the run's outputs carry: over the whole
    // run for image inputs (set before each pass is built).
    cfg[Callback::kFirstFrameKey] = std::to_string(m_iPassFirst);
    return cfg;
}

void Executor::registerConnector(int tag, Connector* connector) { connectors[tag].push_back(connector); }

bool Executor::initTask(TaskList& taskList, std::shared_ptr<Scheduler> sched) {
    if (!parser) return true;
    const Parser& p = *parser;
    BuildContext ctx(taskList, sched);
    ctx.density = p.m_iDensity;
    const std::array<size_t, kStageKinds> counts = sectionCounts();
    size_t base = 0;
    for (int k = 0; k < static_cast<int>(StageKind::Count); ++k) {
        ctx.sections[k] = counts[k];
        ctx.base[k] = base;
        base += counts[k] * static_cast<size_t>(ctx.density > 0 ? ctx.density : 0);
    }
    DeviceManagerIF::GetDeviceManager()->GetAllResourceByType(DEVICE_ALL, ctx.devices);
    if (p.m_bPipeline) {
        // A text the executor refuses is reported when the graph is wired.
        std::string why;
        ctx.readGraph(parsedGraph(why));
    }

    bool ok = buildDemuxTasks(ctx) && buildDecodeTasks(ctx) && buildEncodeTasks(ctx);
    if (ok) buildImageInputs();
    ok = ok && buildVppTasks(ctx) && buildGenericTasks(ctx) && buildInferenceTasks(ctx);
    if (ok) placeByOwnAffinity(taskList);
    return ok;
}

void Executor::placeByOwnAffinity(TaskList& taskList) {
    // The resource managers are the process's, shared by every pipeline
    // the process runs: the pipeline's affinity goes with each request of
    // its routines rather than into the managers, where it would hold for
    // the other pipelines too.
    auto affinity = parser->m_mDeviceMgrCfg.find("CPUAffinity");
    if (affinity == parser->m_mDeviceMgrCfg.end()) return;
    for (const auto& task : taskList) {
        std::vector<std::shared_ptr<Routine>> routines;
        if (!task || !task->getRoutineSet(routines)) continue;
        for (const auto& routine : routines) routine->setConfig({{"PlacementAffinity", affinity->second}});
    }
}

void Executor::buildImageInputs() {
    for (int tag : parser->m_vImageInputTag) {
        imageInputConnectors.push_back(std::make_unique<Connector>(tag, EP_TYPE_IMAGE_INPUT));
        if (tag != -1) registerConnector(tag, imageInputConnectors.back().get());
    }
}

}  // namespace sorv
