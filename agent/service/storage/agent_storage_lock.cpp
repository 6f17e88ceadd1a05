/*
 * Takes an exclusive, non-blocking flock on the lock file in the storage folder, writes this
 * process's id into it, then walks the folder and unlinks partial downloads and origin records
 * left mid-write. holderOf reads that id back when the lock is refused, so the refusal can name
 * the process holding the folder. removeHalfMade counts its removals in g_removed, which
 * holdStorageFolder resets before the walk and reports after it.
 */
#include "storage/agent_storage_lock.h"

#include <fcntl.h>
#include <ftw.h>
#include <glog/logging.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quor {
namespace agent {

namespace {

// nftw's callback has no user argument; start-up runs on one thread.
size_t g_removed = 0;

bool endsWith(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Removes a file a killed agent left half made.
int removeHalfMade(const char* path, const struct stat*, int type, struct FTW* ftw) {
    // Only regular files and symbolic links are candidates; folders and entries nftw could not
    // stat are passed over, and returning 0 keeps the walk going.
    if (type != FTW_F && type != FTW_SL) return 0;
    const std::string name = path + ftw->base;
    // Example: "model.bin:part-abc" matches on ":part-" anywhere in the name, and
    // "model.bin:origin.tmp" matches its ending; a finished "model.bin:origin" is kept.
    if (name.find(":part-") == std::string::npos && !endsWith(name, ":origin.tmp")) return 0;
    if (::unlink(path) == 0) {
        ++g_removed;
    } else {
        LOG(WARNING) << "Cannot remove " << path << ", which an agent left half made in its storage folder: "
                     << std::strerror(errno);
    }
    return 0;
}

std::string holderOf(int fd) {
    char text[32] = "";
    // At most 31 bytes from offset 0; a failed read (-1) gives empty text rather than a negative
    // length.
    const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
    std::string pid(text, n > 0 ? static_cast<size_t>(n) : 0);
    while (!pid.empty() && (pid.back() == '\n' || pid.back() == ' ')) pid.pop_back();
    // Anything but digits, once trailing newlines and blanks are stripped, gives empty text, so
    // the refusal names no process rather than odd text.
    return pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos ? std::string() : pid;
}

}  // namespace

std::string holdStorageFolder(const std::string& root) {
    const std::string folder = !root.empty() && root.back() == '/' ? root : root + "/";
    const std::string path = folder + kStorageLockName;
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
        return "-s " + root + ": the agent cannot make its lock file " + path + " in the storage folder (" +
               std::strerror(errno) + ")";
    }
    // LOCK_NB makes a held lock fail at once with EWOULDBLOCK instead of waiting. errno is saved
    // first because holderOf and close can change it.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        const std::string holder = holderOf(fd);
        ::close(fd);
        if (error == EWOULDBLOCK) {
            return "-s " + root + ": the storage folder is held by another quor-agent" +
                   (holder.empty() ? std::string() : " (process " + holder + ")") +
                   "; one agent serves a storage folder at a time: stop that one, or give this one another folder";
        }
        return "-s " + root + ": the agent cannot lock its storage folder (" + path + ": " + std::strerror(error) +
               ")";
    }
    // Whoever is refused learns which process holds the folder.
    const std::string pid = std::to_string(::getpid()) + "\n";
    // Truncating first keeps a shorter id from being followed by digits of a longer one written
    // earlier. A failure here only logs, because the lock is already held.
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
        LOG(WARNING) << "Cannot write the agent's process id into " << path << ": " << std::strerror(errno);
    }
    // The handle stays open, and the lock held, for the rest of the process.
    g_removed = 0;
    ::nftw(folder.c_str(), removeHalfMade, 32, FTW_PHYS);
    if (g_removed > 0) {
        LOG(INFO) << "Removed " << g_removed << " partial download(s) and record(s) that an agent stopped before "
                  << "it had finished them left in the storage folder " << root;
    }
    return "";
}

}  // namespace agent
}  // namespace quor
