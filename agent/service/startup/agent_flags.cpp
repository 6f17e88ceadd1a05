// Definitions of the agent's flags (declared in startup/agent_flags.h), with
// the defaults of the options they set (startup/agent_options.h). Only
// start-up reads them, into the options (readAgentOptions).
#include "startup/agent_flags.h"

#include <string>
#include <vector>

#include "startup/agent_options.h"
#include "startup/quor_agent.h"

namespace {
// Defined before the flags: their defaults are read from it.
const quor::agent::AgentOptions kDefaults;
}  // namespace

// Every default but -h's is read from kDefaults, so a flag left unset gives its option the same
// value as AgentOptions' own default. kDefaults must stay defined above these lines: within one
// file, objects are initialised in the order they are defined, and the string defaults are read
// through c_str() while the flags are being built.
DEFINE_bool(h, false, quor::agent::help_message);
DEFINE_string(gh, kDefaults.host.c_str(), quor::agent::grpc_host_message);
DEFINE_int32(gp, kDefaults.port, quor::agent::grpc_port_message);
DEFINE_string(s, kDefaults.storage.root.c_str(), quor::agent::storage_message);
DEFINE_string(id, kDefaults.id.c_str(), quor::agent::agent_id_message);
DEFINE_string(sc, kDefaults.service_center.c_str(), quor::agent::registry_message);
DEFINE_string(ec, kDefaults.ethernet_card.c_str(), quor::agent::ethcard_message);
DEFINE_int32(ht, kDefaults.heartbeat_ms, quor::agent::heartbeat_message);
DEFINE_bool(auth, kDefaults.auth.enabled, quor::agent::auth_enable_message);
DEFINE_string(auth_url, kDefaults.auth.url.c_str(), quor::agent::auth_service_message);
DEFINE_string(py_origins, kDefaults.storage.py_origins.c_str(), quor::agent::py_origins_message);
DEFINE_int32(download_max_mb, kDefaults.storage.download_max_mb, quor::agent::download_max_message);
DEFINE_int32(idle_ms, kDefaults.idle_ms, quor::agent::idle_message);
DEFINE_int32(storage_max_mb, kDefaults.storage.max_mb, quor::agent::storage_max_mb_message);
DEFINE_int32(storage_max_entries, kDefaults.storage.max_entries, quor::agent::storage_max_entries_message);
DEFINE_int32(max_pipelines, kDefaults.budget.max_pipelines, quor::agent::max_pipelines_message);
DEFINE_int32(max_density, kDefaults.budget.max_density, quor::agent::max_density_message);
DEFINE_int32(max_pipeline_threads, kDefaults.budget.max_pipeline_threads, quor::agent::max_pipeline_threads_message);
DEFINE_int32(max_threads, kDefaults.budget.max_threads, quor::agent::max_threads_message);
DEFINE_int32(max_picture_mb, kDefaults.budget.max_picture_mb, quor::agent::max_picture_mb_message);
DEFINE_int32(max_message_mb, kDefaults.connections.max_message_mb, quor::agent::max_message_mb_message);
DEFINE_int32(model_check_s, kDefaults.model_check_s, quor::agent::model_check_message);
DEFINE_int32(hook_modules_mb, kDefaults.hook_modules_mb, quor::agent::hook_modules_message);
DEFINE_int32(max_image_mb, kDefaults.budget.max_image_mb, quor::agent::max_image_mb_message);
DEFINE_int32(max_connections, kDefaults.connections.max_connections, quor::agent::max_connections_message);
DEFINE_int32(connection_idle_ms, kDefaults.connections.idle_ms, quor::agent::connection_idle_message);

namespace quor {
namespace agent {

// Starts at 1 to skip the program's name, and hands the raw words to sorv::helpRequestOf unparsed.
// For "quor-agent -s /data --version" it is given {"-s", "/data", "--version"}.
sorv::HelpRequest helpAskedByWords(int argc, char** argv) {
    std::vector<std::string> words;
    for (int i = 1; i < argc; ++i) words.emplace_back(argv[i]);
    return sorv::helpRequestOf(words);
}

// Meant for after gflags has parsed the command line. It checks -h, then the boolean help flags,
// then the string ones, then --version, so a line with both --help and --version asks for the
// usage text.
sorv::HelpRequest helpAskedByFlags() {
    if (FLAGS_h) return sorv::HelpRequest::Usage;
    std::string value;
    for (const char* flag : {"help", "helpfull", "helpshort", "helpxml", "helppackage"}) {
        // GetCommandLineOption returns false for a flag that the linked gflags does not define, so
        // such a flag is passed over. A boolean one counts only when its text is exactly "true".
        if (gflags::GetCommandLineOption(flag, &value) && value == "true") return sorv::HelpRequest::Usage;
    }
    for (const char* flag : {"helpon", "helpmatch"}) {
        // helpon and helpmatch take a module name or a pattern, so any non-empty value asks for
        // usage.
        if (gflags::GetCommandLineOption(flag, &value) && !value.empty()) return sorv::HelpRequest::Usage;
    }
    if (gflags::GetCommandLineOption("version", &value) && value == "true") return sorv::HelpRequest::Version;
    return sorv::HelpRequest::None;
}

// A QuorAgentController is built only to read the version, and it is destroyed once the line is
// printed.
void showVersion() { std::printf("quor-agent version %s\n", QuorAgentController().getAgentVersion().c_str()); }

}  // namespace agent
}  // namespace quor
