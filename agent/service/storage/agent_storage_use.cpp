#include "storage/agent_storage_use.h"

#include <ftw.h>
#include <glog/logging.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <unordered_map>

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
    std::string writer;  // the client whose pipeline writes it
};
std::map<std::string, Claims> g_claims;  // by path; entries without claims are erased

// The storage figures; counted from disk on first use (and before a refusal).
bool g_counted = false;
uint64_t g_bytes = 0;
uint64_t g_entries = 0;

uint64_t t_bytes;  // nftw's callback has no user argument
uint64_t t_entries;

thread_local const std::string* t_client = nullptr;  // StorageClient

// Each client's entries: who placed each file and folder still counted
// (by path), and how many each client has.
struct ClientEntries {
    uint64_t count = 0;
    std::chrono::steady_clock::time_point recounted{};
};
std::unordered_map<std::string, std::string> g_placedBy;
std::unordered_map<std::string, ClientEntries> g_entriesOf;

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
uint64_t entriesShare() { return std::max<uint64_t>(1, maxEntries() / kStorageEntriesShare); }

// A folder's path with or without its last '/' is the same entry.
std::string entryKey(const std::string& path) {
    return path.size() > 1 && path.back() == '/' ? path.substr(0, path.size() - 1) : path;
}

bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

void forget(std::unordered_map<std::string, std::string>::iterator placed) {
    auto it = g_entriesOf.find(placed->second);
    if (it != g_entriesOf.end() && it->second.count > 0 && --it->second.count == 0) g_entriesOf.erase(it);
    g_placedBy.erase(placed);
}

// Forgets the entries (of `client` only, unless it is null) that are no
// longer on disk.
void forgetRemoved(const std::string* client) {
    for (auto it = g_placedBy.begin(); it != g_placedBy.end();) {
        auto next = std::next(it);
        if ((client == nullptr || it->second == *client) && !exists(it->first)) forget(it);
        it = next;
    }
}

// Why `entries` more of the calling thread's client's entries do not fit
// in its share, or empty.
std::string shareFault(uint64_t entries) {
    if (t_client == nullptr || t_client->empty() || entries == 0) return "";
    auto it = g_entriesOf.find(*t_client);
    uint64_t held = it == g_entriesOf.end() ? 0 : it->second.count;
    if (held + entries <= entriesShare()) return "";
    const auto now = std::chrono::steady_clock::now();
    if (it != g_entriesOf.end() && now - it->second.recounted >= std::chrono::seconds(kShareRecountSeconds)) {
        it->second.recounted = now;
        forgetRemoved(t_client);
        it = g_entriesOf.find(*t_client);
        held = it == g_entriesOf.end() ? 0 : it->second.count;
        if (held + entries <= entriesShare()) return "";
    }
    return "this client's files and folders in storage would be " + std::to_string(held + entries) +
           ", past its share of " + std::to_string(entriesShare()) + " (1/" + std::to_string(kStorageEntriesShare) +
           " of -storage_max_entries " + std::to_string(maxEntries()) +
           "; its pipelines' configuration files stay after an unload)";
}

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
            entryRemovedLocked(one);
        }
    }
    std::string dir = path.substr(0, path.rfind('/'));
    while (dir.size() + 1 > root.size() && dir + "/" != root && ::rmdir(dir.c_str()) == 0) {
        countLocked(0, -1);
        entryRemovedLocked(dir);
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

StorageClient::StorageClient(std::string client) : client_(std::move(client)), outer_(t_client) {
    t_client = &client_;
}

StorageClient::~StorageClient() { t_client = outer_; }

void StorageUse::readLocked(const std::string& path) {
    ++g_claims[path].readers;
    reads_.push_back(path);
}

std::string StorageUse::writeLocked(const std::string& path) {
    const std::string fault = inUseFaultLocked(path);
    if (!fault.empty()) return fault;
    Claims& claims = g_claims[path];
    claims.written = true;
    claims.writer = t_client ? *t_client : std::string();
    writes_.push_back(path);
    return "";
}

void StorageUse::placedLocked(const std::string& path) { placed_.push_back(path); }

std::string writerOfLocked(const std::string& path) {
    auto it = g_claims.find(path);
    return it != g_claims.end() && it->second.written ? it->second.writer : std::string();
}

std::string inUseFaultLocked(const std::string& path) {
    auto it = g_claims.find(path);
    if (it == g_claims.end()) return "";
    if (it->second.written) return "it is the output of a live pipeline";
    return "it is used by " + std::to_string(it->second.readers) + " live pipeline(s) or request(s) in progress";
}

std::string roomFaultLocked(uint64_t bytes, uint64_t entries) {
    if (!g_counted) countFromDisk();
    if (fitFault(bytes, entries).empty()) return shareFault(entries);
    countFromDisk();
    const std::string fault = fitFault(bytes, entries);
    return fault.empty() ? shareFault(entries) : fault;
}

void entryAddedLocked(const std::string& entry) {
    const std::string path = entryKey(entry);
    auto placed = g_placedBy.find(path);
    if (placed != g_placedBy.end()) forget(placed);  // placed again: by whoever places it now
    if (t_client == nullptr || t_client->empty()) return;
    // Entries removed by hand are forgotten before they could outnumber
    // what storage may hold.
    if (g_placedBy.size() >= 2 * maxEntries()) forgetRemoved(nullptr);
    g_placedBy.emplace(path, *t_client);
    ++g_entriesOf[*t_client].count;
}

void entryRemovedLocked(const std::string& entry) {
    auto placed = g_placedBy.find(entryKey(entry));
    if (placed != g_placedBy.end()) forget(placed);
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
