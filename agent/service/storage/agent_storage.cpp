#include "storage/agent_storage.h"

#include <glog/logging.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "RepeatedLog.h"
#include "agent_refusal.h"
#include "storage/agent_storage_use.h"
#include "agent_utils.h"

namespace quor {
namespace agent {

namespace {

std::string realPath(const std::string& path) {
    char buf[PATH_MAX];
    return ::realpath(path.c_str(), buf) ? std::string(buf) : std::string();
}

// The root as storageRootPath gives it.
std::string rootOf(const std::string& given) {
    std::string root = given;
    // Paths in the configuration files are read by the executor, so a root
    // given relative to the agent's folder is made absolute.
    if (!root.empty() && root[0] != '/') {
        char cwd[PATH_MAX];
        if (::getcwd(cwd, sizeof(cwd)) != nullptr) root = std::string(cwd) + "/" + root;
    }
    if (root.empty() || root.back() != '/') root += "/";
    return root;
}

}  // namespace

std::shared_ptr<Storage> Storage::make(const StorageSettings& settings) {
    return std::shared_ptr<Storage>(new Storage(settings));
}

Storage::Storage(const StorageSettings& settings) : settings_(settings), root_(rootOf(settings.root)) {
    // A client is told paths in storage relative to the root.
    hideFolderFromClients(root_);
}

// Whether `path` lies under the storage root once symbolic links are
// resolved (logged when not).
bool Storage::underRoot(const std::string& path) const {
    const std::string root = realPath(root_);
    const std::string real = realPath(path);
    if (root.empty() || real.empty() || (real != root && real.compare(0, root.size() + 1, root + "/") != 0)) {
        LOG_REPEATED(ERROR, "refusals of folders outside the storage root")
            << "The folder " << path << " lies outside the storage root " << root_ << " (it resolves to "
            << (real.empty() ? std::string("nothing") : real) << ")";
        // Where it leads is the host's, not the client's, to know.
        recordRefusal("The folder " + path + " leads outside the agent's storage", false);
        return false;
    }
    return true;
}

bool Storage::makeStorageDirLocked(const std::string& dir, StorageUse& use) {
    const std::string& root = root_;
    std::string fault;
    if (!createdir(root, &fault)) {
        refuseRequest("The agent cannot create its storage folder (-s): " + fault, false);
        return false;
    }
    // The root as the host names it, links resolved, is hidden from clients too.
    std::call_once(hidden_, [&root]() { hideFolderFromClients(realPath(root)); });
    std::string existing = dir;
    struct stat st {};
    std::vector<std::string> missing;
    while (existing.size() > root.size() && ::stat(existing.c_str(), &st) != 0) {
        missing.push_back(existing);
        existing.erase(existing.find_last_of('/', existing.size() - 2) + 1);
    }
    if (!underRoot(existing)) return false;
    if (!missing.empty()) {
        const std::string fault = roomFaultLocked(0, missing.size());
        if (!fault.empty()) {
            refuseRequest("Refused to make the folder " + dir + ": " + fault);
            return false;
        }
    }
    if (!createdir(dir, &fault)) {
        refuseRequest("The agent cannot create the folder " + dir + " in its storage: " + fault, false);
        return false;
    }
    countLocked(0, static_cast<int64_t>(missing.size()));
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        use.placedLocked(*it);
        entryAddedLocked(*it);
    }
    return underRoot(dir);
}

std::string pathComponentFault(const std::string& text) {
    if (text.empty()) return "is empty";
    if (text == "." || text == "..") return "is \".\" or \"..\"";
    if (text.size() > NAME_MAX) {
        return "is " + std::to_string(text.size()) + " bytes long, longer than the " + std::to_string(NAME_MAX) +
               " bytes a file or folder name may have";
    }
    for (unsigned char c : text) {
        if (c == '/') return "holds '/'";
        if (c == ':') return "holds ':'";
        if (c == ' ') return "holds a blank";
        if (c < 0x20 || c == 0x7f) return "holds a control character";
    }
    return "";
}

}  // namespace agent
}  // namespace quor
