// Who uses what in storage, and how much storage may hold.
//
// Live pipelines and Creates in progress hold claims on the stored files
// they read (downloaded model, Python and data files) and write (outputs).
// A file somebody reads is never replaced or removed under them, and an
// output belongs to one pipeline: a second claim on it is refused while the
// first holds. The claims of a pipeline live in a StorageUse that its
// configuration carries (PipelineGraph::storage_use_), so they end when the
// pipeline object and the manager's copy of its configuration are gone.
//
// Storage is bounded:
//   flag                  default  what it bounds
//   -storage_max_mb       10240    bytes of all files under the root, MiB
//   -storage_max_entries  100000   files and folders under the root
// Adding past a bound is refused with the reason. The figures are counted
// once from disk and then kept up to date by what the agent adds and
// removes; before a refusal they are counted again (files removed by hand
// count from then on).
//
// One client (StorageClient) may add at most 1/kStorageEntriesShare of
// -storage_max_entries: the files and folders its Creates place (folders,
// downloads and their origin records, configuration files) and its
// pipelines' outputs count against its share while they are there, from
// the agent's start on (what storage held before belongs to nobody).
// Configuration files stay after an unload, so a client that keeps
// creating pipelines fills its own share, not the others'. Before a
// refusal the client's entries are looked for on disk again (those removed
// by hand count no more), at most once every kShareRecountSeconds.
//
// Every function below whose name ends in Locked must be called with
// storageLock() held; it is held only for short steps (never across a
// download). Nothing here throws; faults are returned as texts.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace quor {
namespace agent {

// The lock over the storage tree, its claims and its figures.
std::unique_lock<std::mutex> storageLock();

// The share of -storage_max_entries one client may hold: 1/4.
constexpr int kStorageEntriesShare = 4;
constexpr int kShareRecountSeconds = 10;

// Names the client that the files and folders the calling thread adds to
// storage count against, while the object lives (the caller's token, or its
// address). Scopes nest; the innermost counts. Outside any scope additions
// count against no client's share, only against the bounds.
class StorageClient {
public:
    explicit StorageClient(std::string client);
    ~StorageClient();
    StorageClient(const StorageClient&) = delete;
    StorageClient& operator=(const StorageClient&) = delete;

private:
    std::string client_;
    const std::string* outer_;
};

// The claims of one pipeline, taken while its Create runs. When it is
// destroyed without keep() (the Create was refused), the files it placed in
// storage are removed again, with their origin records and the folders that
// become empty, unless another claim holds them. For one thread at a time.
class StorageUse {
public:
    StorageUse() = default;
    ~StorageUse();
    StorageUse(const StorageUse&) = delete;
    StorageUse& operator=(const StorageUse&) = delete;

    // Claims `path` for reading (any number of readers).
    void readLocked(const std::string& path);
    // Claims `path` as this pipeline's output: why not (another pipeline
    // reads or writes it), or empty when claimed.
    std::string writeLocked(const std::string& path);
    // Records that this Create put `path` (with `entries` new files and
    // folders counted for it) into storage.
    void placedLocked(const std::string& path);
    // The pipeline was made: what it placed stays.
    void keep() { kept_ = true; }

private:
    std::vector<std::string> reads_;
    std::vector<std::string> writes_;
    std::vector<std::string> placed_;
    bool kept_ = false;
};

// The client (StorageClient) whose Create claimed `path` as an output, for
// the share its output counts against; empty when none did.
std::string writerOfLocked(const std::string& path);

// Why `path` may not be replaced now (a live pipeline or a Create in
// progress reads or writes it), or empty.
std::string inUseFaultLocked(const std::string& path);

// Why `bytes` more bytes and `entries` more files and folders do not fit in
// storage, or in the share of the calling thread's client (StorageClient),
// or empty when they do.
std::string roomFaultLocked(uint64_t bytes, uint64_t entries);
// What the agent added to (positive) or removed from (negative) storage.
void countLocked(int64_t bytes, int64_t entries);
// The file or folder at `path` was placed in storage for the calling
// thread's client (it counts against its share from now on), or removed.
void entryAddedLocked(const std::string& path);
void entryRemovedLocked(const std::string& path);
// Bytes storage may still take (0 when full).
uint64_t roomBytesLocked();

}  // namespace agent
}  // namespace quor
