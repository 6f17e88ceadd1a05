// One agent to a storage folder. Two agents on one folder would each take
// the other's files for their own: replace a stored hook under the other's
// live pipeline, remove what the other's pipelines read when a Create of
// theirs is refused, and count the folder's bounds apart. So an agent takes
// the folder at start, for as long as its process lives, with a lock on the
// file kStorageLockName in it (flock): the system releases it with the
// process, however it ends (a crash, SIGKILL), and a second agent on the
// folder is refused at start, naming the folder and the agent that holds
// it. The lock's name holds ':', which no request can name.
//
// Once it holds the folder the agent removes what a killed agent left
// there half made: partial downloads ("<file_name>:part-XXXXXX") and origin
// records being written ("<file_name>:origin.tmp"); no other agent can be
// writing them then.
//
// Called once, at start, before the server serves; nothing here throws.
#pragma once

#include <string>

namespace quor {
namespace agent {

constexpr char kStorageLockName[] = ".quor-agent:lock";

// Takes the storage folder `root` (which exists) for this process until it
// ends, then removes what a killed agent left half made in it. The reason
// it cannot (another agent holds the folder: the folder, that it is held
// and by which process; the lock file cannot be made), or empty.
std::string holdStorageFolder(const std::string& root);

}  // namespace agent
}  // namespace quor
