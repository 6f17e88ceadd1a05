// Internal to the configuration reader: train_ key lines. Each queues one
// registration of a tunable store value with the optimizer, run at the end
// of the text (see ConfigParser::load).
#pragma once

#include <vector>

#include "ConfigSection.h"

namespace sorv {
namespace cfg {

// A train_ line over the last element of a list entry: ctx.rule is the
// train_ key, which tunes the key of its name without "train_". The
// parameter name is "<section>-<key>-<line>", followed by "-<list length>"
// when `withCount`. Refused (false, with ctx.why) when the list is still
// empty (there is no element to tune) or the range is not one of values
// the tuned key takes.
bool queueListTrain(KeyContext& ctx, const char* v, std::vector<int> ParserStore::*list, const char* section,
                    bool withCount);
bool queueListTrain(KeyContext& ctx, const char* v, std::vector<double> ParserStore::*list, const char* section,
                    bool withCount);

// A [System] train_ line over a single int entry: "System-<key>-<line>".
bool queueSystemTrain(KeyContext& ctx, const char* v, int ParserStore::*entry);

// Once the whole text is read: every train_ line of a stage section must
// tune a value that a stage reads, i.e. the element it designates belongs
// to one of the stages its section kind makes (one per [Inference] model,
// [Decode] or [Encode] url, [Vpp] mode, [Generic] tag). False, after logging
// the line's refusal with the reason, for the first line
// that tunes a value no stage reads (a section without the key that makes
// its stage): its candidates would be measured and reported for nothing.
bool checkTrainTargets(const TrainQueue& train);

}  // namespace cfg
}  // namespace sorv
