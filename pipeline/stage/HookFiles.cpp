#include "HookFiles.h"

#include <atomic>
#include <utility>

namespace sorv {

namespace {
std::atomic<uint64_t> g_processMiB{0};
std::atomic<uint64_t> g_realmMiB{0};

std::string withoutSlash(const std::string& folder) {
    return folder.size() > 1 && folder.back() == '/' ? folder.substr(0, folder.size() - 1) : folder;
}
}  // namespace

// Were the digest to fail, so would every add(): no hook is loaded for a
// realm that could not be told apart.
HookFiles::HookFiles(const std::string& realm)
    : m_realm(realm.empty() ? std::string() : "sha256:" + pysnapshot::digestOf(realm)) {}

bool HookFiles::add(const std::string& folder, std::string& why) {
    pysnapshot::Snapshot snapshot;
    const std::string key = withoutSlash(folder);
    if (!pysnapshot::take(key, snapshot, why)) return false;
    m_folders[key] = std::move(snapshot);
    return true;
}

const pysnapshot::Snapshot* HookFiles::folder(const std::string& folder) const {
    auto it = m_folders.find(folder);
    return it != m_folders.end() ? &it->second : nullptr;
}

void HookFiles::boundCompiledModules(uint64_t processMiB, uint64_t realmMiB) {
    g_processMiB = processMiB;
    g_realmMiB = realmMiB;
}

HookFiles::Bounds HookFiles::compiledModuleBounds() { return Bounds{g_processMiB.load(), g_realmMiB.load()}; }

}  // namespace sorv
