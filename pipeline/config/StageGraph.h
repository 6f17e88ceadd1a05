// The stage graph of a configuration: [System] graph, which joins the
// stages when [System] pipeline is true. Whether a store's stages can be
// joined as its graph says is decided here once, for the reader (which
// refuses such a text) and the executor (which wires the stages) alike.
#pragma once

#include <string>

#include "Parser.h"

namespace sorv {
namespace cfg {

// Why the stages of `store` cannot be joined as its stage graph says, or
// the empty text when they can or when [System] pipeline is false (the
// graph is not read then). The graph must follow the grammar of
// TaskDependence::parseStrict with tags below kStageTagLimit; every tag its
// first segment (before the first ';') names must be a stage's; every stage
// and image input must have a tag it names there; and every stage that
// reads frames ([Vpp], [Inference], [Encode], [Generic], a [Decode] of url
// "packet") must be given an input by it.
std::string stageGraphFault(const Parser& store);

// The same as a refusal of [System] graph, naming the line that gave it
// ("Invalid System graph! Line 3 of a.cfg, "graph=2(9)": it names stage 9,
// ..."), or the empty text when the graph is sound.
std::string stageGraphRefusal(const Parser& store);

}  // namespace cfg
}  // namespace sorv
