// Stage graph wiring from the dependence text of [System] graph, and the
// output forwarder on the output stages.
#include <algorithm>
#include <functional>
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
    return m_graphParse.of(parser->m_strGraph, why);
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
    joinBranchEnds(forwarded);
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
