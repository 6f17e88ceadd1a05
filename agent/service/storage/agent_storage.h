// Local storage of the agent: the storage root (-s), where the model,
// Python and dependency files a pipeline graph names are downloaded to, and
// the pipeline configuration files written from graphs.
//
// Layout under the root:
//   <name>/<version>/v_<name>_<version, every '.' of the whole name as '_'>/<file_name>
//   <graph name>/<graph version>/<nanoseconds since the epoch>.cfg
// A client whose files cannot go to their module folder, as it holds another
// client's, keeps them in a folder of its own beside it
// (storage/agent_owner.h).
// Names, versions and file names come from requests: each must be usable as
// one path component (see pathComponentFault), and every directory made is
// checked to lie under the root once created.
//
// The units over it, one concern each:
//   storage/agent_download.h       fetching a file a request names into storage
//   storage/agent_origin.h         the origin record beside each download, and trust
//   storage/agent_owner.h          whose each stored file is; each client's folders
//   storage/agent_storage_lock.h   one agent to a storage folder
//   services/agent_graph_config.h  a graph's configuration file, and its checks
//   storage/agent_storage_use.h    claims on stored files, bounds, clean-up
//   storage/agent_output_use.h     what pipelines' outputs write, against the bounds
//   limits/agent_access.h          what a graph may read and write
//
// Outputs a pipeline writes (as the configuration reader marks its keys)
// are plain file names, written in the pipeline's folder
// <graph name>/<graph version>/.
//
// Storage is bounded:
//   setting (flag)                       default  what it bounds
//   max_mb (-storage_max_mb)             10240    bytes of all files under the root, MiB
//   max_entries (-storage_max_entries)   100000   files and folders under the root
// Adding past a bound is refused with the reason. The figures are counted
// once from disk and then kept up to date by what the agent adds and
// removes; before a refusal they are counted again (files removed by hand
// count from then on). One client may hold a share of the entries
// (storage/agent_storage_use.h).
//
// Functions run on the calling gRPC thread, take no lock unless their name
// ends in Locked, log the reason of every failure at error level and throw
// nothing. Every function whose name ends in Locked must be called with
// lock() held; it is held only for short steps (never across a download).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace quor {
namespace agent {

// The settings of the agent's storage, with the flags' defaults.
struct StorageSettings {
    std::string root;              // -s: the storage folder (made when missing)
    int max_mb = 10240;            // -storage_max_mb: bound on the bytes of all files, MiB
    int max_entries = 100000;      // -storage_max_entries: bound on the files and folders
    int download_max_mb = 1024;    // -download_max_mb: the largest download, MiB
    std::string py_origins;        // -py_origins: URL prefixes whose Python files are trusted
};

class StorageUse;

// The storage folder of one agent: its settings, and the claims on and
// figures of what it holds. Made only by make() (its claims hold it by
// shared pointer); every operation may be called from any thread.
class Storage : public std::enable_shared_from_this<Storage> {
public:
    static std::shared_ptr<Storage> make(const StorageSettings& settings);
    Storage(const Storage&) = delete;
    Storage& operator=(const Storage&) = delete;

    const StorageSettings& settings() const { return settings_; }

    // The root: settings().root, made absolute against the folder the agent
    // was started in when relative, with a '/' appended unless it ends with
    // one ("/" for an empty root). Worked out when the storage is made.
    const std::string& storageRootPath() const { return root_; }

    // The lock over the storage tree, its claims and its figures.
    std::unique_lock<std::mutex> lock() { return std::unique_lock<std::mutex>(mutex_); }

    // Creates `dir` (and its parents) under the storage root; the folders it
    // makes are counted and recorded on `use`. False, after recording the
    // refusal with its reason (the agent's own side's, or the request's when
    // storage has no room for the folders), when a folder cannot be made or
    // `dir` lies outside the root.
    bool makeStorageDirLocked(const std::string& dir, StorageUse& use);

    // The client (StorageClient) whose Create claimed `path` as an output,
    // for the share its output counts against; empty when none did.
    std::string writerOfLocked(const std::string& path) const;
    // Why `path` may not be replaced now (a live pipeline or a Create in
    // progress reads or writes it), or empty.
    std::string inUseFaultLocked(const std::string& path) const;
    // Why the calling thread's client (StorageClient) may not write the
    // output `path`: it is there, and another client's pipeline wrote it
    // (as far as this agent has seen it written); or empty.
    std::string foreignOutputFaultLocked(const std::string& path) const;
    // Why a file in the folder `dir` (ending in '/'), a module file when
    // `module`, may not be replaced now (the folder holds the Python hooks
    // of live pipelines or Creates in progress, named), or empty.
    std::string hookFolderFaultLocked(const std::string& dir, bool module) const;
    // Why `bytes` more bytes and `entries` more files and folders do not fit
    // in storage, or in the share of the calling thread's client
    // (StorageClient), or empty when they do.
    std::string roomFaultLocked(uint64_t bytes, uint64_t entries);
    // What the agent added to (positive) or removed from (negative) storage.
    void countLocked(int64_t bytes, int64_t entries);
    // The file or folder at `path` was placed in storage for the calling
    // thread's client (it counts against its share from now on), or removed.
    void entryAddedLocked(const std::string& path);
    void entryRemovedLocked(const std::string& path);
    // Bytes storage may still take (0 when full).
    uint64_t roomBytesLocked();

private:
    friend class StorageUse;

    explicit Storage(const StorageSettings& settings);

    struct Claims {
        int readers = 0;
        bool written = false;
        std::string writer;  // the client whose pipeline writes it
    };
    // One client's entries still counted.
    struct ClientEntries {
        uint64_t count = 0;
        std::chrono::steady_clock::time_point recounted{};
    };
    using PlacedBy = std::unordered_map<std::string, std::string>;

    bool underRoot(const std::string& path) const;
    void countFromDisk();
    uint64_t maxBytes() const;
    uint64_t maxEntries() const;
    uint64_t entriesShare() const;
    void forget(PlacedBy::iterator placed);
    void forgetRemoved(const std::string* client);
    std::string shareFault(uint64_t entries);
    std::string fitFault(uint64_t bytes, uint64_t entries) const;
    void releaseLocked(std::vector<std::string>& paths, bool written);
    void removePlacedLocked(const std::string& path);

    const StorageSettings settings_;
    const std::string root_;
    std::once_flag hidden_;  // the root, links resolved, hidden from clients
    std::mutex mutex_;
    std::map<std::string, Claims> claims_;  // by path; entries without claims are erased
    // Hook folder -> the claims of the pipelines whose hooks are there.
    std::map<std::string, std::vector<const StorageUse*>> hookFolders_;
    // The figures; counted from disk on first use (and before a refusal).
    bool counted_ = false;
    uint64_t bytes_ = 0;
    uint64_t entries_ = 0;
    // Who placed each file and folder still counted (by path), and how many
    // each client has.
    PlacedBy placedBy_;
    std::unordered_map<std::string, ClientEntries> entriesOf_;
};

// Why `text` cannot be one component of a storage path ("is empty", "holds
// '/'", ...), or the empty text when it can: refused are the empty text,
// "." and "..", texts longer than NAME_MAX (255) bytes, and texts holding
// '/', ':', a blank or a control character (NUL included).
std::string pathComponentFault(const std::string& text);

}  // namespace agent
}  // namespace quor
