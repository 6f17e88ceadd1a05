#include "StageGraph.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include "ConfigValues.h"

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

// Visits the stages of a store in the executor's order of building: one per
// element of the list that counts its kind, with the tag of the same place.
// `visit` returns false to stop; forEachStage then returns false too.
template <class Visit>
bool forEachStage(const Parser& p, Visit visit) {
    auto kind = [&visit](const char* section, size_t count, const std::vector<int>& tags, bool reads) {
        for (size_t j = 0; j < count; ++j) {
            const bool tagged = j < tags.size();
            if (!visit(Stage{section, tagged, tagged ? tags[j] : -1, reads})) return false;
        }
        return true;
    };
    if (!kind("[ImageInput]", p.m_vImageInputTag.size(), p.m_vImageInputTag, false)) return false;
    if (!kind("[Inference]", p.m_vInferModel.size(), p.m_vInferTag, true)) return false;
    if (!kind("[Demux]", p.m_vDemuxUrl.size(), p.m_vDemuxTag, false)) return false;
    for (size_t j = 0; j < p.m_vDecUrl.size(); ++j) {
        const bool tagged = j < p.m_vDecTag.size();
        if (!visit(Stage{"[Decode]", tagged, tagged ? p.m_vDecTag[j] : -1, p.m_vDecUrl[j] == "packet"})) return false;
    }
    if (!kind("[Encode]", p.m_vEncUrl.size(), p.m_vEncTag, true)) return false;
    if (!kind("[Vpp]", p.m_vVppMode.size(), p.m_vVppTag, true)) return false;
    return kind("[Generic]", p.m_vGenericTag.size(), p.m_vGenericTag, true);
}

// Per stage tag (all below kStageTagLimit: the parse refuses others).
using TagFlags = std::array<bool, kStageTagLimit>;

// Marks the tags of the nodes reachable from the heads of one segment ("|"
// chain) in `named`, and in `fed` those given an input there. A plain tag
// names one node throughout its segment, so each tag is walked once.
void markSegment(const TaskDependence::Ptr& first, TagFlags& named, TagFlags* fed) {
    TagFlags seen{};
    std::vector<const TaskDependence*> stack;
    for (auto head = first; head; head = head->m_pNext) stack.push_back(head.get());
    while (!stack.empty()) {
        const TaskDependence* n = stack.back();
        stack.pop_back();
        if (seen[n->m_iTaskTag]) continue;
        seen[n->m_iTaskTag] = named[n->m_iTaskTag] = true;
        for (const auto& d : n->m_vDepends) {
            if (!d) continue;
            if (fed) (*fed)[n->m_iTaskTag] = true;
            stack.push_back(d.get());
        }
    }
}

bool inRange(int tag) { return tag >= 0 && tag < kStageTagLimit; }

}  // namespace

const TaskDependence::Ptr& GraphParse::of(const std::string& text, std::string& why) {
    if (!m_bDone || text != m_strText) {
        m_strText = text;
        m_strWhy.clear();
        m_spRoot = TaskDependence::parseStrict(text, kStageTagLimit, m_strWhy);
        m_bDone = true;
    }
    why = m_strWhy;
    return m_spRoot;
}

std::string stageGraphFault(const Parser& store, GraphParse& parse) {
    if (!store.m_bPipeline) return "";
    if (store.m_strGraph.empty()) {
        return "[System] pipeline=true joins the stages by the stage graph, and no graph line gives one";
    }
    std::string why;
    const TaskDependence::Ptr& root = parse.of(store.m_strGraph, why);
    if (!root) return "the stage graph is refused: " + why;

    // Only the first segment is wired; a stage it leaves out would wait for
    // frames that never come, and a tag no stage carries wires nothing
    // where the text promised a connection.
    TagFlags wired{}, fed{}, later{};
    markSegment(root, wired, &fed);
    for (auto group = root->m_pNextGroup; group; group = group->m_pNextGroup) markSegment(group, later, nullptr);

    std::array<const char*, kStageTagLimit> sectionOf{};  // the first stage of each tag
    std::string fault;
    forEachStage(store, [&](const Stage& s) {
        if (s.tagged && inRange(s.tag) && sectionOf[s.tag] == nullptr) sectionOf[s.tag] = s.section;
        return true;
    });
    for (int tag = 0; tag < kStageTagLimit; ++tag) {
        if (!wired[tag] || sectionOf[tag] != nullptr) continue;
        std::string present;
        for (int t = 0; t < kStageTagLimit; ++t) {
            if (sectionOf[t] != nullptr) present += (present.empty() ? "" : ", ") + std::to_string(t);
        }
        return "it names stage " + std::to_string(tag) + ", which no section has (the sections' tags: " +
               (present.empty() ? "none" : present) + ")";
    }
    // A tag outside the graph's range comes only from the command line,
    // which checks no value.
    forEachStage(store, [&](const Stage& s) {
        if (!s.tagged || inRange(s.tag)) return true;
        fault = "the " + std::string(s.section) + " section with tag " + std::to_string(s.tag) +
                " cannot be in it: stage tags are 0 to " + std::to_string(kStageTagLimit - 1);
        return false;
    });
    if (!fault.empty()) return fault;
    for (int tag = 0; tag < kStageTagLimit; ++tag) {
        if (sectionOf[tag] == nullptr || wired[tag]) continue;
        const std::string section = sectionOf[tag];
        if (later[tag]) {
            return "the " + section + " section with tag " + std::to_string(tag) +
                   " is named only after its first ';', and only the first part is wired";
        }
        return "the " + section + " section with tag " + std::to_string(tag) + " is not in it";
    }
    forEachStage(store, [&](const Stage& s) {
        if (s.tagged) return true;
        const bool vowel = std::strchr("AEIOU", s.section[1]) != nullptr;
        fault = std::string(vowel ? "an " : "a ") + s.section +
                " section has no tag: with [System] pipeline=true every stage needs a tag that the stage graph names";
        return false;
    });
    if (!fault.empty()) return fault;
    // The stages that read frames, by tag: each must be given an input.
    std::array<const char*, kStageTagLimit> reader{};
    forEachStage(store, [&](const Stage& s) {
        if (s.reads && !fed[s.tag] && reader[s.tag] == nullptr) reader[s.tag] = s.section;
        return true;
    });
    for (int tag = 0; tag < kStageTagLimit; ++tag) {
        if (reader[tag] == nullptr) continue;
        return "the " + std::string(reader[tag]) + " stage with tag " + std::to_string(tag) +
               " takes its frames from other stages, but the stage graph gives it none";
    }
    return "";
}

std::string stageGraphRefusal(const Parser& store, GraphParse& parse) {
    const std::string fault = stageGraphFault(store, parse);
    if (fault.empty()) return "";
    if (!store.m_strGraphLine.empty()) return "Invalid System graph! " + store.m_strGraphLine + ": " + fault;
    if (store.m_strGraph.empty()) return "Invalid System graph! " + fault;
    return "Invalid System graph! The stage graph \"" + store.m_strGraph + "\": " + fault;
}

}  // namespace cfg
}  // namespace sorv
