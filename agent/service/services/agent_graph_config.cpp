#include "services/agent_graph_config.h"

#include <glog/logging.h>
#include <sys/stat.h>

#include <chrono>
#include <exception>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "ConfigParser.h"
#include "HookFiles.h"
#include "limits/agent_access.h"
#include "agent_callback_url.h"
#include "storage/agent_download.h"
#include "model_check/agent_model_check.h"
#include "storage/agent_origin.h"
#include "storage/agent_output_use.h"
#include "agent_refusal.h"
#include "agent_utils.h"
#include "storage/agent_storage.h"
#include "storage/agent_storage_use.h"
#include "RepeatedLog.h"

namespace quor {
namespace agent {

namespace qg = quor::grpcService;

namespace {

std::string configTextFault(const std::string& text) {
    if (text.find('\r') != std::string::npos) return "holds a carriage return";
    if (text.find('\n') != std::string::npos) return "holds a line feed";
    if (text.find('\0') != std::string::npos) return "holds a NUL character";
    // The stages log what they read (a url, a key) as it stands: no
    // terminal's escape reaches the log through them.
    for (const unsigned char c : text) {
        if ((c < 0x20 && c != '\t') || c == 0x7f) return "holds a control character";
    }
    return "";
}

// One file a graph names, with the local path it gets.
struct Fetch {
    const qg::FileObject* file;
    std::string path;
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

// Whether the dependency file `file` of section `section` has the name and
// version of one of `hooks` (the request's hook files); false (refused with
// the reason) when not: stored elsewhere, no hook would see it.
bool dependsOnHook(const qg::FileObject& file, const std::set<std::pair<std::string, std::string>>& hooks,
                   const std::string& section) {
    if (hooks.count({file.name(), file.version()}) != 0) return true;
    std::string named;
    size_t listed = 0;
    for (const auto& hook : hooks) {
        if (++listed > 4) {
            named += ", ...";
            break;
        }
        named += (named.empty() ? "" : ", ") + quoted(hook.first) + " version " + quoted(hook.second);
    }
    refuseRequest("The dependency file " + quoted(file.file_name()) + " (url " + shownUrl(file.url()) + ") of section " +
                  quoted(section) + " has the name " + quoted(file.name()) + " and version " + quoted(file.version()) +
                  ", those of no Python hook file of the request (" +
                  (hooks.empty() ? std::string("it has none") : "its hook files are " + named) +
                  "): a dependency file is stored beside the hook file of its name and version, where that hook "
                  "imports or reads it; give it the name and version of the hook that uses it");
    return false;
}

// The lines of the configuration file and the plan, or false (logged) when
// the graph fails a check that needs no download. `dir` is the pipeline's
// storage folder, where outputs go.
bool planGraph(Storage& storage, const qg::Graph& graph, const std::string& dir, std::vector<std::string>& lines,
               Plan& plan) {
    std::vector<Fetch>& fetches = plan.fetches;
    std::map<std::string, std::string> folders;  // module folder -> the client's
    RequestFiles files;
    files.folder = dir;
    std::vector<LineSource> sources;
    std::vector<std::string> sections;  // the section of each line, for messages
    // Section names, keys, values and methods go into the
    // file byte for byte, so they must not break a line.
    auto textOk = [](const char* what, const std::string& text, const std::string& section) {
        const std::string fault = configTextFault(text);
        if (fault.empty()) return true;
        refuseRequest("Invalid " + std::string(what) + " " + quoted(text) + " in section " + quoted(section) +
                      ": it " + fault);
        return false;
    };
    // Checks a file's names and origin and queues its fetch; `path` is
    // where it goes.
    auto fetch = [&](const qg::FileObject& file, bool python, bool hook,
                     const std::string& section, std::string& path) {
        std::string fileDir;
        if (!localFilePath(storage, file, fileDir, path)) return false;
        // The files of one folder go to one folder of the client's, chosen once.
        auto chosen = folders.find(fileDir);
        if (chosen == folders.end()) {
            std::string clientDir;
            if (!clientFilePath(storage, file, clientDir, path)) return false;
            chosen = folders.emplace(fileDir, clientDir).first;
        }
        path = chosen->second + file.file_name();
        python = python || importableName(file.file_name());
        if (python) {
            const std::string fault = pythonOriginFault(file.url(), storage.settings().py_origins);
            if (!fault.empty()) {
                refuseRequest("Refused the Python file " + shownUrl(file.url()) + " (" + quoted(file.file_name()) +
                              ") in section " + quoted(section) + ": " + fault);
                return false;
            }
        }
        fetches.push_back(Fetch{&file, path, python, hook});
        files.fetched.insert(path);
        return true;
    };
    auto add = [&](std::string line, LineSource source, const std::string& section) {
        lines.push_back(std::move(line));
        sources.push_back(source);
        sections.push_back(section);
    };
    // The name and version of every hook file: a dependency file is stored
    // beside the hook file of its name and version, where the hook finds it.
    std::set<std::pair<std::string, std::string>> hooks;
    for (const qg::Graph::Section& section : graph.sections()) {
        for (const auto& py : section.py_elements()) {
            if (py.has_file()) hooks.emplace(py.file().name(), py.file().version());
        }
    }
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
            if (!fetch(py.file(), true, true, name, path)) return false;
            // The reader splits a Python value at its first ':'.
            if (path.find(':') != std::string::npos) {
                refuseRequest("The local path " + path + " of a Python file holds ':', which the configuration "
                              "reader takes for the end of the path; the agent's storage root (-s) must not hold ':'",
                              false);
                return false;
            }
            add(py.key() + "=" + path + ":" + py.method(), LineSource::PYTHON, name);
        }
        for (const auto& element : section.file_elements()) {
            if (!textOk("key", element.key(), name)) return false;
            std::string path;
            if (!fetch(element.file(), false, false, name, path)) return false;
            add(element.key() + "=" + path, LineSource::FILE, name);
        }
        for (const auto& depend : section.depend_files()) {
            std::string path;
            if (!fetch(depend.file(), false, false, name, path) ||
                !dependsOnHook(depend.file(), hooks, name)) {
                return false;
            }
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
            refuseRequest("The line " + quoted(line) + " of section " + quoted(sections[i]) +
                          " names a Python hook: hooks are given only as Python elements, whose files must come "
                          "from a trusted origin (py_origins)");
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
                         quoted(value) + " in the line " + quoted(line) + " of section " + quoted(sections[i]) + ": it " +
                         fault);
            return false;
        }
        if (roles[i] == sorv::ConfigKeyRole::MODEL_FILE) plan.models.push_back(value);
    }
    for (const std::string& line : lines) {
        if (line.size() > kMaxConfigLine) {
            refuseRequest("The configuration line " + quoted(line, 80) + " is " + std::to_string(line.size()) +
                          " characters long; the configuration reader takes at most " +
                          std::to_string(kMaxConfigLine));
            return false;
        }
    }
    return true;
}

}  // namespace

void keepStoredFiles(const PipelineGraph& graph, const std::string& pipelineId) {
    if (graph.storage_use_) graph.storage_use_->keep(publicPipelineId(pipelineId));
}

std::string storedFilesNote(const PipelineGraph& graph) {
    if (!graph.storage_use_) return "";
    const std::vector<std::string> reused = graph.storage_use_->reused();
    if (reused.empty()) return "";
    constexpr size_t kNamed = 4;
    std::string named;
    for (size_t i = 0; i < reused.size() && i < kNamed; ++i) named += (i == 0 ? "" : ", ") + reused[i];
    if (reused.size() > kNamed) named += " and " + std::to_string(reused.size() - kNamed) + " more";
    return "Used as stored before from the same URL, not downloaded again: " + named +
           " (a stored file serves every request that gives the URL it came from; to run changed bytes, give the "
           "file a new version, which downloads it anew)";
}

bool buildGraphConfig(const qg::Graph& graph, PipelineGraph& to_graph, Storage& storage, int modelCheckS) {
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
    const std::string dir = storage.storageRootPath() + to_graph.name_ + "/" + to_graph.version_ + "/";
    // The executor's parser cuts "-f <path>" at blanks.
    if (dir.find_first_of(" \t") != std::string::npos) {
        refuseRequest("The configuration folder " + quoted(dir) + " holds a blank, which the pipeline's command "
                      "line cannot carry; the agent's storage root (-s) must not hold blanks",
                      false);
        return false;
    }
    std::vector<std::string> lines;
    Plan plan;
    if (!planGraph(storage, graph, dir, lines, plan)) return false;

    // Until the pipeline is made, what this request claims and places is
    // its own; a refusal from here on removes what it placed.
    auto use = std::make_shared<StorageUse>(storage);
    if (!plan.outputs.empty()) countOutputsInStorage(storage);
    {
        std::unique_lock<std::mutex> lock = storage.lock();
        for (const std::string& output : plan.outputs) {
            const std::string fault = use->writeLocked(output);
            if (!fault.empty()) {
                refuseRequest("The output " + output + " is refused: " + fault +
                             "; an output belongs to one pipeline while it lives, and then to that pipeline's "
                             "client (give another file name, or a graph of another name or version)");
                return false;
            }
        }
    }
    std::set<std::string> hookFolders;
    for (const Fetch& fetch : plan.fetches) {
        if (!fetchFile(storage, *fetch.file, fetch.path, fetch.python, *use)) return false;
        if (fetch.hook) hookFolders.insert(fetch.path.substr(0, fetch.path.rfind('/') + 1));
    }
    // What the pipeline's hooks run is decided here, once: their folders as
    // they hold now (no file there is replaced while the pipeline lives; one
    // added later is not theirs), imported for this client only.
    auto hooks = std::make_shared<sorv::HookFiles>(use->client());
    for (const std::string& folder : hookFolders) {
        if (!hookFolderTrusted(storage, folder)) return false;
        {
            std::unique_lock<std::mutex> lock = storage.lock();
            use->hookFolderLocked(folder);
        }
        std::string why;
        if (!hooks->add(folder, why)) {
            refuseRequest("Refused the pipeline's Python hooks: " + why);
            return false;
        }
    }
    for (const std::string& model : plan.models) {
        const std::string fault = modelFault(model, modelCheckS);
        if (!fault.empty()) {
            refuseRequest("The model " + model + " is refused: " + fault);
            return false;
        }
    }

    try {
        std::unique_lock<std::mutex> lock = storage.lock();
        if (!storage.makeStorageDirLocked(dir, *use)) return false;
        const std::string room = storage.roomFaultLocked(0, 1);
        if (!room.empty()) {
            refuseRequest("Refused to write the pipeline's configuration file in " + dir + ": " + room);
            return false;
        }
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
        const std::string file = dir + std::to_string(ns) + ".cfg";
        std::ofstream out(file, std::ios::out | std::ios::trunc);
        storage.countLocked(0, 1);
        storage.entryAddedLocked(file);
        use->placedLocked(file);
        if (!out) {
            refuseRequest("The agent cannot write the pipeline's configuration file " + file + ": it cannot be opened",
                          false);
            return false;
        }
        for (const std::string& line : lines) out << line << "\n" << std::flush;
        out.close();
        if (!out) {
            refuseRequest("The agent cannot write the pipeline's configuration file " + file, false);
            return false;
        }
        int64_t bytes = 0;
        for (const std::string& line : lines) bytes += static_cast<int64_t>(line.size()) + 1;
        storage.countLocked(bytes, 0);
        to_graph.config_["Type"] = "Cmd";
        to_graph.config_["Cmd"] = "-f " + file;
        lock.unlock();  // the record replaced may release claims of its own
        to_graph.storage_use_ = use;
        to_graph.hook_files_ = hooks;
    } catch (const std::exception& e) {
        refuseRequest(std::string("The agent cannot write the pipeline's configuration file: ") + e.what(), false);
        return false;
    }
    VLOG(2) << "Calling buildGraphConfig Done!";
    return true;
}

}  // namespace agent
}  // namespace quor
