// Stage graph wiring from the dependence text of [System] graph, and the
// output forwarder on the output stages.
#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "Executor.h"
#include "sorv_log.h"

#include "TaskDependence.h"

namespace sorv {

namespace {

// Most dependency visits one wiring may make. A stage mentioned several
// times is wired once per mention, so a text of repeated mentions could
// otherwise ask for exponentially many visits.
constexpr size_t kMaxWiringVisits = 4096;

// Section header of a connector's stage kind, for messages.
const char* sectionOf(EPType type) {
    switch (type) {
        case EP_TYPE_DECODE: return "[Decode]";
        case EP_TYPE_VPP: return "[Vpp]";
        case EP_TYPE_INFER: return "[Inference]";
        case EP_TYPE_DEMUX: return "[Demux]";
        case EP_TYPE_ENCODE: return "[Encode]";
        case EP_TYPE_IMAGE_INPUT: return "[ImageInput]";
        case EP_TYPE_GENERIC: return "[Generic]";
        default: return "stage";
    }
}

// Tags of the nodes reachable from the heads of one segment ("|" chain).
std::set<int> segmentTags(const std::shared_ptr<TaskDependence>& first) {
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

void Executor::setConnected(bool connected) {
    std::lock_guard<std::recursive_mutex> lock(m_mtxState);
    for (auto& entry : connectors) {
        for (Connector* c : entry.second) c->setConnected(connected);
    }
}

void Executor::registerForwarder(Connector* connector, std::vector<Connector*>& forwarded) {
    if (std::find(forwarded.begin(), forwarded.end(), connector) != forwarded.end()) return;
    forwarded.push_back(connector);
    connector->registerOutputCB(forwarder(connector));
}

std::shared_ptr<TaskDependence> Executor::parsedGraph(std::string& why) {
    GraphParse& last = m_graphParse;
    if (!last.done || last.text != parser->m_strGraph) {
        last.text = parser->m_strGraph;
        last.why.clear();
        last.root = TaskDependence::parseStrict(last.text, 256, last.why);
        last.done = true;
    }
    why = last.why;
    return last.root;
}

bool Executor::initGraph() {
    if (!parser || !parser->m_bPipeline) return true;
    const std::string& text = parser->m_strGraph;
    std::string why;
    std::shared_ptr<TaskDependence> root = parsedGraph(why);
    if (!root) {
        SORV_LOG_ERROR("The stage graph \"%s\" ([System] graph, which pipeline=true needs) is refused: %s\n",
                       text.c_str(), why.c_str());
        return false;
    }
    if (!checkGraphStages(root)) return false;
    std::vector<Connector*> forwarded;
    size_t budget = kMaxWiringVisits;
    for (std::shared_ptr<TaskDependence> head = root; head; head = head->m_pNext) {
        for (int tag : outputTags) {
            if (tag != head->m_iTaskTag) continue;
            std::vector<Connector*> list = connectors[tag];
            for (Connector* c : list) registerForwarder(c, forwarded);
        }
        if (!addOutput(head, forwarded, budget)) {
            SORV_LOG_ERROR("The stage graph \"%s\" asks for too many connections\n", text.c_str());
            return false;
        }
    }
    if (!checkGraphInputs()) return false;
    joinBranchEnds(forwarded);
    return true;
}

bool Executor::checkGraphStages(const std::shared_ptr<TaskDependence>& root) {
    // Only the first segment is wired; a stage the wiring leaves out would
    // wait for frames that never come, and a tag no stage carries wires
    // nothing where the text promised a connection.
    const std::string& text = parser->m_strGraph;
    const std::set<int> wired = segmentTags(root);
    std::set<int> later;
    for (auto group = root->m_pNextGroup; group; group = group->m_pNextGroup) {
        for (int t : segmentTags(group)) later.insert(t);
    }
    std::set<int> present;
    for (const auto& entry : connectors) {
        if (!entry.second.empty()) present.insert(entry.first);
    }
    for (int tag : wired) {
        if (present.count(tag) == 0) {
            SORV_LOG_ERROR("The stage graph \"%s\" names stage %d, which no section has (the sections' tags: %s)\n",
                           text.c_str(), tag, joinTags(present).c_str());
            return false;
        }
    }
    for (int tag : present) {
        if (wired.count(tag) != 0) continue;
        const char* section = sectionOf(connectors[tag].front()->m_eType);
        if (later.count(tag) != 0) {
            SORV_LOG_ERROR("The %s section with tag %d is named only after the first ';' of the stage graph \"%s\", "
                           "and only the first part is wired\n", section, tag, text.c_str());
        } else {
            SORV_LOG_ERROR("The %s section with tag %d is not in the stage graph \"%s\" ([System] graph)\n", section,
                           tag, text.c_str());
        }
        return false;
    }
    // A stage without a tag is in no connector list at all.
    std::set<const Connector*> listed;
    for (const auto& entry : connectors) listed.insert(entry.second.begin(), entry.second.end());
    for (const auto& task : tasks) {
        auto* c = dynamic_cast<Connector*>(task ? task->getParam().get() : nullptr);
        if (c != nullptr && listed.count(c) == 0) {
            SORV_LOG_ERROR("A %s section has no tag: with [System] pipeline=true every stage needs a tag that the "
                           "stage graph \"%s\" names\n", sectionOf(c->m_eType), text.c_str());
            return false;
        }
    }
    return true;
}

bool Executor::checkGraphInputs() {
    // Stages that read their frames from the graph; a decoder reads from it
    // when its url is "packet".
    std::set<int> readers;
    for (size_t j = 0; j < parser->m_vDecUrl.size(); ++j) {
        if (parser->m_vDecUrl[j] == "packet" && j < parser->m_vDecTag.size()) readers.insert(parser->m_vDecTag[j]);
    }
    for (const auto& entry : connectors) {
        for (Connector* c : entry.second) {
            const EPType type = c->m_eType;
            const bool reads = type == EP_TYPE_VPP || type == EP_TYPE_INFER || type == EP_TYPE_ENCODE ||
                               type == EP_TYPE_GENERIC || (type == EP_TYPE_DECODE && readers.count(entry.first) != 0);
            if (reads && c->m_vInputs.empty()) {
                SORV_LOG_ERROR("The %s stage with tag %d takes its frames from other stages, but the stage graph "
                               "\"%s\" gives it none\n", sectionOf(type), entry.first, parser->m_strGraph.c_str());
                return false;
            }
        }
    }
    return true;
}

bool Executor::addOutput(std::shared_ptr<TaskDependence> node, std::vector<Connector*>& forwarded, size_t& budget) {
    if (!node) return true;
    for (const std::shared_ptr<TaskDependence>& dep : node->m_vDepends) {
        if (!dep) continue;
        if (budget == 0) return false;
        --budget;
        if (!addOutput(dep, forwarded, budget)) return false;
        std::vector<Connector*> from = connectors[dep->m_iTaskTag];
        std::vector<Connector*>& to = connectors[node->m_iTaskTag];
        // Stream j of the dependency feeds stream j of the dependent stage.
        for (size_t j = 0; j < from.size() && j < to.size(); ++j) {
            from[j]->addOutput(to[j]);
            to[j]->addInput(from[j]);
            for (int tag : outputTags) {
                if (tag == dep->m_iTaskTag) registerForwarder(from[j], forwarded);
            }
        }
    }
    return true;
}

}  // namespace sorv
