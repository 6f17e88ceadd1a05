// How a local input (a file or a pipe a stage reads) is opened: as itself
// only. A playlist, a list of files or a picture sequence names further
// files, which whoever supplied the input may not reach through it; so a
// local input is read through its own protocol alone, by one of the readers
// (FFmpeg's demuxers) that read their own bytes and nothing else. The
// routine library's own readers and every other library that opens a local
// input on its own use these, so that all of them hold to the one rule.
// Thread-safe; nothing here throws.
#pragma once

#include <cstdint>
#include <string>

extern "C" {
#include <libavformat/avformat.h>
}

#include "NetworkWait.h"

namespace sorv {

// Why the local file `url` (a path or "file:") may not be read, naming the
// reader FFmpeg would pick for it ("it is HTTP Live Streaming (FFmpeg's
// \"hls\" reader), which a local input may not be: ..."); empty when it may,
// or when its reader cannot be told (the open itself then says why).
// `callback` watches the open of the file for a stop.
// Only a regular file is opened (to read its first bytes when its name does
// not tell its reader); anything else is judged by its name alone.
std::string refusedLocalReader(const std::string& url, AVIOInterruptCB callback = {nullptr, nullptr});

// Why a local input read by `format` may not be read (the words of
// refusedLocalReader; raw video is said to need the size and pixel format a
// url cannot give); empty when it may, or when `format` is null.
std::string refusedReader(const AVInputFormat* format);

// Sets in `opts` the options of avformat_open_input that hold the local
// input `url` (kind LocalFile or Pipe) to itself, also for whatever a reader
// would open from it.
void restrictToItself(UrlKind kind, const std::string& url, AVDictionary** opts);

// The width and height of the first video stream of the local file `url`
// (a path or "file:"), opened exactly as the routine library opens a local
// input; only its header and the start of its streams are read. False with
// `fault` saying why, in words that follow "<url> cannot be read: ", when it
// may not be read, cannot be, holds no video stream or gives no size. Only a
// regular file is opened: a named pipe or a device is refused unread.
bool localVideoSize(const std::string& url, int64_t& width, int64_t& height, std::string& fault);

}  // namespace sorv
