// The stage graph of a configuration: [System] graph, which joins the
// stages when [System] pipeline is true. Whether a store's stages can be
// joined as its graph says is decided here once, for the reader (which
// refuses such a text) and the executor (which wires the stages) alike.
#pragma once

#include <string>

#include "Parser.h"
#include "TaskDependence.h"

namespace sorv {
namespace cfg {

// The parse of a graph text (TaskDependence::parseStrict, tags below
// kStageTagLimit), kept while the text stays the same: every pass of a
// pipeline reads the same text again. Not thread-safe.
class GraphParse {
public:
    // The parsed graph of `text`, or empty with `why` saying what is wrong
    // and where. A refused expression is logged by the first parse only.
    const TaskDependence::Ptr& of(const std::string& text, std::string& why);

private:
    bool m_bDone = false;
    std::string m_strText;
    std::string m_strWhy;
    TaskDependence::Ptr m_spRoot;
};

// Why the stages of `store` cannot be joined as its stage graph says, or
// the empty text when they can or when [System] pipeline is false (the
// graph is not read then). The graph must follow the grammar of
// TaskDependence::parseStrict with tags below kStageTagLimit; every tag its
// first segment (before the first ';') names must be a stage's; every stage
// and image input must have a tag it names there; and every stage that
// reads frames ([Vpp], [Inference], [Encode], [Generic], a [Decode] of url
// "packet") must be given an input by it. `parse` keeps the graph's parse.
std::string stageGraphFault(const Parser& store, GraphParse& parse);

// The same as a refusal of [System] graph, naming the line that gave it
// ("Invalid System graph! Line 3 of a.cfg, "graph=2(9)": it names stage 9,
// ..."), or the empty text when the graph is sound.
std::string stageGraphRefusal(const Parser& store, GraphParse& parse);

}  // namespace cfg
}  // namespace sorv
