#include "storage/agent_output_use.h"

#include <memory>
#include <mutex>
#include <string>

#include "OutputFile.h"
#include "storage/agent_storage.h"
#include "storage/agent_storage_use.h"

namespace quor {
namespace agent {

namespace {

// The framework's question for one write: may `path` grow by `bytes` and
// `files`? Negative figures are what a file gave back.
std::string outputGrowth(Storage& storage, const std::string& path, int64_t bytes, int files) {
    const std::string& root = storage.storageRootPath();
    if (path.compare(0, root.size(), root) != 0) return "";
    std::unique_lock<std::mutex> lock = storage.lock();
    // A new output file counts against the share of the client whose
    // pipeline writes it.
    const StorageClient writer(storage.writerOfLocked(path));
    if (bytes > 0 || files > 0) {
        const std::string fault = storage.roomFaultLocked(bytes > 0 ? static_cast<uint64_t>(bytes) : 0,
                                                          files > 0 ? static_cast<uint64_t>(files) : 0);
        if (!fault.empty()) return "the output " + path + " may not grow by " + std::to_string(bytes) + " bytes: " + fault;
    }
    storage.countLocked(bytes, files);
    if (files > 0) storage.entryAddedLocked(path);
    if (files < 0) storage.entryRemovedLocked(path);
    return "";
}

}  // namespace

void countOutputsInStorage(Storage& storage) {
    static std::mutex mutex;
    static const Storage* counting = nullptr;
    std::lock_guard<std::mutex> lock(mutex);
    if (counting == &storage) return;
    counting = &storage;
    std::shared_ptr<Storage> held = storage.shared_from_this();
    sorv::setOutputGrowthCheck([held](const std::string& path, int64_t bytes, int files) {
        return outputGrowth(*held, path, bytes, files);
    });
}

}  // namespace agent
}  // namespace quor
