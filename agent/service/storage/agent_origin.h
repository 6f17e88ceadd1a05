// Origin records of stored files, and the trust Python files get from them.
//
// Beside every file it downloads the agent keeps "<file_name>:origin",
// holding the url the file came from. A requested name never holds ':', so
// no request can name, fetch over or plant a record (nor the ":part-"
// files downloads go to). A stored file serves a request only when its
// record names the url that request gives; a file is trusted for Python
// when its record names a url that pythonOriginFault accepts for the
// storage's Python origins. A file without a record (put there by hand, or
// left by an interrupted download) serves nobody. Records and files change
// together, under the storage's lock (storage/agent_storage.h).
//
// Nothing here throws; failures are logged at error level.
#pragma once

#include <string>
#include <vector>

#include "quor_agent.pb.h"
#include "storage/agent_storage.h"

namespace quor {
namespace agent {

// What follows a stored file's path in the path of its origin record.
constexpr char kOriginSuffix[] = ":origin";

// Whether `path` is a plain file (a symbolic link is not).
bool isRegularFile(const std::string& path);

// The url the file at `path` was downloaded from, or empty when unknown.
std::string recordedOrigin(const std::string& path);

// Whether the entry `name` of `dir` is a plain file downloaded from an
// origin `storage` trusts for Python (StorageSettings::py_origins).
bool trustedFile(const Storage& storage, const std::string& dir, const std::string& name);

// Records `url` as the origin of the file at `path` (replacing the record
// whole, never leaving half of one); false (logged) when it cannot.
bool writeOriginRecord(const std::string& path, const std::string& url);

// Why `file`, from an origin not trusted for Python, may not enter `dir` (a
// folder that holds a trusted file may be on a hook's import path), or
// empty. Storage lock held.
std::string untrustedEntryFault(const Storage& storage, const quor::grpcService::FileObject& file,
                                const std::string& dir);

// Whether a hook's folder holds only trusted files: the folder goes on
// sys.path, where any other module in it could be imported in place of or
// by the hook (when not, the request is refused with the reason). Takes the
// storage's lock.
bool hookFolderTrusted(Storage& storage, const std::string& dir);

}  // namespace agent
}  // namespace quor
