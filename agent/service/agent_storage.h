// Local storage of the agent: the storage root (the `s` flag), where the
// model, Python and dependency files a pipeline graph names are downloaded
// to, and the pipeline configuration files written from graphs.
//
// Layout under the root:
//   <name>/<version>/v_<name>_<version, every '.' of the whole name as '_'>/<file_name>
//   <graph name>/<graph version>/<nanoseconds since the epoch>.cfg
// Names, versions and file names come from requests: each must be usable as
// one path component (see pathComponentFault), and every directory made is
// checked to lie under the root once created. Nothing in storage is deleted.
//
// Functions run on the calling gRPC thread, take no lock (the root is worked
// out once, safely under concurrent first calls), log the reason of every
// failure at error level and throw nothing.
#pragma once

#include <string>

#include "agent_types.h"
#include "quor_agent.pb.h"

namespace quor {
namespace agent {

// The `s` flag with a '/' appended unless it ends with one; computed on the
// first call and kept.
const std::string& storageRootPath();

// Fetches the file into storage: creates its directory, sets `local_file` to
// its path and downloads it from its url unless a file is already there
// (presence alone decides). False when a name is not a valid component, the
// directory cannot be made or lies outside the root (then `local_file` is
// untouched), or the download fails.
bool buildLocalFile(const quor::grpcService::FileObject& file, std::string& local_file);

// Writes the configuration file of `graph` and points `to_graph.config_` at
// it ({"Type": "Cmd", "Cmd": "-f <path>"}); name and version are copied. Per
// section, in request order: "[name]", then key=value per element,
// key=<local path>:<method> per Python element that names a file, and
// key=<local path> per file element; dependency files are fetched but get no
// line. Every check that needs no download runs first: path components,
// the Python origins (the `py_origins` flag), CR, LF and NUL in section
// names, keys, values and methods, lines longer than the reader takes, and
// blanks in the file's path; a graph failing any of them fetches and writes
// nothing. A failed download stops the conversion before writing (files
// fetched before it stay). Opening and writing the file are checked.
bool buildGraphConfig(const quor::grpcService::Graph& graph, PipelineGraph& to_graph);

// root + name + "/" + version + "/" + name + ".xml" (".bin"), after creating
// the folder (a failure is logged and the path still returned). Not used by
// any request path.
std::string getModelFile(const std::string& name, const std::string& version);
std::string getWeightFile(const std::string& name, const std::string& version);

// Why `text` cannot be one component of a storage path ("is empty", "holds
// '/'", ...), or the empty text when it can: refused are the empty text,
// "." and "..", and texts holding '/', ':', a blank or a control character
// (NUL included).
std::string pathComponentFault(const std::string& text);

// Why `url` may not serve Python code, or the empty text when it may: it
// must begin with one of the comma-separated prefixes of the `py_origins`
// flag (at a path boundary: the prefix ends with '/', or the url goes on
// with '/', '?' or ends there) and hold no "." or ".." path segment. With an
// empty flag no url may.
std::string pythonOriginFault(const std::string& url);

// The longest line the pipeline configuration reader takes.
constexpr size_t kMaxConfigLine = 511;

}  // namespace agent
}  // namespace quor
