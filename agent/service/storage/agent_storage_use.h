// Who uses what in storage (storage/agent_storage.h), and each client's
// share of it.
//
// Live pipelines and Creates in progress hold claims on the stored files
// they read (downloaded model, Python and data files) and write (outputs),
// and on the folders of their Python hooks. A file somebody reads is never
// replaced or removed under them, nor is any file in the folder of
// somebody's hooks, which run with the files beside them as they were when
// they were made (modules imported lazily too, data files read at import);
// an output belongs to one pipeline: a second claim on it is
// refused while the first holds. The claims of a pipeline live in a StorageUse that its
// configuration carries (PipelineGraph::storage_use_), so they end when the
// pipeline object and the manager's copy of its configuration are gone.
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
// Every function below whose name ends in Locked must be called with the
// storage's lock() held. Nothing here throws; faults are returned as texts.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "storage/agent_storage.h"

namespace quor {
namespace agent {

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
    // Claims in `storage` (made by Storage::make), which they keep alive, for
    // the client the calling thread works for (StorageClient).
    explicit StorageUse(Storage& storage);
    ~StorageUse();
    StorageUse(const StorageUse&) = delete;
    StorageUse& operator=(const StorageUse&) = delete;

    // Claims `path` for reading (any number of pipelines; one claim each,
    // however often it is claimed).
    void readLocked(const std::string& path);
    // Claims `path` as this pipeline's output: why not (another pipeline
    // reads or writes it), or empty when claimed.
    std::string writeLocked(const std::string& path);
    // Claims the folder `dir` (ending in '/') of a Python hook of this
    // pipeline: the files in it are not replaced while it lives.
    void hookFolderLocked(const std::string& dir);
    // Records that this Create put `path` (with `entries` new files and
    // folders counted for it) into storage.
    void placedLocked(const std::string& path);
    // The pipeline was made: what it placed stays. `pipeline` names it in
    // the refusals its claims cause (empty: "a pipeline").
    void keep(const std::string& pipeline = "");
    // The client the claims were made for ("" outside any StorageClient).
    const std::string& client() const { return client_; }

private:
    friend class Storage;
    const std::shared_ptr<Storage> storage_;
    const std::string client_;
    std::string pipeline_;  // what keep() named (under the storage's lock)
    std::vector<std::string> hookFolders_;
    std::vector<std::string> reads_;
    std::vector<std::string> writes_;
    std::vector<std::string> placed_;
    bool kept_ = false;
};

}  // namespace agent
}  // namespace quor
