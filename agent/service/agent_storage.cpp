#include "agent_storage.h"

#include <glog/logging.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <vector>

#include "agent_flags.h"
#include "agent_http_client.h"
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
            LOG(ERROR) << "Invalid file " << part.first << " " << shown(*part.second) << " (url " << shown(file.url())
                       << "): it " << fault;
            return false;
        }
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

// Creates `dir` (and its parents) under the storage root. The components
// below the root are plain names, so only a symbolic link already in
// storage could lead elsewhere: the deepest folder that exists is checked
// before anything is made, and the folder itself afterwards.
bool makeStorageDir(const std::string& dir) {
    const std::string& root = storageRootPath();
    if (!createdir(root)) {
        LOG(ERROR) << "Failed to create the folder: " << root;
        return false;
    }
    std::string existing = dir;
    struct stat st {};
    while (existing.size() > root.size() && ::stat(existing.c_str(), &st) != 0) {
        existing.erase(existing.find_last_of('/', existing.size() - 2) + 1);
    }
    if (!underRoot(existing)) return false;
    if (!createdir(dir)) {
        LOG(ERROR) << "Failed to create the folder: " << dir;
        return false;
    }
    return underRoot(dir);
}

bool endsWith(const std::string& text, const char* suffix) {
    const size_t n = std::strlen(suffix);
    return text.size() >= n && text.compare(text.size() - n, n, suffix) == 0;
}

// Keys whose value the configuration reader loads as a Python hook. A hook
// may come only as a Python element, whose file is checked against the
// trusted origins; as a plain or file element it would run a file of any
// origin (a downloaded "model", or any file on this host).
bool notAHook(const std::string& key, const std::string& section) {
    static const char* const kHookKeys[] = {"pre_processing", "post_processing", "get_object"};
    for (const char* hook : kHookKeys) {
        if (key == hook) {
            LOG(ERROR) << "The key " << shown(key) << " of section " << shown(section)
                       << " names a Python hook: hooks are given only as Python elements, whose files must come "
                       << "from a trusted origin (py_origins)";
            return false;
        }
    }
    return true;
}

// One file a graph names, with the local path it gets.
struct Fetch {
    const qg::FileObject* file;
    const char* failure;  // logged with the path when the fetch fails
};

// The lines of the configuration file and the files to fetch, or false
// (logged) when the graph fails a check that needs no download.
bool planGraph(const qg::Graph& graph, std::vector<std::string>& lines, std::vector<Fetch>& fetches) {
    // Section names, keys, values and methods go into the
    // file byte for byte, so they must not break a line.
    auto textOk = [](const char* what, const std::string& text, const std::string& section) {
        const std::string fault = configTextFault(text);
        if (fault.empty()) return true;
        LOG(ERROR) << "Invalid " << what << " " << shown(text) << " in section " << shown(section) << ": it "
                   << fault;
        return false;
    };
    // Checks a file's names and queues its fetch; `path` is where it goes.
    auto fetch = [&](const qg::FileObject& file, const char* failure, std::string& path) {
        std::string dir;
        if (!localFilePath(file, dir, path)) return false;
        fetches.push_back(Fetch{&file, failure});
        return true;
    };
    for (const qg::Graph::Section& section : graph.sections()) {
        const std::string& name = section.name();
        if (!textOk("section name", name, name)) return false;
        lines.push_back("[" + name + "]");
        for (const auto& element : section.elements()) {
            if (!textOk("key", element.key(), name) || !textOk("value", element.value(), name)) return false;
            if (!notAHook(element.key(), name)) return false;
            lines.push_back(element.key() + "=" + element.value());
        }
        for (const auto& py : section.py_elements()) {
            if (!py.has_file()) continue;
            if (!textOk("key", py.key(), name) || !textOk("method", py.method(), name)) return false;
            const std::string fault = pythonOriginFault(py.file().url());
            if (!fault.empty()) {
                LOG(ERROR) << "Refused the Python file " << shown(py.file().url()) << " of key " << shown(py.key())
                           << " in section " << shown(name) << ": " << fault;
                return false;
            }
            std::string path;
            if (!fetch(py.file(), "Failed to get the python file, ", path)) return false;
            // The reader splits a Python value at its first ':'.
            if (path.find(':') != std::string::npos) {
                LOG(ERROR) << "The local path " << path << " of a Python file holds ':', which the configuration "
                           << "reader takes for the end of the path; choose a storage root without ':'";
                return false;
            }
            lines.push_back(py.key() + "=" + path + ":" + py.method());
        }
        for (const auto& element : section.file_elements()) {
            if (!textOk("key", element.key(), name) || !notAHook(element.key(), name)) return false;
            std::string path;
            if (!fetch(element.file(), "Failed to get the model file, ", path)) return false;
            lines.push_back(element.key() + "=" + path);
        }
        for (const auto& depend : section.depend_files()) {
            // A module beside a hook is imported like the hook itself.
            if (endsWith(depend.file().file_name(), ".py")) {
                const std::string fault = pythonOriginFault(depend.file().url());
                if (!fault.empty()) {
                    LOG(ERROR) << "Refused the Python file " << shown(depend.file().url())
                               << " among the depend files of section " << shown(name) << ": " << fault;
                    return false;
                }
            }
            std::string path;
            if (!fetch(depend.file(), "Failed to get the depend file, ", path)) return false;
        }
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
    for (unsigned char c : text) {
        if (c == '/') return "holds '/'";
        if (c == ':') return "holds ':'";
        if (c == ' ') return "holds a blank";
        if (c < 0x20 || c == 0x7f) return "holds a control character";
    }
    return "";
}

std::string pythonOriginFault(const std::string& url) {
    if (FLAGS_py_origins.empty()) {
        return "no origin is trusted for Python files (the agent's py_origins flag is empty)";
    }
    // Dot segments would let a url that begins with a trusted prefix leave it.
    const size_t pathStart = url.find('/', url.find("://") == std::string::npos ? 0 : url.find("://") + 3);
    if (pathStart != std::string::npos) {
        std::string path = url.substr(pathStart, url.find_first_of("?#", pathStart) - pathStart);
        size_t begin = 0;
        while (begin <= path.size()) {
            size_t end = path.find('/', begin);
            if (end == std::string::npos) end = path.size();
            std::string segment = path.substr(begin, end - begin);
            for (char& c : segment) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (segment == "." || segment == ".." || segment == "%2e" || segment == "%2e%2e" || segment == ".%2e" ||
                segment == "%2e.") {
                return "its path holds a \".\" or \"..\" segment";
            }
            begin = end + 1;
        }
    }
    size_t begin = 0;
    while (begin <= FLAGS_py_origins.size()) {
        size_t end = FLAGS_py_origins.find(',', begin);
        if (end == std::string::npos) end = FLAGS_py_origins.size();
        std::string prefix = FLAGS_py_origins.substr(begin, end - begin);
        prefix.erase(0, prefix.find_first_not_of(' '));
        prefix.erase(prefix.find_last_not_of(' ') + 1);
        begin = end + 1;
        if (prefix.empty() || url.compare(0, prefix.size(), prefix) != 0) continue;
        if (prefix.back() == '/' || url.size() == prefix.size() || url[prefix.size()] == '/' ||
            url[prefix.size()] == '?') {
            return "";
        }
    }
    return "it does not begin with a trusted origin (py_origins: " + FLAGS_py_origins + ")";
}

bool buildLocalFile(const qg::FileObject& file, std::string& local_file) {
    try {
        std::string dir, path;
        if (!localFilePath(file, dir, path) || !makeStorageDir(dir)) return false;
        local_file = path;
        LOG(INFO) << "The file: " << local_file;
        if (isFileExist(local_file)) {
            LOG(INFO) << "The file is exit:  " << local_file;
            return true;
        }
        QUORHttpClient client;
        const uint64_t maxBytes = static_cast<uint64_t>(FLAGS_download_max_mb) << 20;
        if (!client.download(file.url(), local_file, true, maxBytes)) {
            LOG(ERROR) << "Failed to download the file: " << file.url();
            return false;
        }
        return true;
    } catch (const std::exception& e) {
        LOG(ERROR) << "Exception when download the file: " << file.url() << ", exception: " << e.what();
        return false;
    }
}

bool buildGraphConfig(const qg::Graph& graph, PipelineGraph& to_graph) {
    VLOG(2) << "Calling buildGraphConfig Enter!";
    to_graph.name_ = graph.name();
    to_graph.version_ = graph.version();
    for (const auto* part : {&graph.name(), &graph.version()}) {
        const std::string fault = pathComponentFault(*part);
        if (!fault.empty()) {
            LOG(ERROR) << "Invalid graph " << (part == &graph.name() ? "name " : "version ") << shown(*part)
                       << ": it " << fault;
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
    std::vector<Fetch> fetches;
    if (!planGraph(graph, lines, fetches)) return false;

    for (const Fetch& fetch : fetches) {
        std::string path;
        if (!buildLocalFile(*fetch.file, path)) {
            LOG(ERROR) << fetch.failure << path;
            return false;
        }
    }

    try {
        if (!makeStorageDir(dir)) return false;
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
        const std::string file = dir + std::to_string(ns) + ".cfg";
        std::ofstream out(file, std::ios::out | std::ios::trunc);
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
        to_graph.config_["Type"] = "Cmd";
        to_graph.config_["Cmd"] = "-f " + file;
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
