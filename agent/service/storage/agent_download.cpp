#include "storage/agent_download.h"

#include <glog/logging.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <vector>

#include "limits/agent_access.h"
#include "agent_callback_url.h"
#include "agent_http_client.h"
#include "storage/agent_origin.h"
#include "storage/agent_owner.h"
#include "agent_refusal.h"
#include "RepeatedLog.h"
#include "storage/agent_storage.h"

namespace quor {
namespace agent {

namespace qg = quor::grpcService;

namespace {

// The module folder: "v_" + name + "_" + version, every '.' turned into '_'.
std::string moduleDirName(const qg::FileObject& file) {
    std::string dir = "v_" + file.name() + "_" + file.version();
    for (char& c : dir) {
        if (c == '.') c = '_';
    }
    return dir;
}

bool endsWith(const std::string& text, const char* suffix) {
    const size_t n = std::strlen(suffix);
    return text.size() >= n && text.compare(text.size() - n, n, suffix) == 0;
}

// What is at `path` now, storage lock held: the file `file` names (its
// origin is the file's url; for `python`, also trusted), nothing, or
// something else. Fills `fault` when something else is there that may not
// be replaced.
enum class Found { SAME, ABSENT, OTHER };
Found inspectLocked(const Storage& storage, const qg::FileObject& file, const std::string& dir,
                    const std::string& path, bool python, std::string& fault) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return Found::ABSENT;
    if (!S_ISREG(st.st_mode)) {
        fault = "The path " + path + " is not a plain file; it cannot be replaced by a download";
        return Found::OTHER;
    }
    const std::string origin = recordedOrigin(path);
    if (origin == file.url() && (!python || trustedFile(storage, dir, file.file_name()))) return Found::SAME;
    // Hooks run with the files of their folder as they were when they were
    // made, data files read at import as much as modules.
    std::string busy = storage.inUseFaultLocked(path);
    if (busy.empty()) busy = storage.hookFolderFaultLocked(dir, python);
    if (!busy.empty()) {
        fault = "The stored file " + path + " came from " + (origin.empty() ? "an unknown origin" : quoted(origin)) +
                ", not from " + shownUrl(file.url()) + ", and " + busy +
                ": it is not replaced under them; give the file another name or version";
    }
    return Found::OTHER;
}

std::string placementRefusal(const qg::FileObject& file, const std::string& fault) {
    return "Refused to store " + quoted(file.file_name()) + " from " + shownUrl(file.url()) + ": " + fault;
}

// Places `file` at `path` in `dir` and claims it for `use`: a file already
// there serves only when it came from the file's url (and, for `python`,
// is trusted); otherwise the file is downloaded, to a temporary name and
// without any lock held, and then put in place, unless meanwhile a live
// pipeline has come to use the file there. An untrusted file never enters
// a folder that holds a trusted one.
bool placeFile(Storage& storage, const qg::FileObject& file, const std::string& dir, const std::string& path,
               bool python, StorageUse& use) {
    const bool trustedUrl = pythonOriginFault(file.url(), storage.settings().py_origins).empty();
    std::string fault;
    std::vector<char> tmp(path.begin(), path.end());
    const uint64_t downloadMax = static_cast<uint64_t>(storage.settings().download_max_mb) << 20;
    uint64_t maxBytes = downloadMax;
    {
        // The folder is made under the same hold as the temporary file that
        // keeps it from being taken back by another request's refusal.
        std::unique_lock<std::mutex> lock = storage.lock();
        if (!storage.makeStorageDirLocked(dir, use)) return false;
        const Found found = inspectLocked(storage, file, dir, path, python, fault);
        if (found == Found::SAME) {
            VLOG(1) << "The stored file " << path << " came from " << shownUrl(file.url()) << ": it serves again";
            use.readLocked(path);
            use.reusedLocked(path);
            return true;
        }
        const std::string foreign = foreignFilesFault(dir);
        if (!foreign.empty()) {
            refuseRequest(placementRefusal(file, foreign));
            return false;
        }
        if (found == Found::OTHER) {
            if (!fault.empty()) {
                refuseRequest(fault);
                return false;
            }
            LOG_REPEATED(WARNING, "stored files fetched again from another origin")
                << "The file " << path << " did not come from " << shownUrl(file.url()) << "; fetching it again";
        }
        if (!trustedUrl && !(fault = untrustedEntryFault(storage, file, dir)).empty()) {
            refuseRequest(fault);
            return false;
        }
        const uint64_t room = storage.roomBytesLocked();
        if (room < maxBytes) {
            if (room == 0) {
                refuseRequest("Refused to download " + shownUrl(file.url()) + ": " + storage.roomFaultLocked(1, 0));
                return false;
            }
            LOG_REPEATED(INFO, "lines on the room left for a download")
                << "Storage has room for " << room << " more bytes (-storage_max_mb): the download of "
                << shownUrl(file.url()) << " may take no more";
            maxBytes = room;
        }
        const char suffix[] = ":part-XXXXXX";
        tmp.insert(tmp.end(), suffix, suffix + sizeof(suffix));  // with the NUL
        const int fd = ::mkstemp(tmp.data());
        if (fd < 0) {
            refuseRequest("The agent cannot create a file beside " + path + " in its storage: " +
                              std::strerror(errno),
                          false);
            return false;
        }
        ::close(fd);
    }
    const std::string part(tmp.data());
    QUORHttpClient client;
    const bool downloaded = client.download(file.url(), part, true, maxBytes);
    std::unique_lock<std::mutex> lock = storage.lock();
    if (!downloaded) {
        ::unlink(part.c_str());
        if (maxBytes < downloadMax) {
            // The download's own reason names the cut as the download limit
            // (-download_max_mb); here storage's room made it.
            const Refusal cut = takeRefusal();
            const std::string room = std::to_string(maxBytes) + " bytes (-storage_max_mb " +
                                     std::to_string(storage.settings().max_mb) + ", the bound on all files in storage)";
            if (cut.reason.find("larger than the download limit") != std::string::npos) {
                refuseRequest("Refused to download " + shownUrl(file.url()) +
                              ": the file is larger than the room storage had left, " + room);
            } else {
                refuseRequest("Failed to download " + shownUrl(file.url()) + " into the room storage had left, " + room +
                              (cut.reason.empty() ? std::string() : ": " + cut.reason));
            }
        }
        return false;
    }
    // Another request may have placed the same file meanwhile, or come to
    // use the one there.
    const Found found = inspectLocked(storage, file, dir, path, python, fault);
    if (found != Found::SAME && fault.empty()) {
        const std::string foreign = foreignFilesFault(dir);
        if (!foreign.empty()) fault = placementRefusal(file, foreign);
    }
    if (found == Found::SAME || !fault.empty() ||
        (!trustedUrl && !(fault = untrustedEntryFault(storage, file, dir)).empty())) {
        ::unlink(part.c_str());
        if (found == Found::SAME) {
            use.readLocked(path);
            use.reusedLocked(path);
            return true;
        }
        refuseRequest(fault);
        return false;
    }
    struct stat now {};
    struct stat before {};
    const bool replacing = ::lstat(path.c_str(), &before) == 0;
    ::stat(part.c_str(), &now);
    const int64_t bytes = static_cast<int64_t>(now.st_size) - (replacing ? before.st_size : 0);
    const int entries = replacing ? (isRegularFile(path + kOriginSuffix) ? 0 : 1) : 2;
    fault = storage.roomFaultLocked(bytes > 0 ? static_cast<uint64_t>(bytes) : 0, entries);
    if (!fault.empty()) {
        ::unlink(part.c_str());
        refuseRequest("Refused to store " + shownUrl(file.url()) + " (" + std::to_string(now.st_size) +
                      " bytes): " + fault);
        return false;
    }
    ::unlink((path + kOriginSuffix).c_str());
    if (::rename(part.c_str(), path.c_str()) != 0) {
        refuseRequest("The agent cannot move the download of " + shownUrl(file.url()) + " to " + path +
                          " in its storage: " + std::strerror(errno),
                      false);
        ::unlink(part.c_str());
        return false;
    }
    storage.countLocked(bytes, entries);
    if (!replacing) storage.entryAddedLocked(path);
    if (!replacing || entries == 1) storage.entryAddedLocked(path + kOriginSuffix);  // a new origin record
    use.placedLocked(path);
    use.readLocked(path);
    if (!writeOriginRecord(path, file.url(), ownerRecord(StorageClient::current()))) {
        refuseRequest("The agent cannot record the origin of " + path + " in its storage", false);
        return false;
    }
    return true;
}

}  // namespace

bool localFilePath(const Storage& storage, const qg::FileObject& file, std::string& dir, std::string& path) {
    const std::pair<const char*, const std::string*> parts[] = {
        {"name", &file.name()}, {"version", &file.version()}, {"file_name", &file.file_name()}};
    for (const auto& part : parts) {
        const std::string fault = pathComponentFault(*part.second);
        if (!fault.empty()) {
            refuseRequest("Invalid file " + std::string(part.first) + " " + quoted(*part.second) + " (url " +
                          shownUrl(file.url()) + "): it " + fault);
            return false;
        }
    }
    // Room is kept for the suffix of a client's own folder.
    if (moduleDirName(file).size() + kClientFolderSuffixBytes > NAME_MAX) {
        refuseRequest("Invalid file name " + quoted(file.name()) + " and version " + quoted(file.version()) +
                      " (url " + shownUrl(file.url()) + "): together they are longer than " +
                      std::to_string(NAME_MAX - 3 - kClientFolderSuffixBytes) +
                      " bytes, the most their storage folder v_<name>_<version> can hold (with the suffix of a "
                      "client's own folder)");
        return false;
    }
    dir = storage.storageRootPath() + file.name() + "/" + file.version() + "/" + moduleDirName(file) + "/";
    path = dir + file.file_name();
    return true;
}

bool importableName(const std::string& fileName) {
    return endsWith(fileName, ".py") || endsWith(fileName, ".pyc") || endsWith(fileName, ".so");
}

bool clientFilePath(Storage& storage, const qg::FileObject& file, std::string& dir, std::string& path) {
    if (!localFilePath(storage, file, dir, path)) return false;
    std::unique_lock<std::mutex> lock = storage.lock();
    dir = clientFolder(dir);
    path = dir + file.file_name();
    return true;
}

bool fetchFile(Storage& storage, const qg::FileObject& file, const std::string& path, bool python, StorageUse& use) {
    try {
        VLOG(1) << "Placing the file " << shownUrl(file.url()) << " at " << path;
        return placeFile(storage, file, path.substr(0, path.rfind('/') + 1), path, python, use);
    } catch (const std::exception& e) {
        refuseRequest("The agent failed to download " + shownUrl(file.url()) + ": " + e.what(), false);
        return false;
    }
}

bool buildLocalFile(Storage& storage, const qg::FileObject& file, std::string& local_file) {
    StorageUse use(storage);
    use.keep();
    std::string dir;
    return clientFilePath(storage, file, dir, local_file) &&
           fetchFile(storage, file, local_file, importableName(file.file_name()), use);
}

}  // namespace agent
}  // namespace quor
