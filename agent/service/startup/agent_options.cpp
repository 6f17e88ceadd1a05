#include "startup/agent_options.h"

#include <utility>

#include "startup/agent_flags.h"

namespace quor {
namespace agent {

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
    o.idle_ms = FLAGS_idle_ms;
    return o;
}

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
    };
    for (const auto& limit : limits) {
        if (limit.second < 1) {
            return "Invalid limit -" + std::string(limit.first) + " " + std::to_string(limit.second) +
                   ": it must be 1 or more";
        }
    }
    if (o.service_center.empty()) return "";
    if (o.heartbeat_ms >= 0 && o.heartbeat_ms <= 60000) return "";
    return "Invalid heartbeat time" + std::to_string(o.heartbeat_ms);
}

}  // namespace agent
}  // namespace quor
