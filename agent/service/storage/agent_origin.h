// Origin records of stored files, and the trust Python files get from them.
//
// Beside every file it downloads the agent keeps "<file_name>:origin",
// holding the url the file came from on its first line, and on its second
// whose the file is: the client whose request stored it
// (storage/agent_owner.h; a record without that line, from before owners
// were recorded, is nobody's). A requested name never holds ':', so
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

// The entries of `dir` that requests can name (the agent's records and
// other names with ':' left out).
std::vector<std::string> requestableEntries(const std::string& dir);

// Whether `path` is a plain file (a symbolic link is not).
bool isRegularFile(const std::string& path);

// The url the file at `path` was downloaded from, or empty when unknown.
std::string recordedOrigin(const std::string& path);

// The owner recorded for the file at `path` (storage/agent_owner.h), or
// empty when it is nobody's (no record, or one without an owner).
std::string recordedOwner(const std::string& path);

// Whether the entry `name` of `dir` is a plain file downloaded from an
// origin `storage` trusts for Python (StorageSettings::py_origins).
bool trustedFile(const Storage& storage, const std::string& dir, const std::string& name);

// Records `url` as the origin of the file at `path`, and `owner` (an
// ownerRecord text; empty: nobody) as whose it is, replacing the record
// whole, never leaving half of one; false (logged) when it cannot.
bool writeOriginRecord(const std::string& path, const std::string& url, const std::string& owner);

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
