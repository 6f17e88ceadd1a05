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
// a RIFF (AVI) file, and the packets of an MPEG transport stream; a
// Matroska segment or RIFF chunk without a size by the elements or chunks
// it holds.
// With `unsized`: set to why nothing tells whether the file is whole when
// its structure ends with it but has no size to hold it to (a Matroska
// segment or an AVI RIFF chunk whose size is not written: a file written
// live, or still being written); emptied otherwise. Only a regular file is
// read.
std::string cutShortReason(const std::string& url, std::string* unsized = nullptr);

}  // namespace sorv
