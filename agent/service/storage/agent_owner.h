// Whose each stored file is: what a client stores is its own, and another
// client's request never adds, replaces or removes a file beside it, so it
// never changes, fills or blocks what that client's pipelines run or will
// run.
//
// The owner of a downloaded file is the client (limits/agent_client.h: an
// address, an IPv6 /64, or with -auth a principal's token) whose request
// stored it, recorded in the origin record beside the file
// (storage/agent_origin.h), so that it holds across restarts of the agent.
// A file stored before owners were recorded, or put there by hand, is
// nobody's.
//
// Each client's files are kept apart. A file goes to its module folder as
// the layout gives it (storage/agent_storage.h), <name>/<version>/v_<name>_<version>/,
// unless that folder holds a file another client stored: then to the
// client's own folder beside it, the same name followed by ".client+" and
// 12 hexadecimal digits of the SHA-256 of its owner record
// (v_<name>_<version>.client+<digits>/). A module folder's name never holds
// '.', an output's name never '+', so no request can name that folder. A
// client whose own folder already holds its files keeps to it. So one
// client's files lie where the layout puts them; two clients whose requests
// name the same files from the same urls are both served, each from its own
// copy; and a client's hooks import only its own files, whatever others
// store under the same names.
//
// An output is owned by the client whose pipeline wrote it, as far as the
// agent has seen it written (from its start): another client's Create that
// names it is refused. Configuration files are the agent's own: one a
// Create, each new, none read by another pipeline.
//
// Nothing here throws.
#pragma once

#include <cstddef>
#include <string>

namespace quor {
namespace agent {

// What the origin record keeps as the owner `client` (a client key): the
// key as it is for an address or a /64, its SHA-256 ("sha256:<hex>") for
// anything else, so that no token is ever stored; empty for no client.
std::string ownerRecord(const std::string& client);

// The longest suffix a client's own folder adds to a module folder's name.
constexpr size_t kClientFolderSuffixBytes = 20;

// The folder where the calling thread's client (StorageClient) keeps the
// files of the module folder `dir` (as the layout gives it, ending in '/'):
// `dir` itself, or the client's own folder beside it, as said above; `dir`
// without a client. Storage lock held (storage/agent_storage.h).
std::string clientFolder(const std::string& dir);

// Why the calling thread's client may not add or replace a file in `dir`
// (ending in '/'): it holds a file another client stored (which it came to
// hold since the client's folder was chosen), or empty. Storage lock held.
std::string foreignFilesFault(const std::string& dir);

}  // namespace agent
}  // namespace quor
