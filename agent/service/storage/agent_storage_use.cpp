/*
 * Keeps Storage's figures and claims, and implements StorageUse: one pipeline's or Create's claims
 * on files it reads, outputs it writes, hook folders it uses, and entries it placed. Claims live
 * in Storage::claims_ by path. Each StorageUse keeps its own paths, so that its destructor
 * releases them under the storage lock and, unless keep() was called, removes what it placed that
 * no other claim holds. Byte and entry totals are counted from disk on first need, then adjusted
 * by countLocked. Per-client entry counts back the share check, and StorageClient sets the
 * thread's client that all of these read.
 */
#include "storage/agent_storage_use.h"

#include <ftw.h>
#include <glog/logging.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "RepeatedLog.h"
#include "storage/agent_storage.h"

namespace quor {
namespace agent {

namespace {

// thread_local lets each thread's walk sum its own totals without touching another thread's.
thread_local uint64_t t_bytes;  // nftw's callback has no user argument
thread_local uint64_t t_entries;

// Points at the text of the innermost live StorageClient on this thread, or null when there is
// none.
thread_local const std::string* t_client = nullptr;  // StorageClient

int countEntry(const char*, const struct stat* st, int type, struct FTW* ftw) {
    if (ftw->level == 0) return 0;  // the root itself
    ++t_entries;
    // Only regular files add bytes; folders and symbolic links count as entries of no size.
    if (type == FTW_F) t_bytes += static_cast<uint64_t>(st->st_size);
    return 0;
}

// A folder's path with or without its last '/' is the same entry.
std::string entryKey(const std::string& path) {
    // Example: "/s/a/b/" becomes "/s/a/b", while "/" stays "/" because of the size check.
    return path.size() > 1 && path.back() == '/' ? path.substr(0, path.size() - 1) : path;
}

bool exists(const std::string& path) {
    struct stat st {};
    // lstat, so a symbolic link whose target is gone still counts as present.
    return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

// Replaces the kept figures with a fresh count of the whole tree, which picks up files added or
// removed by hand.
void Storage::countFromDisk() {
    t_bytes = 0;
    t_entries = 0;
    ::nftw(root_.c_str(), countEntry, 32, FTW_PHYS);
    bytes_ = t_bytes;
    entries_ = t_entries;
    counted_ = true;
}

// Example: max_mb 10240 gives 10240 << 20 = 10737418240 bytes. Zero or a negative setting is
// raised to 1 MiB.
uint64_t Storage::maxBytes() const { return static_cast<uint64_t>(std::max(settings_.max_mb, 1)) << 20; }
uint64_t Storage::maxEntries() const { return static_cast<uint64_t>(std::max(settings_.max_entries, 1)); }
// Integer division rounds down, and the share is never below 1, even when maxEntries is smaller
// than the divisor.
uint64_t Storage::entriesShare() const { return std::max<uint64_t>(1, maxEntries() / kStorageEntriesShare); }

void Storage::forget(PlacedBy::iterator placed) {
    auto it = entriesOf_.find(placed->second);
    // The count > 0 check keeps the unsigned count from wrapping. A client's record is dropped at
    // zero, which also drops its recount time.
    if (it != entriesOf_.end() && it->second.count > 0 && --it->second.count == 0) entriesOf_.erase(it);
    placedBy_.erase(placed);
}

// Forgets the entries (of `client` only, unless it is null) that are no
// longer on disk.
void Storage::forgetRemoved(const std::string* client) {
    for (auto it = placedBy_.begin(); it != placedBy_.end();) {
        // next is taken before forget erases it, since erasing invalidates only the erased
        // iterator.
        auto next = std::next(it);
        if ((client == nullptr || it->second == *client) && !exists(it->first)) forget(it);
        it = next;
    }
}

// Why `entries` more of the calling thread's client's entries do not fit
// in its share, or empty.
std::string Storage::shareFault(uint64_t entries) {
    // No client on the thread, an empty one, or no new entries: no share applies.
    if (t_client == nullptr || t_client->empty() || entries == 0) return "";
    auto it = entriesOf_.find(*t_client);
    uint64_t held = it == entriesOf_.end() ? 0 : it->second.count;
    if (held + entries <= entriesShare()) return "";
    const auto now = std::chrono::steady_clock::now();
    // A recount lstat's each of the client's placed entries, so it runs at most once per
    // kShareRecountSeconds for a client. A client with no record has held 0 and is refused without
    // a recount.
    if (it != entriesOf_.end() && now - it->second.recounted >= std::chrono::seconds(kShareRecountSeconds)) {
        it->second.recounted = now;
        forgetRemoved(t_client);
        // forgetRemoved may have erased the client's record, invalidating it, so it is looked up
        // again.
        it = entriesOf_.find(*t_client);
        held = it == entriesOf_.end() ? 0 : it->second.count;
        if (held + entries <= entriesShare()) return "";
    }
    return "this client's files and folders in storage would be " + std::to_string(held + entries) +
           ", past its share of " + std::to_string(entriesShare()) + " (1/" + std::to_string(kStorageEntriesShare) +
           " of -storage_max_entries " + std::to_string(maxEntries()) +
           "; its pipelines' configuration files stay after an unload)";
}

std::string Storage::fitFault(uint64_t bytes, uint64_t entries) const {
    // Bytes are checked before entries, so when both bounds would be passed the bytes reason is
    // given.
    if (bytes_ + bytes > maxBytes()) {
        return "storage would hold " + std::to_string(bytes_ + bytes) + " bytes, past its bound of " +
               std::to_string(maxBytes()) + " (-storage_max_mb " + std::to_string(settings_.max_mb) + ")";
    }
    if (entries_ + entries > maxEntries()) {
        return "storage would hold " + std::to_string(entries_ + entries) + " files and folders, past its bound of " +
               std::to_string(maxEntries()) + " (-storage_max_entries)";
    }
    return "";
}

// written releases the write claim, otherwise one reader. A claim with neither readers nor a
// writer is erased. paths is cleared, so releasing again does nothing.
void Storage::releaseLocked(std::vector<std::string>& paths, bool written) {
    for (const std::string& path : paths) {
        auto it = claims_.find(path);
        if (it == claims_.end()) continue;
        if (written) {
            it->second.written = false;
        } else {
            --it->second.readers;
        }
        if (it->second.readers <= 0 && !it->second.written) claims_.erase(it);
    }
    paths.clear();
}

// Removes the file at `path` and its origin record, then the folders above
// it that became empty, up to the storage root.
void Storage::removePlacedLocked(const std::string& path) {
    const std::string& root = root_;
    // The file, then its origin record. Each counts as one entry, plus its size when it is a
    // regular file. One that is missing or cannot be unlinked changes no figure.
    for (const std::string& one : {path, path + ":origin"}) {
        struct stat st {};
        if (::lstat(one.c_str(), &st) == 0 && ::unlink(one.c_str()) == 0) {
            countLocked(-static_cast<int64_t>(S_ISREG(st.st_mode) ? st.st_size : 0), -1);
            entryRemovedLocked(one);
        }
    }
    std::string dir = path.substr(0, path.rfind('/'));
    // Climbs while rmdir succeeds and never removes the root. Example: root "/s/", path
    // "/s/m/1/v/f": tries "/s/m/1/v", "/s/m/1", "/s/m", and stops at "/s", since 2 + 1 is not more
    // than 3.
    while (dir.size() + 1 > root.size() && dir + "/" != root && ::rmdir(dir.c_str()) == 0) {
        countLocked(0, -1);
        entryRemovedLocked(dir);
        dir = dir.substr(0, dir.rfind('/'));
    }
}

StorageUse::~StorageUse() {
    std::unique_lock<std::mutex> lock = storage_->lock();
    // Unregistering hook folders first means hookFolderFaultLocked stops naming this use.
    for (const std::string& dir : hookFolders_) {
        auto it = storage_->hookFolders_.find(dir);
        if (it == storage_->hookFolders_.end()) continue;
        it->second.erase(std::remove(it->second.begin(), it->second.end(), this), it->second.end());
        if (it->second.empty()) storage_->hookFolders_.erase(it);
    }
    storage_->releaseLocked(reads_, false);
    storage_->releaseLocked(writes_, true);
    // A use that was kept leaves what it placed; only one that never was kept removes it.
    if (kept_) return;
    for (const std::string& path : placed_) {
        if (storage_->claims_.count(path) != 0) continue;  // another pipeline took it meanwhile
        LOG_REPEATED(INFO, "removals of what refused requests fetched")
            << "Removing " << path << ", which the refused request fetched";
        storage_->removePlacedLocked(path);
    }
}

// Saves the thread's outer client and points t_client at this one; the destructor restores it, so
// StorageClients on one thread must end in reverse order of their making.
StorageClient::StorageClient(std::string client) : client_(std::move(client)), outer_(t_client) {
    t_client = &client_;
}

StorageClient::~StorageClient() { t_client = outer_; }

// The client is copied from the thread's StorageClient at construction and does not follow later
// changes.
StorageUse::StorageUse(Storage& storage)
    : storage_(storage.shared_from_this()), client_(t_client ? *t_client : std::string()) {}

void StorageUse::readLocked(const std::string& path) {
    // One claim a pipeline, however many of its elements name the file.
    if (std::find(reads_.begin(), reads_.end(), path) != reads_.end()) return;
    ++storage_->claims_[path].readers;
    reads_.push_back(path);
}

std::string StorageUse::writeLocked(const std::string& path) {
    // A path claimed in any way, read or written, cannot be claimed for writing.
    const std::string fault = storage_->inUseFaultLocked(path);
    if (!fault.empty()) return fault;
    Storage::Claims& claims = storage_->claims_[path];
    claims.written = true;
    // writerOfLocked returns this, so an output's growth counts against this client's share.
    claims.writer = t_client ? *t_client : std::string();
    writes_.push_back(path);
    return "";
}

void StorageUse::hookFolderLocked(const std::string& dir) {
    // A folder is registered once, so the destructor removes this use from its list once.
    if (std::find(hookFolders_.begin(), hookFolders_.end(), dir) != hookFolders_.end()) return;
    storage_->hookFolders_[dir].push_back(this);
    hookFolders_.push_back(dir);
}

void StorageUse::placedLocked(const std::string& path) { placed_.push_back(path); }

void StorageUse::keep(const std::string& pipeline) {
    std::unique_lock<std::mutex> lock = storage_->lock();
    // pipeline_ is set under the lock because hookFolderFaultLocked reads it from other threads.
    pipeline_ = pipeline;
    kept_ = true;
}

std::string Storage::writerOfLocked(const std::string& path) const {
    auto it = claims_.find(path);
    // A path that is only read has no writer, so empty is returned.
    return it != claims_.end() && it->second.written ? it->second.writer : std::string();
}

std::string Storage::inUseFaultLocked(const std::string& path) const {
    auto it = claims_.find(path);
    if (it == claims_.end()) return "";
    if (it->second.written) return "it is the output of a live pipeline";
    return "it is used by " + std::to_string(it->second.readers) + " live pipeline(s) or request(s) in progress";
}

std::string Storage::hookFolderFaultLocked(const std::string& dir, bool module) const {
    auto it = hookFolders_.find(dir);
    if (it == hookFolders_.end() || it->second.empty()) return "";
    std::string named;
    size_t unnamed = 0;
    for (const StorageUse* use : it->second) {
        if (use->pipeline_.empty()) {
            ++unnamed;
        } else {
            named += (named.empty() ? "" : ", ") + use->pipeline_;
        }
    }
    std::string who = named.empty() ? "" : "live pipeline(s) " + named;
    if (unnamed > 0) {
        who += (who.empty() ? "" : " and ") + std::to_string(unnamed) + " Create(s) in progress";
    }
    if (module) {
        return "it is a module beside the Python hooks of " + who +
               ", which import the modules of their folder as it was when they were made";
    }
    return "it is a file beside the Python hooks of " + who +
           ", which run with the files of their folder as they were when they were made (a module may read it "
           "as it is imported)";
}

std::string Storage::roomFaultLocked(uint64_t bytes, uint64_t entries) {
    // When the kept figures say it does not fit, storage is counted again once before refusing.
    // The share is checked only when the whole storage fits.
    if (!counted_) countFromDisk();
    if (fitFault(bytes, entries).empty()) return shareFault(entries);
    countFromDisk();
    const std::string fault = fitFault(bytes, entries);
    return fault.empty() ? shareFault(entries) : fault;
}

void Storage::entryAddedLocked(const std::string& entry) {
    const std::string path = entryKey(entry);
    auto placed = placedBy_.find(path);
    if (placed != placedBy_.end()) forget(placed);  // placed again: by whoever places it now
    if (t_client == nullptr || t_client->empty()) return;
    // Entries removed by hand are forgotten before they could outnumber
    // what storage may hold.
    if (placedBy_.size() >= 2 * maxEntries()) forgetRemoved(nullptr);
    // Any earlier entry for this path was forgotten above, so emplace always inserts.
    placedBy_.emplace(path, *t_client);
    ++entriesOf_[*t_client].count;
}

void Storage::entryRemovedLocked(const std::string& entry) {
    auto placed = placedBy_.find(entryKey(entry));
    if (placed != placedBy_.end()) forget(placed);
}

void Storage::countLocked(int64_t bytes, int64_t entries) {
    // Before the first count nothing is tracked; the later disk count includes these changes.
    if (!counted_) return;  // counted from disk when first needed
    // Signed arithmetic clamped at zero, so removing more than is counted cannot wrap.
    bytes_ = static_cast<uint64_t>(std::max<int64_t>(0, static_cast<int64_t>(bytes_) + bytes));
    entries_ = static_cast<uint64_t>(std::max<int64_t>(0, static_cast<int64_t>(entries_) + entries));
}

uint64_t Storage::roomBytesLocked() {
    if (!counted_) countFromDisk();
    // Storage at or past its bound gives 0 rather than wrapping.
    return bytes_ >= maxBytes() ? 0 : maxBytes() - bytes_;
}

}  // namespace agent
}  // namespace quor
