// The input a scaling or inference stage without a pre-processing hook takes
// by default: the first output of the stage before it in the stage graph,
// under the name it arrives with. The routines use it when no
// "INPUT_NAME" is configured (see the routine library's README).
#include <algorithm>
#include <string>

#include "BufferNames.h"
#include "TaskBuilding.h"
#include "TaskDependence.h"

namespace sorv {

void Executor::BuildContext::readGraph(const std::shared_ptr<TaskDependence>& root) {
    graphInputs.clear();
    for (const TaskDependence* node : TaskDependence::segmentNodes(root)) {
        std::vector<int>& inputs = graphInputs[node->m_iTaskTag];
        for (const auto& dep : node->m_vDepends) {
            if (dep && std::find(inputs.begin(), inputs.end(), dep->m_iTaskTag) == inputs.end()) {
                inputs.push_back(dep->m_iTaskTag);
            }
        }
    }
}

std::string Executor::firstOutputName(int tag) const {
    const Parser& p = *parser;
    const std::string prefix = std::to_string(tag) + "-";
    for (size_t k = 0; k < p.m_vVppTag.size() && k < p.m_vVppMode.size(); ++k) {
        if (p.m_vVppTag[k] != tag) continue;
        const bool builds = p.m_vVppMode[k] >= 0 && p.m_vVppMode[k] <= 2;
        const bool outputs = k < p.m_vvVppCropX.size() && !p.m_vvVppCropX[k].empty();
        return builds && outputs ? prefix + scalingOutputName(0) : std::string();
    }
    for (size_t k = 0; k < p.m_vDecTag.size() && k < p.m_vDecUrl.size(); ++k) {
        if (p.m_vDecTag[k] != tag) continue;
        // An output of the picture's own size is named after the stream's
        // size, which only the decoder learns; the routine finds it then.
        if (k >= p.m_vvDecOutput.size() || p.m_vvDecOutput[k].empty()) return std::string();
        const DecOutput& first = p.m_vvDecOutput[k].front();
        if (first.m_iWidth <= 0 || first.m_iHeight <= 0) return std::string();
        return prefix + decodeOutputName(first.m_iWidth, first.m_iHeight);
    }
    return std::string();
}

std::string Executor::defaultInputName(const BuildContext& ctx, int tag, const PyHookList& pre, size_t j) const {
    // A pre-processing hook decides what the stage reads.
    if (tag < 0 || !textEntry(pre.m_vFile, j).empty()) return std::string();
    auto inputs = ctx.graphInputs.find(tag);
    if (inputs == ctx.graphInputs.end()) return std::string();
    for (int from : inputs->second) {
        std::string name = firstOutputName(from);
        if (!name.empty()) return name;
    }
    return std::string();
}

}  // namespace sorv
