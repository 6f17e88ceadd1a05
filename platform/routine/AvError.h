// FFmpeg's own text for its error numbers, for the routines' messages.
// Internal to the routine library.
#pragma once

#include <string>

namespace sorv {

// The text av_strerror gives for `rc` (for example "No such file or
// directory" or "Invalid data found when processing input"); "error <rc>"
// when FFmpeg has none.
std::string avErrorText(int rc);

}  // namespace sorv
