#include "storage/agent_storage_use.h"

#include <ftw.h>
#include <glog/logging.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "startup/agent_flags.h"
#include "RepeatedLog.h"
#include "storage/agent_storage.h"

namespace quor {
namespace agent {

namespace {

std::mutex g_storage;

struct Claims {
    int readers = 0;
    bool written = false;
};
std::map<std::string, Claims> g_claims;  // by path; entries without claims are erased

// The storage figures; counted from disk on first use (and before a refusal).
bool g_counted = false;
uint64_t g_bytes = 0;
uint64_t g_entries = 0;

uint64_t t_bytes;  // nftw's callback has no user argument
uint64_t t_entries;

int countEntry(const char*, const struct stat* st, int type, struct FTW* ftw) {
    if (ftw->level == 0) return 0;  // the root itself
    ++t_entries;
    if (type == FTW_F) t_bytes += static_cast<uint64_t>(st->st_size);
    return 0;
}

void countFromDisk() {
    t_bytes = 0;
    t_entries = 0;
    ::nftw(storageRootPath().c_str(), countEntry, 32, FTW_PHYS);
    g_bytes = t_bytes;
    g_entries = t_entries;
    g_counted = true;
}

uint64_t maxBytes() { return static_cast<uint64_t>(std::max(FLAGS_storage_max_mb, 1)) << 20; }
uint64_t maxEntries() { return static_cast<uint64_t>(std::max(FLAGS_storage_max_entries, 1)); }

std::string fitFault(uint64_t bytes, uint64_t entries) {
    if (g_bytes + bytes > maxBytes()) {
        return "storage would hold " + std::to_string(g_bytes + bytes) + " bytes, past its bound of " +
               std::to_string(maxBytes()) + " (-storage_max_mb " + std::to_string(FLAGS_storage_max_mb) + ")";
    }
    if (g_entries + entries > maxEntries()) {
        return "storage would hold " + std::to_string(g_entries + entries) + " files and folders, past its bound of " +
               std::to_string(maxEntries()) + " (-storage_max_entries)";
    }
    return "";
}

void release(std::vector<std::string>& paths, bool written) {
    for (const std::string& path : paths) {
        auto it = g_claims.find(path);
        if (it == g_claims.end()) continue;
        if (written) {
            it->second.written = false;
        } else {
            --it->second.readers;
        }
        if (it->second.readers <= 0 && !it->second.written) g_claims.erase(it);
    }
    paths.clear();
}

// Removes the file at `path` and its origin record, then the folders above
// it that became empty, up to the storage root.
void removePlaced(const std::string& path) {
    const std::string& root = storageRootPath();
    for (const std::string& one : {path, path + ":origin"}) {
        struct stat st {};
        if (::lstat(one.c_str(), &st) == 0 && ::unlink(one.c_str()) == 0) {
            countLocked(-static_cast<int64_t>(S_ISREG(st.st_mode) ? st.st_size : 0), -1);
        }
    }
    std::string dir = path.substr(0, path.rfind('/'));
    while (dir.size() + 1 > root.size() && dir + "/" != root && ::rmdir(dir.c_str()) == 0) {
        countLocked(0, -1);
        dir = dir.substr(0, dir.rfind('/'));
    }
}

}  // namespace

std::unique_lock<std::mutex> storageLock() { return std::unique_lock<std::mutex>(g_storage); }

StorageUse::~StorageUse() {
    std::unique_lock<std::mutex> lock = storageLock();
    release(reads_, false);
    release(writes_, true);
    if (kept_) return;
    for (const std::string& path : placed_) {
        if (g_claims.count(path) != 0) continue;  // another pipeline took it meanwhile
        LOG_REPEATED(INFO, "removals of what refused requests fetched")
            << "Removing " << path << ", which the refused request fetched";
        removePlaced(path);
    }
}

void StorageUse::readLocked(const std::string& path) {
    ++g_claims[path].readers;
    reads_.push_back(path);
}

std::string StorageUse::writeLocked(const std::string& path) {
    const std::string fault = inUseFaultLocked(path);
    if (!fault.empty()) return fault;
    g_claims[path].written = true;
    writes_.push_back(path);
    return "";
}

void StorageUse::placedLocked(const std::string& path) { placed_.push_back(path); }

std::string inUseFaultLocked(const std::string& path) {
    auto it = g_claims.find(path);
    if (it == g_claims.end()) return "";
    if (it->second.written) return "it is the output of a live pipeline";
    return "it is used by " + std::to_string(it->second.readers) + " live pipeline(s) or request(s) in progress";
}

std::string roomFaultLocked(uint64_t bytes, uint64_t entries) {
    if (!g_counted) countFromDisk();
    if (fitFault(bytes, entries).empty()) return "";
    countFromDisk();
    return fitFault(bytes, entries);
}

void countLocked(int64_t bytes, int64_t entries) {
    if (!g_counted) return;  // counted from disk when first needed
    g_bytes = static_cast<uint64_t>(std::max<int64_t>(0, static_cast<int64_t>(g_bytes) + bytes));
    g_entries = static_cast<uint64_t>(std::max<int64_t>(0, static_cast<int64_t>(g_entries) + entries));
}

uint64_t roomBytesLocked() {
    if (!g_counted) countFromDisk();
    return g_bytes >= maxBytes() ? 0 : maxBytes() - g_bytes;
}

}  // namespace agent
}  // namespace quor
