#include "StageGraph.h"

#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "ConfigValues.h"
#include "TaskDependence.h"

namespace sorv {
namespace cfg {
namespace {

// One stage the executor builds, as the graph sees it.
struct Stage {
    const char* section;
    bool tagged;
    int tag;
    bool reads;  // takes its frames from other stages
};

// The stages of a store in the executor's order of building: one per
// element of the list that counts its kind, with the tag of the same place.
std::vector<Stage> stagesOf(const Parser& p) {
    std::vector<Stage> stages;
    auto add = [&stages](const char* section, size_t count, const std::vector<int>& tags, bool reads) {
        for (size_t j = 0; j < count; ++j) {
            const bool tagged = j < tags.size();
            stages.push_back(Stage{section, tagged, tagged ? tags[j] : -1, reads});
        }
    };
    add("[ImageInput]", p.m_vImageInputTag.size(), p.m_vImageInputTag, false);
    add("[Inference]", p.m_vInferModel.size(), p.m_vInferTag, true);
    add("[Demux]", p.m_vDemuxUrl.size(), p.m_vDemuxTag, false);
    for (size_t j = 0; j < p.m_vDecUrl.size(); ++j) {
        const bool tagged = j < p.m_vDecTag.size();
        stages.push_back(Stage{"[Decode]", tagged, tagged ? p.m_vDecTag[j] : -1, p.m_vDecUrl[j] == "packet"});
    }
    add("[Encode]", p.m_vEncUrl.size(), p.m_vEncTag, true);
    add("[Vpp]", p.m_vVppMode.size(), p.m_vVppTag, true);
    add("[Generic]", p.m_vGenericTag.size(), p.m_vGenericTag, true);
    return stages;
}

// Tags of the nodes reachable from the heads of one segment ("|" chain).
std::set<int> segmentTags(const TaskDependence::Ptr& first) {
    std::set<int> tags;
    for (const TaskDependence* n : TaskDependence::segmentNodes(first)) tags.insert(n->m_iTaskTag);
    return tags;
}

std::string joinTags(const std::set<int>& tags) {
    std::string text;
    for (int t : tags) text += (text.empty() ? "" : ", ") + std::to_string(t);
    return text.empty() ? "none" : text;
}

}  // namespace

std::string stageGraphFault(const Parser& store) {
    if (!store.m_bPipeline) return "";
    if (store.m_strGraph.empty()) {
        return "[System] pipeline=true joins the stages by the stage graph, and no graph line gives one";
    }
    std::string why;
    const TaskDependence::Ptr root = TaskDependence::parseStrict(store.m_strGraph, kStageTagLimit, why);
    if (!root) return "the stage graph is refused: " + why;

    // Only the first segment is wired; a stage it leaves out would wait for
    // frames that never come, and a tag no stage carries wires nothing
    // where the text promised a connection.
    const std::set<int> wired = segmentTags(root);
    std::set<int> later;
    for (auto group = root->m_pNextGroup; group; group = group->m_pNextGroup) {
        for (int t : segmentTags(group)) later.insert(t);
    }
    const std::vector<Stage> stages = stagesOf(store);
    std::map<int, const Stage*> byTag;  // the first stage of each tag
    for (const Stage& s : stages) {
        if (s.tagged) byTag.emplace(s.tag, &s);
    }
    std::set<int> present;
    for (const auto& entry : byTag) present.insert(entry.first);
    for (int tag : wired) {
        if (present.count(tag) == 0) {
            return "it names stage " + std::to_string(tag) + ", which no section has (the sections' tags: " +
                   joinTags(present) + ")";
        }
    }
    for (const auto& entry : byTag) {
        const int tag = entry.first;
        if (wired.count(tag) != 0) continue;
        const std::string section = entry.second->section;
        if (tag < 0 || tag >= kStageTagLimit) {
            return "the " + section + " section with tag " + std::to_string(tag) +
                   " cannot be in it: stage tags are 0 to " + std::to_string(kStageTagLimit - 1);
        }
        if (later.count(tag) != 0) {
            return "the " + section + " section with tag " + std::to_string(tag) +
                   " is named only after its first ';', and only the first part is wired";
        }
        return "the " + section + " section with tag " + std::to_string(tag) + " is not in it";
    }
    for (const Stage& s : stages) {
        if (!s.tagged) {
            const bool vowel = std::strchr("AEIOU", s.section[1]) != nullptr;
            return std::string(vowel ? "an " : "a ") + s.section +
                   " section has no tag: with [System] pipeline=true every stage needs a tag that the stage graph "
                   "names";
        }
    }
    std::set<int> fed;  // tags given an input by the first segment
    for (const TaskDependence* n : TaskDependence::segmentNodes(root)) {
        for (const auto& dep : n->m_vDepends) {
            if (dep) fed.insert(n->m_iTaskTag);
        }
    }
    for (const auto& entry : byTag) {
        for (const Stage& s : stages) {
            if (s.tag != entry.first || !s.reads || fed.count(s.tag) != 0) continue;
            return "the " + std::string(s.section) + " stage with tag " + std::to_string(s.tag) +
                   " takes its frames from other stages, but the stage graph gives it none";
        }
    }
    return "";
}

std::string stageGraphRefusal(const Parser& store) {
    const std::string fault = stageGraphFault(store);
    if (fault.empty()) return "";
    if (!store.m_strGraphLine.empty()) return "Invalid System graph! " + store.m_strGraphLine + ": " + fault;
    if (store.m_strGraph.empty()) return "Invalid System graph! " + fault;
    return "Invalid System graph! The stage graph \"" + store.m_strGraph + "\": " + fault;
}

}  // namespace cfg
}  // namespace sorv
