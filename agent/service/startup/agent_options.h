// The agent's settings as one value: read once from the parsed command line
// (readAgentOptions), checked (optionsFault), and handed piece by piece to
// the parts start-up makes: each part gets the settings it needs at
// construction, and nothing below start-up reads a flag. The defaults are
// the flags' (startup/agent_flags.h defines the flags from them).
#pragma once

#include <string>

#include "auth/agent_auth.h"
#include "limits/agent_budget.h"
#include "model_check/agent_model_check.h"
#include "storage/agent_storage.h"

namespace quor {
namespace agent {

// The connections the agent holds and the request bytes they may carry.
struct ConnectionOptions {
    int max_connections = 1000;  // -max_connections
    int idle_ms = 60000;         // -connection_idle_ms
    int max_message_mb = 1024;   // -max_message_mb
};

struct AgentOptions {
    std::string host = "0.0.0.0";  // -gh
    int port = 8080;               // -gp
    std::string id = "agent_xxx";  // -id: the first part of public pipeline ids
    // The service centre's heartbeat, which start-up does not start
    // (node/agent_registry.h).
    std::string service_center;          // -sc
    std::string ethernet_card = "eth0";  // -ec: also names the log files
    int heartbeat_ms = 10000;            // -ht
    ConnectionOptions connections;
    AuthSettings auth;        // -auth, -auth_url
    StorageSettings storage;  // -s, -storage_max_mb, -storage_max_entries, -download_max_mb, -py_origins
    BudgetLimits budget;      // -max_pipelines, -max_density, -max_pipeline_threads, -max_threads,
                              // -max_picture_mb, -max_image_mb
    int model_check_s = kModelCheckTimeoutS;  // -model_check_s
    // MiB of compiled modules the hooks of all pipelines may load over the
    // agent's life (one client a quarter): the process never unloads one.
    int hook_modules_mb = 256;  // -hook_modules_mb
    int idle_ms = 60000;                      // -idle_ms
};

// The options the flags give, once the command line has been parsed.
AgentOptions readAgentOptions();

// Why the agent cannot start with `options` (the first fault found, naming
// its flag and the values it takes), or the empty text. The port is checked
// when the server starts; the storage folder by storageFault. With -auth,
// the auth service must be named (-auth_url, or AUTH_SERVICE_HOST and
// AUTH_SERVICE_PORT in the environment) by an http:// or https:// URL.
std::string optionsFault(const AgentOptions& options);

// Makes the folder `path` (and the folders above it) when missing; why it
// cannot serve as a folder the agent writes into (it cannot be made, is no
// folder, or cannot be written), naming `flag` and the path, or the empty
// text. For -s and -log_dir, before the agent serves.
std::string folderFault(const std::string& path, const char* flag, const char* what);

// Why the agent's storage folder (-s) cannot serve, after making it when
// missing; the empty text when it can.
std::string storageFault(const AgentOptions& options);

// The words of the command line that no flag took (argv[1] .. argv[argc-1]
// after the flags library has removed the flags), as the reason the agent
// refuses them, or the empty text when there are none. A bool flag takes no
// separate value: in "-auth false" the word "false" is such a word.
std::string strayWordsFault(int argc, char** argv);

}  // namespace agent
}  // namespace quor
