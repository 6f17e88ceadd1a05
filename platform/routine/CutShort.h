// Whether a local media file ends before its own structure says it does: a
// copy cut off, or a file still being written. Internal to the routine
// library; pure reads of the file, thread-safe.
#pragma once

#include <string>

namespace sorv {

// Why the local file `url` (a path or "file:") is cut short, in words that
// follow "it is cut short: " ("its mdat box ends at byte 91360, but the file
// ends at byte 45680"); empty when its structure is whole, or when its kind
// says nothing of its length. Read: MP4 and QuickTime boxes (and whether the
// index, the moov box, is there), the Matroska segment's size, the chunks of
// a RIFF (AVI) file, and the packets of an MPEG transport stream.
std::string cutShortReason(const std::string& url);

}  // namespace sorv
