// Fetching the files a request names into storage (storage/agent_storage.h gives
// the layout), each in a folder of its client's (storage/agent_owner.h). A
// stored file serves a request only when it came from the url the request
// gives (storage/agent_origin.h); otherwise it is downloaded again, unless a
// live pipeline uses it (then the request is refused). Downloads
// go to a temporary name beside the file ("<file_name>:part-...") with no
// lock held, are cut at the room storage has left and at its largest
// download (StorageSettings::download_max_mb), and are put in place when
// complete. Nothing in storage is deleted, except what
// a refused Create placed (see StorageUse).
//
// Python runs inside the agent, so only trusted code may reach a pipeline:
// a file Python would run (a Python element's, or one named *.py, *.pyc,
// *.so) must come from a trusted url (StorageSettings::py_origins), and one
// already there is used only
// when it is trusted (else it is fetched again). A file from an untrusted
// url never enters a folder that holds a trusted file.
//
// Functions run on the calling thread, log the reason of every failure at
// error level (a reason the client can act on is also recorded with
// refuseRequest) and throw nothing.
#pragma once

#include <string>

#include "storage/agent_storage_use.h"
#include "quor_agent.pb.h"

namespace quor {
namespace agent {

// Fetches the file into storage: sets `local_file` to its path (in the
// folder of the calling thread's client, storage/agent_owner.h), creates its
// directory and downloads it from its url unless the file there came from
// that url (for a file named as Python: and is trusted). False when a name
// is not a valid component (then `local_file` is untouched), the directory
// cannot be made or lies outside the root, the download fails, a live
// pipeline uses a file of another origin there, storage has no room, or an
// untrusted file would enter a folder holding trusted ones.
bool buildLocalFile(Storage& storage, const quor::grpcService::FileObject& file, std::string& local_file);

// As buildLocalFile, for the file `file` at `path` (as clientFilePath gave
// it), a file Python runs when `python`, claiming it for `use` (which
// removes it again if the Create is refused).
bool fetchFile(Storage& storage, const quor::grpcService::FileObject& file, const std::string& path, bool python,
               StorageUse& use);

// The folder and path of `file` in storage as the layout gives them, after
// checking its name, version and file name; false (logged) when one is
// refused.
bool localFilePath(const Storage& storage, const quor::grpcService::FileObject& file, std::string& dir,
                   std::string& path);

// As localFilePath, in the folder the calling thread's client keeps the
// files of that one in (storage/agent_owner.h). Takes the storage's lock.
bool clientFilePath(Storage& storage, const quor::grpcService::FileObject& file, std::string& dir,
                    std::string& path);

// Whether Python could import a file of this name from a folder on its
// import path, or run it as a module: its source, byte code and extension
// suffixes.
bool importableName(const std::string& fileName);

}  // namespace agent
}  // namespace quor
