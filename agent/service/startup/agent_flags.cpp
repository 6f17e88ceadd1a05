// Definitions of the agent's flags (declared in startup/agent_flags.h). They live in
// the service library rather than beside main() so that in-process tests of
// the handlers see the same flags.
#include "startup/agent_flags.h"

#include <string>
#include <vector>

#include "startup/quor_agent.h"

DEFINE_bool(h, false, quor::agent::help_message);
DEFINE_string(gh, "0.0.0.0", quor::agent::grpc_host_message);
DEFINE_int32(gp, 8080, quor::agent::grpc_port_message);
DEFINE_string(s, "", quor::agent::storage_message);
DEFINE_string(id, "agent_xxx", quor::agent::agent_id_message);
DEFINE_string(sc, "", quor::agent::registry_message);
DEFINE_string(ec, "eth0", quor::agent::ethcard_message);
DEFINE_int32(ht, 10000, quor::agent::heartbeat_message);
DEFINE_bool(auth, false, quor::agent::auth_enable_message);
DEFINE_string(auth_url, "", quor::agent::auth_service_message);
DEFINE_string(py_origins, "", quor::agent::py_origins_message);
DEFINE_int32(download_max_mb, 1024, quor::agent::download_max_message);
DEFINE_int32(idle_ms, 60000, quor::agent::idle_message);
DEFINE_int32(storage_max_mb, 10240, quor::agent::storage_max_mb_message);
DEFINE_int32(storage_max_entries, 100000, quor::agent::storage_max_entries_message);
DEFINE_int32(max_pipelines, 32, quor::agent::max_pipelines_message);
DEFINE_int32(max_density, 64, quor::agent::max_density_message);
DEFINE_int32(max_pipeline_threads, 512, quor::agent::max_pipeline_threads_message);
DEFINE_int32(max_threads, 2048, quor::agent::max_threads_message);
DEFINE_int32(max_picture_mb, 1024, quor::agent::max_picture_mb_message);
DEFINE_int32(max_message_mb, 1024, quor::agent::max_message_mb_message);
DEFINE_int32(model_check_s, 60, quor::agent::model_check_message);
DEFINE_int32(max_image_mb, 1024, quor::agent::max_image_mb_message);
DEFINE_int32(max_connections, 1000, quor::agent::max_connections_message);
DEFINE_int32(connection_idle_ms, 60000, quor::agent::connection_idle_message);

namespace quor {
namespace agent {

sorv::HelpRequest helpAskedByWords(int argc, char** argv) {
    std::vector<std::string> words;
    for (int i = 1; i < argc; ++i) words.emplace_back(argv[i]);
    return sorv::helpRequestOf(words);
}

sorv::HelpRequest helpAskedByFlags() {
    if (FLAGS_h) return sorv::HelpRequest::Usage;
    std::string value;
    for (const char* flag : {"help", "helpfull", "helpshort", "helpxml", "helppackage"}) {
        if (gflags::GetCommandLineOption(flag, &value) && value == "true") return sorv::HelpRequest::Usage;
    }
    for (const char* flag : {"helpon", "helpmatch"}) {
        if (gflags::GetCommandLineOption(flag, &value) && !value.empty()) return sorv::HelpRequest::Usage;
    }
    if (gflags::GetCommandLineOption("version", &value) && value == "true") return sorv::HelpRequest::Version;
    return sorv::HelpRequest::None;
}

void showVersion() { std::printf("quor-agent version %s\n", QuorAgentController().getAgentVersion().c_str()); }

}  // namespace agent
}  // namespace quor
