// A pipeline graph from a request, turned into the configuration file the
// framework's reader loads, with every check the graph must pass first.
//
// Functions run on the calling gRPC thread, log the reason of every failure
// at error level (recording with refuseRequest the reasons a client can act
// on) and throw nothing.
#pragma once

#include <cstddef>
#include <string>

#include "agent_types.h"
#include "quor_agent.pb.h"
#include "storage/agent_storage.h"

namespace quor {
namespace agent {

// Writes the configuration file of `graph` and points `to_graph.config_` at
// it ({"Type": "Cmd", "Cmd": "-f <path>"}); name and version are copied. Per
// section, in request order: "[name]", then key=value per element,
// key=<local path>:<method> per Python element that names a file, and
// key=<local path> per file element; dependency files, which must have the
// name and version of a hook file of the graph (so that they are stored
// beside it), are fetched but get no line. Files go to `storage`, in the
// folders of the calling thread's client (storage/agent_owner.h). Every
// check that needs no download runs first: path components, what each
// line may read and write (limits/agent_access.h), the Python origins (the
// storage's py_origins), dependency files beside no hook, CR, LF and NUL in
// section names, keys, values and methods, lines the reader would load as hooks
// that are not Python elements', outputs that are not plain file names,
// lines longer than the reader takes, and blanks in the file's path; a
// graph failing any of them fetches and writes nothing. An output's value
// is written as its path in the pipeline's folder. A failed download, or a
// hook folder holding an untrusted file, a model that fails its check
// (model_check/agent_model_check.h; each may take `modelCheckS` seconds),
// or a bound of storage, stops the conversion before
// writing; so does a hook folder that cannot be read whole or holds more
// than a hook's folder may (sorv::HookFiles). Opening and writing the file
// are checked. On success `to_graph.storage_use_` holds the pipeline's
// claims on storage, and `to_graph.hook_files_` what its hooks run (their
// folders as they were then, for the Create's client); on
// failure, and when that record goes before keepStoredFiles was called,
// what the conversion placed in storage is removed again.
bool buildGraphConfig(const quor::grpcService::Graph& graph, PipelineGraph& to_graph, Storage& storage,
                      int modelCheckS);

// The pipeline of `graph` was made under the internal id `pipelineId`: the
// files its conversion placed stay, and refusals its claims cause name it.
void keepStoredFiles(const PipelineGraph& graph, const std::string& pipelineId);

// What the answer to the Create of `graph` tells of the files it used as
// they were stored before from the urls it gives, not downloaded anew (the
// paths under storage, and that another version downloads a file again);
// empty when it downloaded every file it names.
std::string storedFilesNote(const PipelineGraph& graph);

// The longest line the pipeline configuration reader takes.
constexpr size_t kMaxConfigLine = 511;

}  // namespace agent
}  // namespace quor
