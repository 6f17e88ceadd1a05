/*
 * Reads and writes the origin record kept beside each stored file (the file's path plus
 * kOriginSuffix), and judges files and folders by it. A record's first line is the url the file
 * came from, and an optional second line names its owner. writeOriginRecord writes a temporary
 * file and renames it into place. recordLines rejects any record whose last line is not whole.
 * Trust means the recorded url passes pythonOriginFault against the storage's py_origins.
 */
#include "storage/agent_origin.h"

#include <dirent.h>
#include <glog/logging.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <unistd.h>

#include "limits/agent_access.h"
#include "agent_callback_url.h"
#include "agent_refusal.h"
#include "storage/agent_storage.h"
#include "RepeatedLog.h"

namespace quor {
namespace agent {

namespace qg = quor::grpcService;

// Lists a folder's names without "." and "..", or any name containing ':', such as the ":part-"
// temporaries downloads make; a folder that cannot be opened gives an empty list.
std::vector<std::string> requestableEntries(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (const dirent* e = ::readdir(d)) {
            const std::string name = e->d_name;
            if (name != "." && name != ".." && name.find(':') == std::string::npos) names.push_back(name);
        }
        ::closedir(d);
    }
    return names;
}

bool isRegularFile(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

namespace {

// The lines of the origin record of `path`: empty when there is none, or
// when its last line is not whole.
std::vector<std::string> recordLines(const std::string& path) {
    const std::string record = path + kOriginSuffix;
    // lstat is used, so a symlink at either the file or its record gives no lines.
    if (!isRegularFile(path) || !isRegularFile(record)) return {};
    std::ifstream in(record);
    std::ostringstream text;
    text << in.rdbuf();
    const std::string all = text.str();
    // A record cut short gives nothing: "u\no" yields no lines, while "u\no\n" yields {"u", "o"}.
    if (all.empty() || all.back() != '\n') return {};
    std::vector<std::string> lines;
    // The text ends in '\n', so each find succeeds; the last one moves `at` to all.size() and ends
    // the loop.
    for (size_t at = 0; at < all.size();) {
        const size_t end = all.find('\n', at);
        lines.push_back(all.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

}  // namespace

std::string recordedOrigin(const std::string& path) {
    const std::vector<std::string> lines = recordLines(path);
    return lines.empty() ? std::string() : lines[0];
}

std::string recordedOwner(const std::string& path) {
    const std::vector<std::string> lines = recordLines(path);
    // An owner counts only when the url line above it is non-empty.
    return lines.size() < 2 || lines[0].empty() ? std::string() : lines[1];
}

bool trustedFile(const Storage& storage, const std::string& dir, const std::string& name) {
    const std::string url = recordedOrigin(dir + name);
    // A file with no record, or an empty url, is never trusted.
    return !url.empty() && pythonOriginFault(url, storage.settings().py_origins).empty();
}

bool writeOriginRecord(const std::string& path, const std::string& url, const std::string& owner) {
    const std::string record = path + kOriginSuffix;
    const std::string tmp = record + ".tmp";
    {
        std::ofstream out(tmp, std::ios::out | std::ios::trunc);
        out << url << "\n";
        if (!owner.empty()) out << owner << "\n";
        out.close();
        // Checking the stream after close catches failed writes, so a partial record is never
        // renamed over a good one.
        if (!out || ::rename(tmp.c_str(), record.c_str()) != 0) {
            LOG_REPEATED(ERROR, "failures to record a stored file's origin")
                << "Failed to record the origin of " << path << " in " << record << ": " << std::strerror(errno);
            ::unlink(tmp.c_str());
            return false;
        }
    }
    return true;
}

std::string untrustedEntryFault(const Storage& storage, const qg::FileObject& file, const std::string& dir) {
    // Refuses on the first trusted entry found; an empty or unreadable folder gives no fault.
    for (const std::string& name : requestableEntries(dir)) {
        if (trustedFile(storage, dir, name)) {
            return "Refused to place the file " + quoted(file.file_name()) + " from " + shownUrl(file.url()) +
                   ", an origin not trusted for Python files, in " + dir + ", which holds " + name +
                   " from a trusted origin and may be on a Python hook's import path; give the file another name "
                   "or version";
        }
    }
    return "";
}

bool hookFolderTrusted(Storage& storage, const std::string& dir) {
    // Takes the storage lock itself, so a caller must not already hold it.
    std::unique_lock<std::mutex> lock = storage.lock();
    for (const std::string& name : requestableEntries(dir)) {
        // An entry with no record counts as untrusted and refuses the folder.
        if (!trustedFile(storage, dir, name)) {
            refuseRequest("The folder " + dir + " of a Python hook holds " + name +
                          ", which was not downloaded from an origin trusted for Python files (py_origins): the hook "
                          "would import it; give the hook or that file another name or version");
            return false;
        }
    }
    return true;
}


}  // namespace agent
}  // namespace quor
