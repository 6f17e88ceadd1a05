/*
 * Turns the parsed flags into one AgentOptions value and checks it before the agent serves.
 * readAgentOptions copies each flag into its field without judging it; optionsFault then runs its
 * checks in a fixed order and returns the first fault as text, using the -py_origins check and,
 * only with -auth on, the auth service check. folderFault makes and tests a folder the agent
 * writes into, and storageFault applies it to -s. strayWordsFault reports the words the flags
 * library left on the command line. Each check returns the empty text when it finds nothing wrong.
 */
#include "startup/agent_options.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <utility>

#include "startup/agent_flags.h"

namespace quor {
namespace agent {

// Reads the FLAGS_ globals, so it only gives the command line's values once the flags have been
// parsed; the values are not checked here.
AgentOptions readAgentOptions() {
    AgentOptions o;
    o.host = FLAGS_gh;
    o.port = FLAGS_gp;
    o.id = FLAGS_id;
    o.service_center = FLAGS_sc;
    o.ethernet_card = FLAGS_ec;
    o.heartbeat_ms = FLAGS_ht;
    o.connections.max_connections = FLAGS_max_connections;
    o.connections.idle_ms = FLAGS_connection_idle_ms;
    o.connections.max_message_mb = FLAGS_max_message_mb;
    o.auth.enabled = FLAGS_auth;
    o.auth.url = FLAGS_auth_url;
    o.storage.root = FLAGS_s;
    o.storage.max_mb = FLAGS_storage_max_mb;
    o.storage.max_entries = FLAGS_storage_max_entries;
    o.storage.download_max_mb = FLAGS_download_max_mb;
    o.storage.py_origins = FLAGS_py_origins;
    o.budget.max_pipelines = FLAGS_max_pipelines;
    o.budget.max_density = FLAGS_max_density;
    o.budget.max_pipeline_threads = FLAGS_max_pipeline_threads;
    o.budget.max_threads = FLAGS_max_threads;
    o.budget.max_picture_mb = FLAGS_max_picture_mb;
    o.budget.max_image_mb = FLAGS_max_image_mb;
    o.model_check_s = FLAGS_model_check_s;
    o.hook_modules_mb = FLAGS_hook_modules_mb;
    o.idle_ms = FLAGS_idle_ms;
    return o;
}

namespace {

// Why the auth service that `auth` names (authentication on) cannot be
// asked, or the empty text.
std::string authServiceFault(const AuthSettings& auth) {
    const std::string url = getAuthUrl(auth);
    if (url.empty()) {
        return "Authentication is on (-auth) but no auth service is named: give its URL with -auth_url "
               "\"http://<host>:<port>\" (or set AUTH_SERVICE_HOST and AUTH_SERVICE_PORT), or leave -auth out";
    }
    // The scheme and a host; the rest is the auth service's to judge.
    std::string scheme = url.substr(0, url.find("://"));
    for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const bool hostGiven = url.find("://") != std::string::npos && url.size() > scheme.size() + 3 &&
                           url[scheme.size() + 3] != '/' && url[scheme.size() + 3] != ':';
    if ((scheme != "http" && scheme != "https") || !hostGiven) {
        // With -auth_url empty, the URL came from the environment, so the message names
        // AUTH_SERVICE_HOST and AUTH_SERVICE_PORT rather than the flag.
        return "Invalid auth service URL " +
               (auth.url.empty() ? "http://$AUTH_SERVICE_HOST:$AUTH_SERVICE_PORT \"" + url + "\""
                                 : "-auth_url \"" + url + "\"") +
               ": it must be an http:// or https:// URL, as \"http://<host>:<port>\"";
    }
    return "";
}

// Why a prefix of -py_origins can trust no file, or the empty text: files
// are downloaded from http:// URLs only, so a prefix of another scheme (or
// without a host) would match no download.
std::string pythonOriginsFault(const std::string& origins) {
    size_t from = 0;
    // The bound is <= so that the piece after a trailing comma is also read. An empty list yields
    // one empty piece, which is skipped, and the loop then ends with from at 1.
    while (from <= origins.size()) {
        size_t end = origins.find(',', from);
        if (end == std::string::npos) end = origins.size();
        std::string prefix = origins.substr(from, end - from);
        from = end + 1;
        // Trims spaces on both sides. A piece of spaces only becomes empty, because erase(0, npos)
        // clears it and the next erase starts at npos + 1, which is 0.
        prefix.erase(0, prefix.find_first_not_of(' '));
        prefix.erase(prefix.find_last_not_of(' ') + 1);
        if (prefix.empty()) continue;
        std::string scheme = prefix.substr(0, std::min(prefix.size(), size_t(7)));
        for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (scheme != "http://" || prefix.size() == 7 || prefix[7] == '/' || prefix[7] == ':') {
            return "Invalid -py_origins prefix \"" + prefix +
                   "\": Python files are downloaded from http:// URLs only, so every prefix is an http:// URL with "
                   "a host, as \"http://<host>:<port>/\"";
        }
    }
    return "";
}

}  // namespace

// The checks run in a fixed order and only the first fault is reported, so a later fault is seen
// only once the earlier ones are fixed.
std::string optionsFault(const AgentOptions& o) {
    if (o.storage.root.empty()) return "There is no model storage setted!";
    if (o.id.empty()) return "There is no agent id setted!";
    if (o.storage.download_max_mb < 1 || o.storage.download_max_mb > 65536) {
        return "Invalid download limit -download_max_mb " + std::to_string(o.storage.download_max_mb) +
               ": it must lie from 1 to 65536 (MiB)";
    }
    if (o.storage.max_mb < 1 || o.storage.max_entries < 1) {
        return "Invalid storage bound -storage_max_mb " + std::to_string(o.storage.max_mb) +
               " -storage_max_entries " + std::to_string(o.storage.max_entries) + ": both must be 1 or more";
    }
    if (o.connections.idle_ms < 1 || o.connections.max_connections < 1) {
        return "Invalid connection bound -connection_idle_ms " + std::to_string(o.connections.idle_ms) +
               " -max_connections " + std::to_string(o.connections.max_connections) + ": both must be 1 or more";
    }
    if (o.idle_ms < 1) {
        return "Invalid idle time -idle_ms " + std::to_string(o.idle_ms) + ": it must be 1 or more (milliseconds)";
    }
    if (o.model_check_s < 1 || o.model_check_s > 3600) {
        return "Invalid model check time -model_check_s " + std::to_string(o.model_check_s) +
               ": it must lie from 1 to 3600 (seconds)";
    }
    // The limits of the budget and of the request bytes in flight.
    const std::pair<const char*, int> limits[] = {
        {"max_pipelines", o.budget.max_pipelines},
        {"max_density", o.budget.max_density},
        {"max_pipeline_threads", o.budget.max_pipeline_threads},
        {"max_threads", o.budget.max_threads},
        {"max_picture_mb", o.budget.max_picture_mb},
        {"max_message_mb", o.connections.max_message_mb},
        {"max_image_mb", o.budget.max_image_mb},
        {"hook_modules_mb", o.hook_modules_mb},
    };
    // All eight limits share one rule, 1 or more; there is no upper bound here.
    for (const auto& limit : limits) {
        if (limit.second < 1) {
            return "Invalid limit -" + std::string(limit.first) + " " + std::to_string(limit.second) +
                   ": it must be 1 or more";
        }
    }
    const std::string origins = pythonOriginsFault(o.storage.py_origins);
    if (!origins.empty()) return origins;
    if (o.auth.enabled) {
        const std::string fault = authServiceFault(o.auth);
        if (!fault.empty()) return fault;
    }
    // The heartbeat time is checked only when a service centre is named. It must then lie from 0
    // to 60000 ms.
    if (o.service_center.empty()) return "";
    if (o.heartbeat_ms >= 0 && o.heartbeat_ms <= 60000) return "";
    return "Invalid heartbeat time" + std::to_string(o.heartbeat_ms);
}

std::string folderFault(const std::string& path, const char* flag, const char* what) {
    const std::string named = std::string("-") + flag + " " + path + ": ";
    struct stat st {};
    // Each folder from the top down, as mkdir -p makes them.
    for (size_t at = path.find('/', 1); ; at = path.find('/', at + 1)) {
        // Checks each prefix of the path in turn. For "/var/agent/s" that is "/var", "/var/agent",
        // then the whole path. The search begins at index 1 so that a leading '/' yields no empty
        // prefix. The empty check covers an empty path.
        const std::string folder = path.substr(0, at);
        if (!folder.empty() && ::stat(folder.c_str(), &st) != 0) {
            // A missing folder is made with mode 0775. EEXIST counts as success, for a folder made
            // meanwhile by another process. Any other stat error, such as EACCES, is a fault.
            if (errno != ENOENT || (::mkdir(folder.c_str(), 0775) != 0 && errno != EEXIST)) {
                // errno is read into text at once, before the string building below can change it.
                const std::string why = std::strerror(errno);
                return named + "the " + what + " cannot be made (" + folder + ": " + why + ")";
            }
        } else if (!folder.empty() && !S_ISDIR(st.st_mode)) {
            return named + "the " + what + " cannot be made (" + folder + " is no folder)";
        }
        if (at == std::string::npos) break;
    }
    // Write and search permission on the last folder are both needed to create files in it.
    if (::access(path.c_str(), W_OK | X_OK) != 0) {
        const std::string why = std::strerror(errno);
        return named + "the " + what + " cannot be written (" + why + ")";
    }
    return "";
}

std::string storageFault(const AgentOptions& o) { return folderFault(o.storage.root, "s", "storage folder"); }

std::string strayWordsFault(int argc, char** argv) {
    if (argc < 2) return "";
    std::string words;
    // Each word is quoted and the words are joined by spaces. For "-auth false", argc is 2 and the
    // text names "a word": "false".
    for (int i = 1; i < argc; ++i) words += std::string(words.empty() ? "" : " ") + "\"" + argv[i] + "\"";
    return "The command line holds " + std::string(argc > 2 ? "words" : "a word") + " that no flag takes: " + words +
           " (a flag's value follows it as -flag value or -flag=value; a switch such as -auth takes none: -auth "
           "turns it on, -auth=false off)";
}

}  // namespace agent
}  // namespace quor
