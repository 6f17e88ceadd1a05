// Value forms of the pipeline configuration, shared by every reader
// (configuration text, command line, optimizer configuration).
#pragma once

#include <cstddef>
#include <string>

#include "Parser.h"

namespace sorv {
namespace cfg {

// The number of streams a pipeline runs is at least kMinDensity. The
// configuration text refuses less at its key; the executor (which also
// takes the command line's -density) asks densityAllowed, and words a
// refusal as densityFault does.
constexpr int kMinDensity = 1;
inline bool densityAllowed(int density) { return density >= kMinDensity; }
// "[System] density is <density>: a pipeline runs at least 1 stream".
std::string densityFault(int density);

// Every stage handles [System] time frames a pass: a pass of none would
// measure nothing and still look like a finished one. The configuration
// text refuses less at its key; the executor (the command line's -t too)
// asks timeAllowed and words a refusal as timeFault does.
constexpr int kMinTime = 1;
inline bool timeAllowed(int time) { return time >= kMinTime; }
std::string timeFault(int time);

// Stage tags are 0 to kStageTagLimit - 1: the stage graph names no other.
// Every tag key of the configuration text refuses others, and the graph is
// read with this bound.
constexpr int kStageTagLimit = 256;

// Image inputs are made once a tag, not once a stream, and feed the first
// stream of the stages behind them: the other streams of a pipeline with
// image inputs would wait for frames for ever. So a pipeline with an
// [ImageInput] runs one stream. The configuration text and the executor
// both ask this, and word a refusal as imageDensityFault does.
inline bool imageDensityAllowed(int density, size_t imageInputs) { return imageInputs == 0 || density <= 1; }
std::string imageDensityFault(int density);

// True when a key line carries a value: a '=' with at least one character
// after it. `value` is the text after the first '=', or null without one.
inline bool hasValue(const char* value) { return value != nullptr && *value != '\0'; }

// Integer value: leading blanks, optional sign, decimal digits up to the
// first other character; no digits gives 0. Values beyond the 32-bit range
// saturate at INT_MIN / INT_MAX. Null reads as 0.
int readInt(const char* value);

// Real value as strtod reads it; no number gives 0.0. Null reads as 0.0.
double readReal(const char* value);

// Flag value: 1 for exactly "true", 0 for exactly "false", -1 otherwise.
int readFlag(const char* value);

// True when `value` is non-empty and made only of '0' and '1'.
bool isBitMask(const char* value);

// Hook value "path[:function]": split at the first ':'; without one the
// function is "main". Appends to the two lists.
void appendHook(PyHookList& hook, const char* value);

// Object hook value "path[:function[:parameter]]": split at the first ':',
// then the function part at its own first ':'. Defaults: function "main",
// empty parameter. Appends to the three lists.
void appendObjectHook(PyObjectHookList& hook, const char* value);

}  // namespace cfg
}  // namespace sorv
