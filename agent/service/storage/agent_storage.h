// Local storage of the agent: the storage root (the `s` flag), where the
// model, Python and dependency files a pipeline graph names are downloaded
// to, and the pipeline configuration files written from graphs.
//
// Layout under the root:
//   <name>/<version>/v_<name>_<version, every '.' of the whole name as '_'>/<file_name>
//   <graph name>/<graph version>/<nanoseconds since the epoch>.cfg
// Names, versions and file names come from requests: each must be usable as
// one path component (see pathComponentFault), and every directory made is
// checked to lie under the root once created.
//
// The units over it, one concern each:
//   storage/agent_download.h       fetching a file a request names into storage
//   storage/agent_origin.h         the origin record beside each download, and trust
//   services/agent_graph_config.h  a graph's configuration file, and its checks
//   storage/agent_storage_use.h    claims on stored files, bounds, clean-up
//   storage/agent_output_use.h     what pipelines' outputs write, against the bounds
//   limits/agent_access.h          what a graph may read and write
//
// Outputs a pipeline writes (as the configuration reader marks its keys)
// are plain file names, written in the pipeline's folder
// <graph name>/<graph version>/.
//
// Functions run on the calling gRPC thread, take no lock unless their name
// ends in Locked (the root is worked out once, safely under concurrent
// first calls), log the reason of every failure at error level and throw
// nothing.
#pragma once

#include <string>

namespace quor {
namespace agent {

class StorageUse;

// The `s` flag with a '/' appended unless it ends with one; computed on the
// first call and kept.
const std::string& storageRootPath();

// Creates `dir` (and its parents) under the storage root, storage lock
// held; the folders it makes are counted and recorded on `use`. False,
// after recording the refusal with its reason (the agent's own side's, or
// the request's when storage has no room for the folders), when a folder
// cannot be made or `dir` lies outside the root.
bool makeStorageDirLocked(const std::string& dir, StorageUse& use);

// Why `text` cannot be one component of a storage path ("is empty", "holds
// '/'", ...), or the empty text when it can: refused are the empty text,
// "." and "..", texts longer than NAME_MAX (255) bytes, and texts holding
// '/', ':', a blank or a control character (NUL included).
std::string pathComponentFault(const std::string& text);

}  // namespace agent
}  // namespace quor
