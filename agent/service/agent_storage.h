// Local storage of the agent: the storage root (the `s` flag), where the
// model, Python and dependency files a pipeline graph names are downloaded
// to, and the pipeline configuration files written from graphs.
//
// Layout under the root:
//   <name>/<version>/v_<name>_<version, every '.' of the whole name as '_'>/<file_name>
//   <graph name>/<graph version>/<nanoseconds since the epoch>.cfg
// Names, versions and file names come from requests: each must be usable as
// one path component (see pathComponentFault), and every directory made is
// checked to lie under the root once created. What a graph may read and
// write is agent_access.h's to say; who uses a stored file, and how much
// storage may hold, agent_storage_use.h's.
//
// Beside each file it downloads the agent records the url it came from
// ("<file_name>:origin"; requested names never hold ':'). A stored file
// serves a request only when it came from the url the request gives;
// otherwise it is downloaded again, unless a live pipeline uses it (then
// the request is refused). Downloads go to a temporary name beside the
// file ("<file_name>:part-...") with no lock held, and are put in place
// when complete. Nothing in storage is deleted, except what a refused
// Create placed (see StorageUse).
//
// Python runs inside the agent, so only trusted code may reach a pipeline:
// a file is trusted while its recorded url passes pythonOriginFault. A file Python would run
// (a Python element's, or one named *.py, *.pyc, *.so) must come from a
// trusted url, and one already there is used only when it is trusted (else
// it is fetched again). A file from an untrusted url never enters a folder
// that holds a trusted file, and a hook is used only from a folder whose
// every entry is trusted (the hook's folder goes on sys.path).
//
// Outputs a pipeline writes (as the configuration reader marks its keys)
// are plain file names, written in the pipeline's folder
// <graph name>/<graph version>/.
//
// Functions run on the calling gRPC thread, take no lock (the root is worked
// out once, safely under concurrent first calls), log the reason of every
// failure at error level and throw nothing.
#pragma once

#include <string>

#include "agent_access.h"
#include "agent_types.h"
#include "quor_agent.pb.h"

namespace quor {
namespace agent {

// The `s` flag with a '/' appended unless it ends with one; computed on the
// first call and kept.
const std::string& storageRootPath();

// Fetches the file into storage: sets `local_file` to its path, creates its
// directory and downloads it from its url unless the file there came from
// that url (for a file named as Python: and is trusted). False when a name
// is not a valid component (then `local_file` is untouched), the directory
// cannot be made or lies outside the root, the download fails, a live
// pipeline uses a file of another origin there, storage has no room, or an
// untrusted file would enter a folder holding trusted ones.
bool buildLocalFile(const quor::grpcService::FileObject& file, std::string& local_file);

// Writes the configuration file of `graph` and points `to_graph.config_` at
// it ({"Type": "Cmd", "Cmd": "-f <path>"}); name and version are copied. Per
// section, in request order: "[name]", then key=value per element,
// key=<local path>:<method> per Python element that names a file, and
// key=<local path> per file element; dependency files are fetched but get no
// line. Every check that needs no download runs first: path components,
// what each line may read and write (agent_access.h),
// the Python origins (the `py_origins` flag), CR, LF and NUL in section
// names, keys, values and methods, lines the reader would load as hooks
// that are not Python elements', outputs that are not plain file names,
// lines longer than the reader takes, and blanks in the file's path; a
// graph failing any of them fetches and writes nothing. An output's value
// is written as its path in the pipeline's folder. A failed download, or a
// hook folder holding an untrusted file, a model that fails its check
// (agent_model_check.h), or a bound of storage, stops the conversion before
// writing. Opening and writing the file are checked. On success
// `to_graph.storage_use_` holds the pipeline's claims on storage; on
// failure, and when that record goes before keepStoredFiles was called,
// what the conversion placed in storage is removed again.
bool buildGraphConfig(const quor::grpcService::Graph& graph, PipelineGraph& to_graph);

// The pipeline of `graph` was made: the files its conversion placed stay.
void keepStoredFiles(const PipelineGraph& graph);

// root + name + "/" + version + "/" + name + ".xml" (".bin"), after creating
// the folder (a failure is logged and the path still returned). Not used by
// any request path.
std::string getModelFile(const std::string& name, const std::string& version);
std::string getWeightFile(const std::string& name, const std::string& version);

// Why `text` cannot be one component of a storage path ("is empty", "holds
// '/'", ...), or the empty text when it can: refused are the empty text,
// "." and "..", texts longer than NAME_MAX (255) bytes, and texts holding
// '/', ':', a blank or a control character (NUL included).
std::string pathComponentFault(const std::string& text);


// The longest line the pipeline configuration reader takes.
constexpr size_t kMaxConfigLine = 511;

}  // namespace agent
}  // namespace quor
