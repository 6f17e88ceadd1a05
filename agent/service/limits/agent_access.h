// What a pipeline the agent builds from a request may read, write and run.
//
// A request is untrusted: the configuration it turns into is read by the
// executor, FFmpeg and OpenCV with the agent's rights. So every line of it
// that the configuration reader takes as naming something to read, write or
// run (sorv::configKeyRoles) is asked about here before anything is
// fetched:
//
//   role          the value may be
//   INPUT         a network stream (rtmp://, rtsp://, http://, https://,
//                 udp://, tcp:// followed by a host; of the query items
//                 FFmpeg reads as its own options, only those that change
//                 nothing on the agent's side: tcp "timeout"; udp
//                 "timeout", "connect", "overrun_nonfatal"; rtsp "udp",
//                 "tcp", "http", "filter_src"), one of the files the
//                 request itself has the agent download (as it stands, or
//                 after "file:"), or "packet" (a decode stage fed by the
//                 demux stage before it). No other FFmpeg protocol (concat:,
//                 subfile:, pipe:, data:, crypto:, ...), no other local path.
//   READ_FILE,    one of the files the request itself has the agent download.
//   MODEL_FILE    (A model is also checked by a child process before the
//                 pipeline is made, model_check/agent_model_check.h.)
//   OUTPUT_FILE   a plain file name (letters, digits, '.', '_', '-'; not "."
//                 or "..", not "*.cfg"), written in the pipeline's folder
//                 <graph name>/<graph version>/ of storage.
//   HOOK          only a Python element's file, from a URL pythonOriginFault
//                 accepts (storage/agent_download.h).
//
// The agent connects wherever a request's stream URL points: that is what
// a stream input is; it does not listen for one (beyond the port a udp
// input receives on) nor size its buffers by one. The launcher run by hand reads and writes what its
// configuration says; these rules bind the agent's requests only.
//
// Every function here is pure (reads only its arguments), thread-safe, and
// answers why a value is refused, or the empty text when it is allowed.
#pragma once

#include <set>
#include <string>

#include "ConfigParser.h"

namespace quor {
namespace agent {

// What one request brings into storage: the local paths of the files it
// has the agent download (every file element and dependency file), and the
// pipeline's own folder (storage root + graph name + "/" + version + "/").
struct RequestFiles {
    std::set<std::string> fetched;
    std::string folder;
};

// Why the line value `value`, which the reader takes in role `role`, is
// refused for a request bringing `files`; empty when allowed. SETTING and
// NONE lines are always allowed; HOOK lines are for the caller to check
// against the Python origins (their files are the Python elements').
std::string accessFault(sorv::ConfigKeyRole role, const std::string& value, const RequestFiles& files);

// Why `url` may not serve Python code, or the empty text when it may: it
// must begin with one of the comma-separated prefixes of `origins` (the
// agent's -py_origins; at a path boundary: the prefix ends with '/', or the
// url goes on with '/' or ends there), and what follows the host must be a
// path of letters, digits and "-._~/" only, without a "." or ".." segment:
// no escape (%), no query, no ';', nothing a server could decode or trim
// into another path. With empty `origins` no url may.
std::string pythonOriginFault(const std::string& url, const std::string& origins);

}  // namespace agent
}  // namespace quor
