#include "agent_storage.h"

#include <glog/logging.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <cctype>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <vector>

#include "ConfigParser.h"
#include "agent_flags.h"
#include "agent_access.h"
#include "agent_http_client.h"
#include "agent_model_check.h"
#include "agent_request.h"
#include "agent_storage_use.h"
#include "agent_utils.h"

namespace quor {
namespace agent {

namespace qg = quor::grpcService;

static std::string storage_root_;

namespace {

std::once_flag storage_root_once_;

// `text` in double quotes with control characters escaped, for log lines.
std::string shown(const std::string& text) {
    static const char hex[] = "0123456789abcdef";
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '\r') {
            out += "\\r";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c < 0x20 || c == 0x7f) {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

std::string configTextFault(const std::string& text) {
    if (text.find('\r') != std::string::npos) return "holds a carriage return";
    if (text.find('\n') != std::string::npos) return "holds a line feed";
    if (text.find('\0') != std::string::npos) return "holds a NUL character";
    return "";
}

// The module folder: "v_" + name + "_" + version, every '.' turned into '_'.
std::string moduleDirName(const qg::FileObject& file) {
    std::string dir = "v_" + file.name() + "_" + file.version();
    for (char& c : dir) {
        if (c == '.') c = '_';
    }
    return dir;
}

// The folder and path of the file in storage, after checking its name,
// version and file name; false (logged) when one is refused.
bool localFilePath(const qg::FileObject& file, std::string& dir, std::string& path) {
    const std::pair<const char*, const std::string*> parts[] = {
        {"name", &file.name()}, {"version", &file.version()}, {"file_name", &file.file_name()}};
    for (const auto& part : parts) {
        const std::string fault = pathComponentFault(*part.second);
        if (!fault.empty()) {
            refuseRequest("Invalid file " + std::string(part.first) + " " + quoted(*part.second) + " (url " +
                          quoted(file.url()) + "): it " + fault);
            return false;
        }
    }
    if (moduleDirName(file).size() > NAME_MAX) {
        refuseRequest("Invalid file name " + quoted(file.name()) + " and version " + quoted(file.version()) +
                      " (url " + quoted(file.url()) + "): together they are longer than " +
                      std::to_string(NAME_MAX - 3) + " bytes, the most their storage folder v_<name>_<version> " +
                      "can hold");
        return false;
    }
    dir = storageRootPath() + file.name() + "/" + file.version() + "/" + moduleDirName(file) + "/";
    path = dir + file.file_name();
    return true;
}

std::string realPath(const std::string& path) {
    char buf[PATH_MAX];
    return ::realpath(path.c_str(), buf) ? std::string(buf) : std::string();
}

// Whether `path` lies under the storage root once symbolic links are
// resolved (logged when not).
bool underRoot(const std::string& path) {
    const std::string root = realPath(storageRootPath());
    const std::string real = realPath(path);
    if (root.empty() || real.empty() || (real != root && real.compare(0, root.size() + 1, root + "/") != 0)) {
        LOG(ERROR) << "The folder " << path << " lies outside the storage root " << storageRootPath()
                   << " (it resolves to " << (real.empty() ? std::string("nothing") : real) << ")";
        return false;
    }
    return true;
}

// Creates `dir` (and its parents) under the storage root, storage lock
// held; the folders it makes are counted and recorded on `use`. The
// components below the root are plain names, so only a symbolic link
// already in storage could lead elsewhere: the deepest folder that exists
// is checked before anything is made, and the folder itself afterwards.
bool makeStorageDirLocked(const std::string& dir, StorageUse& use) {
    const std::string& root = storageRootPath();
    if (!createdir(root)) {
        LOG(ERROR) << "Failed to create the folder: " << root;
        return false;
    }
    std::string existing = dir;
    struct stat st {};
    std::vector<std::string> missing;
    while (existing.size() > root.size() && ::stat(existing.c_str(), &st) != 0) {
        missing.push_back(existing);
        existing.erase(existing.find_last_of('/', existing.size() - 2) + 1);
    }
    if (!underRoot(existing)) return false;
    if (!missing.empty()) {
        const std::string fault = roomFaultLocked(0, missing.size());
        if (!fault.empty()) {
            refuseRequest("Refused to make the folder " + dir + ": " + fault);
            return false;
        }
    }
    if (!createdir(dir)) {
        LOG(ERROR) << "Failed to create the folder: " << dir;
        return false;
    }
    countLocked(0, static_cast<int64_t>(missing.size()));
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) use.placedLocked(*it);
    return underRoot(dir);
}

bool endsWith(const std::string& text, const char* suffix) {
    const size_t n = std::strlen(suffix);
    return text.size() >= n && text.compare(text.size() - n, n, suffix) == 0;
}

// ---- Origin records ----
//
// Beside every file it downloads the agent keeps "<file_name>:origin",
// holding the url the file came from. A requested name never holds ':', so
// no request can name, fetch over or plant a record (nor the ":part-"
// files downloads go to). A stored file serves a request only when its
// record names the url that request gives; a file is trusted for Python
// when its record names a url that pythonOriginFault accepts now. A file
// without a record (put there by hand, or left by an interrupted download)
// serves nobody. Records and files change together, under the storage
// lock.

const char kOriginSuffix[] = ":origin";

bool isRegularFile(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The url the file at `path` was downloaded from, or empty when unknown.
std::string recordedOrigin(const std::string& path) {
    const std::string record = path + kOriginSuffix;
    if (!isRegularFile(path) || !isRegularFile(record)) return "";
    std::ifstream in(record);
    std::ostringstream text;
    text << in.rdbuf();
    std::string url = text.str();
    if (url.empty() || url.back() != '\n') return "";
    url.pop_back();
    return url;
}

// Whether the entry `name` of `dir` is a plain file downloaded from an
// origin trusted for Python.
bool trustedFile(const std::string& dir, const std::string& name) {
    const std::string url = recordedOrigin(dir + name);
    return !url.empty() && pythonOriginFault(url).empty();
}

// The entries of `dir` that requests can name (the agent's records and
// other names with ':' left out).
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

bool writeOriginRecord(const std::string& path, const std::string& url) {
    const std::string record = path + kOriginSuffix;
    const std::string tmp = record + ".tmp";
    {
        std::ofstream out(tmp, std::ios::out | std::ios::trunc);
        out << url << "\n";
        out.close();
        if (!out || ::rename(tmp.c_str(), record.c_str()) != 0) {
            LOG(ERROR) << "Failed to record the origin of " << path << " in " << record << ": "
                       << std::strerror(errno);
            ::unlink(tmp.c_str());
            return false;
        }
    }
    return true;
}

// Why an untrusted file may not enter `dir` (a folder that holds a
// trusted file may be on a hook's import path), or empty.
std::string untrustedEntryFault(const qg::FileObject& file, const std::string& dir) {
    for (const std::string& name : requestableEntries(dir)) {
        if (trustedFile(dir, name)) {
            return "Refused to place the file " + shown(file.file_name()) + " from " + shown(file.url()) +
                   ", an origin not trusted for Python files, in " + dir + ", which holds " + name +
                   " from a trusted origin and may be on a Python hook's import path; give the file another name "
                   "or version";
        }
    }
    return "";
}

// What is at `path` now, storage lock held: the file `file` names (its
// origin is the file's url; for `python`, also trusted), nothing, or
// something else. Fills `fault` when something else is there that may not
// be replaced.
enum class Found { SAME, ABSENT, OTHER };
Found inspectLocked(const qg::FileObject& file, const std::string& dir, const std::string& path, bool python,
                    std::string& fault) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return Found::ABSENT;
    if (!S_ISREG(st.st_mode)) {
        fault = "The path " + path + " is not a plain file; it cannot be replaced by a download";
        return Found::OTHER;
    }
    const std::string origin = recordedOrigin(path);
    if (origin == file.url() && (!python || trustedFile(dir, file.file_name()))) return Found::SAME;
    const std::string busy = inUseFaultLocked(path);
    if (!busy.empty()) {
        fault = "The stored file " + path + " came from " + (origin.empty() ? "an unknown origin" : shown(origin)) +
                ", not from " + shown(file.url()) + ", and " + busy +
                ": it is not replaced under them; give the file another name or version";
    }
    return Found::OTHER;
}

// Places `file` at `path` in `dir` and claims it for `use`: a file already
// there serves only when it came from the file's url (and, for `python`,
// is trusted); otherwise the file is downloaded, to a temporary name and
// without any lock held, and then put in place, unless meanwhile a live
// pipeline has come to use the file there. An untrusted file never enters
// a folder that holds a trusted one.
bool placeFile(const qg::FileObject& file, const std::string& dir, const std::string& path, bool python,
               StorageUse& use) {
    const bool trustedUrl = pythonOriginFault(file.url()).empty();
    std::string fault;
    std::vector<char> tmp(path.begin(), path.end());
    uint64_t maxBytes = static_cast<uint64_t>(FLAGS_download_max_mb) << 20;
    {
        // The folder is made under the same hold as the temporary file that
        // keeps it from being taken back by another request's refusal.
        std::unique_lock<std::mutex> lock = storageLock();
        if (!makeStorageDirLocked(dir, use)) return false;
        const Found found = inspectLocked(file, dir, path, python, fault);
        if (found == Found::SAME) {
            LOG(INFO) << "The file is exit:  " << path;
            use.readLocked(path);
            return true;
        }
        if (found == Found::OTHER) {
            if (!fault.empty()) {
                refuseRequest(fault);
                return false;
            }
            LOG(WARNING) << "The file " << path << " did not come from " << file.url() << "; fetching it again";
        }
        if (!trustedUrl && !(fault = untrustedEntryFault(file, dir)).empty()) {
            refuseRequest(fault);
            return false;
        }
        const uint64_t room = roomBytesLocked();
        if (room < maxBytes) {
            if (room == 0) {
                refuseRequest("Refused to download " + file.url() + ": " + roomFaultLocked(1, 0));
                return false;
            }
            LOG(INFO) << "Storage has room for " << room << " more bytes (-storage_max_mb): the download of "
                      << file.url() << " may take no more";
            maxBytes = room;
        }
        const char suffix[] = ":part-XXXXXX";
        tmp.insert(tmp.end(), suffix, suffix + sizeof(suffix));  // with the NUL
        const int fd = ::mkstemp(tmp.data());
        if (fd < 0) {
            LOG(ERROR) << "Failed to create a file beside " << path << ": " << std::strerror(errno);
            return false;
        }
        ::close(fd);
    }
    const std::string part(tmp.data());
    QUORHttpClient client;
    const bool downloaded = client.download(file.url(), part, true, maxBytes);
    std::unique_lock<std::mutex> lock = storageLock();
    if (!downloaded) {
        ::unlink(part.c_str());
        LOG(ERROR) << "Failed to download the file: " << file.url();
        if (maxBytes < (static_cast<uint64_t>(FLAGS_download_max_mb) << 20)) {
            // The download's own reason names the cut, not that storage made it.
            const Refusal cut = takeRefusal();
            refuseRequest("Failed to download " + file.url() + " into the room storage had left: " +
                          std::to_string(maxBytes) + " bytes (-storage_max_mb " +
                          std::to_string(FLAGS_storage_max_mb) + ")" +
                          (cut.reason.empty() ? std::string() : ": " + cut.reason));
        }
        return false;
    }
    // Another request may have placed the same file meanwhile, or come to
    // use the one there.
    const Found found = inspectLocked(file, dir, path, python, fault);
    if (found == Found::SAME || !fault.empty() || (!trustedUrl && !(fault = untrustedEntryFault(file, dir)).empty())) {
        ::unlink(part.c_str());
        if (found == Found::SAME) {
            use.readLocked(path);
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
    fault = roomFaultLocked(bytes > 0 ? static_cast<uint64_t>(bytes) : 0, entries);
    if (!fault.empty()) {
        ::unlink(part.c_str());
        refuseRequest("Refused to store " + file.url() + " (" + std::to_string(now.st_size) + " bytes): " + fault);
        return false;
    }
    ::unlink((path + kOriginSuffix).c_str());
    if (::rename(part.c_str(), path.c_str()) != 0) {
        LOG(ERROR) << "Failed to move the downloaded file to " << path << ": " << std::strerror(errno);
        ::unlink(part.c_str());
        return false;
    }
    countLocked(bytes, entries);
    use.placedLocked(path);
    use.readLocked(path);
    return writeOriginRecord(path, file.url());
}

// Whether a hook's folder holds only trusted files: the folder goes on
// sys.path, where any other module in it could be imported in place of or
// by the hook (logged when not).
bool hookFolderTrusted(const std::string& dir) {
    std::unique_lock<std::mutex> lock = storageLock();
    for (const std::string& name : requestableEntries(dir)) {
        if (!trustedFile(dir, name)) {
            LOG(ERROR) << "The folder " << dir << " of a Python hook holds " << name
                       << ", which was not downloaded from an origin trusted for Python files (py_origins): "
                       << "the hook would import it; give the hook or that file another name or version";
            return false;
        }
    }
    return true;
}

// Whether Python could import a file of this name from a folder on its
// import path, or run it as a module: its source, byte code and extension
// suffixes.
bool importableName(const std::string& fileName) {
    return endsWith(fileName, ".py") || endsWith(fileName, ".pyc") || endsWith(fileName, ".so");
}

// One file a graph names, with the local path it gets.
struct Fetch {
    const qg::FileObject* file;
    const char* failure;  // logged with the path when the fetch fails
    bool python;          // imported or run as Python: must be trusted
    bool hook;            // its folder goes on a hook's import path
};

// Who wrote a line of the configuration file.
enum class LineSource { HEADER, ELEMENT, PYTHON, FILE };

// What a graph asks for besides its lines: the files to fetch, the
// outputs it writes and the models it loads (local paths).
struct Plan {
    std::vector<Fetch> fetches;
    std::vector<std::string> outputs;
    std::vector<std::string> models;
};

// The lines of the configuration file and the plan, or false (logged) when
// the graph fails a check that needs no download. `dir` is the pipeline's
// storage folder, where outputs go.
bool planGraph(const qg::Graph& graph, const std::string& dir, std::vector<std::string>& lines, Plan& plan) {
    std::vector<Fetch>& fetches = plan.fetches;
    RequestFiles files;
    files.folder = dir;
    std::vector<LineSource> sources;
    std::vector<std::string> sections;  // the section of each line, for messages
    // Section names, keys, values and methods go into the
    // file byte for byte, so they must not break a line.
    auto textOk = [](const char* what, const std::string& text, const std::string& section) {
        const std::string fault = configTextFault(text);
        if (fault.empty()) return true;
        LOG(ERROR) << "Invalid " << what << " " << shown(text) << " in section " << shown(section) << ": it "
                   << fault;
        return false;
    };
    // Checks a file's names and origin and queues its fetch; `path` is
    // where it goes.
    auto fetch = [&](const qg::FileObject& file, const char* failure, bool python, bool hook,
                     const std::string& section, std::string& path) {
        std::string fileDir;
        if (!localFilePath(file, fileDir, path)) return false;
        python = python || importableName(file.file_name());
        if (python) {
            const std::string fault = pythonOriginFault(file.url());
            if (!fault.empty()) {
                LOG(ERROR) << "Refused the Python file " << shown(file.url()) << " (" << shown(file.file_name())
                           << ") in section " << shown(section) << ": " << fault;
                return false;
            }
        }
        fetches.push_back(Fetch{&file, failure, python, hook});
        files.fetched.insert(path);
        return true;
    };
    auto add = [&](std::string line, LineSource source, const std::string& section) {
        lines.push_back(std::move(line));
        sources.push_back(source);
        sections.push_back(section);
    };
    for (const qg::Graph::Section& section : graph.sections()) {
        const std::string& name = section.name();
        if (!textOk("section name", name, name)) return false;
        add("[" + name + "]", LineSource::HEADER, name);
        for (const auto& element : section.elements()) {
            if (!textOk("key", element.key(), name) || !textOk("value", element.value(), name)) return false;
            add(element.key() + "=" + element.value(), LineSource::ELEMENT, name);
        }
        for (const auto& py : section.py_elements()) {
            if (!py.has_file()) continue;
            if (!textOk("key", py.key(), name) || !textOk("method", py.method(), name)) return false;
            std::string path;
            if (!fetch(py.file(), "Failed to get the python file, ", true, true, name, path)) return false;
            // The reader splits a Python value at its first ':'.
            if (path.find(':') != std::string::npos) {
                LOG(ERROR) << "The local path " << path << " of a Python file holds ':', which the configuration "
                           << "reader takes for the end of the path; choose a storage root without ':'";
                return false;
            }
            add(py.key() + "=" + path + ":" + py.method(), LineSource::PYTHON, name);
        }
        for (const auto& element : section.file_elements()) {
            if (!textOk("key", element.key(), name)) return false;
            std::string path;
            if (!fetch(element.file(), "Failed to get the model file, ", false, false, name, path)) return false;
            add(element.key() + "=" + path, LineSource::FILE, name);
        }
        for (const auto& depend : section.depend_files()) {
            std::string path;
            if (!fetch(depend.file(), "Failed to get the depend file, ", false, false, name, path)) return false;
        }
    }
    // What the lines do is the configuration reader's to say: a line it
    // loads as a hook must be a Python element's, whose file is checked
    // above; a line naming an output must be a plain element's, whose file
    // name is confined to the pipeline's folder.
    const std::vector<sorv::ConfigKeyRole> roles = sorv::configKeyRoles(lines);
    for (size_t i = 0; i < lines.size(); ++i) {
        std::string& line = lines[i];
        if (roles[i] == sorv::ConfigKeyRole::HOOK && sources[i] != LineSource::PYTHON) {
            LOG(ERROR) << "The line " << shown(line) << " of section " << shown(sections[i])
                       << " names a Python hook: hooks are given only as Python elements, whose files must come "
                       << "from a trusted origin (py_origins)";
            return false;
        }
        if (roles[i] == sorv::ConfigKeyRole::NONE || roles[i] == sorv::ConfigKeyRole::SETTING ||
            roles[i] == sorv::ConfigKeyRole::HOOK) {
            continue;
        }
        // What the line reads or writes is the access policy's to allow.
        const size_t eq = line.find('=');
        const std::string value = eq == std::string::npos ? std::string() : line.substr(eq + 1);
        std::string fault = accessFault(roles[i], value, files);
        if (roles[i] == sorv::ConfigKeyRole::OUTPUT_FILE) {
            if (fault.empty() && sources[i] != LineSource::ELEMENT) fault = "is not a plain element's value";
            struct stat st {};
            if (fault.empty() && ::lstat((dir + value).c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
                fault = "names something in " + dir + " that is not a plain file";
            }
            if (fault.empty()) {
                line = line.substr(0, eq + 1) + dir + value;
                plan.outputs.push_back(dir + value);
            }
        }
        if (!fault.empty()) {
            refuseRequest(std::string(roles[i] == sorv::ConfigKeyRole::OUTPUT_FILE ? "Invalid output " : "Refused input ") +
                         shown(value) + " in the line " + shown(line) + " of section " + shown(sections[i]) + ": it " +
                         fault);
            return false;
        }
        if (roles[i] == sorv::ConfigKeyRole::MODEL_FILE) plan.models.push_back(value);
    }
    for (const std::string& line : lines) {
        if (line.size() > kMaxConfigLine) {
            LOG(ERROR) << "The configuration line " << shown(line.substr(0, 80)) << "... is " << line.size()
                       << " characters long; the configuration reader takes at most " << kMaxConfigLine;
            return false;
        }
    }
    return true;
}

// Fetches one file into storage (folder made and checked, file placed) and
// claims it for `use`.
bool fetchFile(const qg::FileObject& file, bool python, std::string& local_file, StorageUse& use) {
    try {
        std::string dir, path;
        if (!localFilePath(file, dir, path)) return false;
        local_file = path;
        LOG(INFO) << "The file: " << local_file;
        return placeFile(file, dir, path, python, use);
    } catch (const std::exception& e) {
        LOG(ERROR) << "Exception when download the file: " << file.url() << ", exception: " << e.what();
        return false;
    }
}

}  // namespace

const std::string& storageRootPath() {
    std::call_once(storage_root_once_, []() {
        storage_root_ = FLAGS_s;
        // Paths in the configuration files are read by the executor, so a
        // root given relative to the agent's folder is made absolute.
        if (!storage_root_.empty() && storage_root_[0] != '/') {
            char cwd[PATH_MAX];
            if (::getcwd(cwd, sizeof(cwd)) != nullptr) storage_root_ = std::string(cwd) + "/" + storage_root_;
        }
        if (storage_root_.empty() || storage_root_.back() != '/') storage_root_ += "/";
    });
    return storage_root_;
}

std::string pathComponentFault(const std::string& text) {
    if (text.empty()) return "is empty";
    if (text == "." || text == "..") return "is \".\" or \"..\"";
    if (text.size() > NAME_MAX) {
        return "is " + std::to_string(text.size()) + " bytes long, longer than the " + std::to_string(NAME_MAX) +
               " bytes a file or folder name may have";
    }
    for (unsigned char c : text) {
        if (c == '/') return "holds '/'";
        if (c == ':') return "holds ':'";
        if (c == ' ') return "holds a blank";
        if (c < 0x20 || c == 0x7f) return "holds a control character";
    }
    return "";
}

bool buildLocalFile(const qg::FileObject& file, std::string& local_file) {
    StorageUse use;
    use.keep();
    return fetchFile(file, importableName(file.file_name()), local_file, use);
}

void keepStoredFiles(const PipelineGraph& graph) {
    if (graph.storage_use_) graph.storage_use_->keep();
}

bool buildGraphConfig(const qg::Graph& graph, PipelineGraph& to_graph) {
    VLOG(2) << "Calling buildGraphConfig Enter!";
    to_graph.name_ = graph.name();
    to_graph.version_ = graph.version();
    for (const auto* part : {&graph.name(), &graph.version()}) {
        const std::string fault = pathComponentFault(*part);
        if (!fault.empty()) {
            refuseRequest("Invalid graph " + std::string(part == &graph.name() ? "name " : "version ") +
                          quoted(*part) + ": it " + fault);
            return false;
        }
    }
    const std::string dir = storageRootPath() + to_graph.name_ + "/" + to_graph.version_ + "/";
    // The executor's parser cuts "-f <path>" at blanks.
    if (dir.find_first_of(" \t") != std::string::npos) {
        LOG(ERROR) << "The configuration folder " << shown(dir) << " holds a blank, which the pipeline's "
                   << "command line cannot carry; choose a storage root without blanks";
        return false;
    }
    std::vector<std::string> lines;
    Plan plan;
    if (!planGraph(graph, dir, lines, plan)) return false;

    // Until the pipeline is made, what this request claims and places is
    // its own; a refusal from here on removes what it placed.
    auto use = std::make_shared<StorageUse>();
    {
        std::unique_lock<std::mutex> lock = storageLock();
        for (const std::string& output : plan.outputs) {
            const std::string fault = use->writeLocked(output);
            if (!fault.empty()) {
                refuseRequest("The output " + output + " is refused: " + fault +
                             "; an output belongs to one pipeline while it lives (give another file name, or a "
                             "graph of another name or version)");
                return false;
            }
        }
    }
    std::set<std::string> hookFolders;
    for (const Fetch& fetch : plan.fetches) {
        std::string path;
        if (!fetchFile(*fetch.file, fetch.python, path, *use)) {
            LOG(ERROR) << fetch.failure << path;
            return false;
        }
        if (fetch.hook) hookFolders.insert(path.substr(0, path.rfind('/') + 1));
    }
    for (const std::string& folder : hookFolders) {
        if (!hookFolderTrusted(folder)) return false;
    }
    for (const std::string& model : plan.models) {
        const std::string fault = modelFault(model);
        if (!fault.empty()) {
            refuseRequest("The model " + model + " is refused: " + fault);
            return false;
        }
    }

    try {
        std::unique_lock<std::mutex> lock = storageLock();
        if (!makeStorageDirLocked(dir, *use)) return false;
        const std::string room = roomFaultLocked(0, 1);
        if (!room.empty()) {
            refuseRequest("Refused to write the pipeline's configuration file in " + dir + ": " + room);
            return false;
        }
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
        const std::string file = dir + std::to_string(ns) + ".cfg";
        std::ofstream out(file, std::ios::out | std::ios::trunc);
        countLocked(0, 1);
        use->placedLocked(file);
        if (!out) {
            LOG(ERROR) << "Failed to create the sorv cfg file, err: cannot open " << file << " for writing";
            return false;
        }
        for (const std::string& line : lines) out << line << "\n" << std::flush;
        out.close();
        if (!out) {
            LOG(ERROR) << "Failed to create the sorv cfg file, err: cannot write " << file;
            return false;
        }
        int64_t bytes = 0;
        for (const std::string& line : lines) bytes += static_cast<int64_t>(line.size()) + 1;
        countLocked(bytes, 0);
        to_graph.config_["Type"] = "Cmd";
        to_graph.config_["Cmd"] = "-f " + file;
        lock.unlock();  // the record replaced may release claims of its own
        to_graph.storage_use_ = use;
    } catch (const std::exception& e) {
        LOG(ERROR) << "Failed to create the sorv cfg file, err: " << e.what();
        return false;
    }
    VLOG(2) << "Calling buildGraphConfig Done!";
    return true;
}

namespace {

std::string modelFolder(const std::string& name, const std::string& version) {
    const std::string folder = storageRootPath() + name + "/" + version;
    if (!createdir(folder)) LOG(ERROR) << "Failed to create the model folder: " << folder;
    return folder;
}

}  // namespace

std::string getModelFile(const std::string& name, const std::string& version) {
    return modelFolder(name, version) + "/" + name + ".xml";
}

std::string getWeightFile(const std::string& name, const std::string& version) {
    return modelFolder(name, version) + "/" + name + ".bin";
}

}  // namespace agent
}  // namespace quor
