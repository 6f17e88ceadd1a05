#include "storage/agent_output_use.h"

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
std::string outputGrowth(const std::string& path, int64_t bytes, int files) {
    const std::string& root = storageRootPath();
    if (path.compare(0, root.size(), root) != 0) return "";
    std::unique_lock<std::mutex> lock = storageLock();
    // A new output file counts against the share of the client whose
    // pipeline writes it.
    const StorageClient writer(writerOfLocked(path));
    if (bytes > 0 || files > 0) {
        const std::string fault =
            roomFaultLocked(bytes > 0 ? static_cast<uint64_t>(bytes) : 0, files > 0 ? static_cast<uint64_t>(files) : 0);
        if (!fault.empty()) return "the output " + path + " may not grow by " + std::to_string(bytes) + " bytes: " + fault;
    }
    countLocked(bytes, files);
    if (files > 0) entryAddedLocked(path);
    if (files < 0) entryRemovedLocked(path);
    return "";
}

}  // namespace

void countOutputsInStorage() {
    static std::once_flag once;
    std::call_once(once, []() { sorv::setOutputGrowthCheck(outputGrowth); });
}

}  // namespace agent
}  // namespace quor
