// The agent's options as start-up reads them from its parsed command line:
// every flag reaches the setting it names, and no other.
#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "startup/agent_options.h"

using namespace quor::agent;

namespace {

// One flag, a value for it unlike every other flag's, and the setting it
// must reach, as text.
struct FlagCase {
    // The flag's name without its dash, as gflags looks it up.
    const char* flag;
    const char* value;
    // Reads one field of the options and renders it as text, so every case compares strings
    // whatever the field's type.
    std::function<std::string(const AgentOptions&)> setting;
};

// One overload per setting type; the bool form writes "true" or "false", so the "auth" case can
// compare its setting with the flag's own text.
std::string text(int value) { return std::to_string(value); }
std::string text(bool value) { return value ? "true" : "false"; }
std::string text(const std::string& value) { return value; }

// Each value is unlike every other case's value, for example 103 to 118 for the numbers, so a flag
// wired to a neighbouring setting shows a wrong value instead of passing.
const FlagCase kCases[] = {
    {"gh", "10.1.2.3", [](const AgentOptions& o) { return text(o.host); }},
    {"gp", "8101", [](const AgentOptions& o) { return text(o.port); }},
    {"id", "agent_41", [](const AgentOptions& o) { return text(o.id); }},
    {"sc", "http://127.0.0.1:9/sc", [](const AgentOptions& o) { return text(o.service_center); }},
    {"ec", "lo", [](const AgentOptions& o) { return text(o.ethernet_card); }},
    {"ht", "103", [](const AgentOptions& o) { return text(o.heartbeat_ms); }},
    {"max_connections", "104", [](const AgentOptions& o) { return text(o.connections.max_connections); }},
    {"connection_idle_ms", "105", [](const AgentOptions& o) { return text(o.connections.idle_ms); }},
    {"max_message_mb", "106", [](const AgentOptions& o) { return text(o.connections.max_message_mb); }},
    {"auth", "true", [](const AgentOptions& o) { return text(o.auth.enabled); }},
    {"auth_url", "http://127.0.0.1:7/auth", [](const AgentOptions& o) { return text(o.auth.url); }},
    {"s", "/tmp/agent-options-root", [](const AgentOptions& o) { return text(o.storage.root); }},
    {"storage_max_mb", "107", [](const AgentOptions& o) { return text(o.storage.max_mb); }},
    {"storage_max_entries", "108", [](const AgentOptions& o) { return text(o.storage.max_entries); }},
    {"download_max_mb", "109", [](const AgentOptions& o) { return text(o.storage.download_max_mb); }},
    {"py_origins", "http://127.0.0.1:8/hooks/", [](const AgentOptions& o) { return text(o.storage.py_origins); }},
    {"max_pipelines", "110", [](const AgentOptions& o) { return text(o.budget.max_pipelines); }},
    {"max_density", "111", [](const AgentOptions& o) { return text(o.budget.max_density); }},
    {"max_pipeline_threads", "112", [](const AgentOptions& o) { return text(o.budget.max_pipeline_threads); }},
    {"max_threads", "113", [](const AgentOptions& o) { return text(o.budget.max_threads); }},
    {"max_picture_mb", "114", [](const AgentOptions& o) { return text(o.budget.max_picture_mb); }},
    {"max_image_mb", "115", [](const AgentOptions& o) { return text(o.budget.max_image_mb); }},
    {"model_check_s", "116", [](const AgentOptions& o) { return text(o.model_check_s); }},
    {"idle_ms", "117", [](const AgentOptions& o) { return text(o.idle_ms); }},
    {"hook_modules_mb", "118", [](const AgentOptions& o) { return text(o.hook_modules_mb); }},
};

TEST(AgentOptions, EveryFlagReachesItsOwnSetting) {
    // Restores every flag at the end of the scope, so later tests see the defaults again.
    const gflags::FlagSaver restored;
    // Taken before any flag is set; the check at the end needs it to differ from each value, else
    // an unwired flag could still match by chance.
    const AgentOptions defaults;
    for (const FlagCase& c : kCases) {
        // gflags returns an empty string when no flag has that name or the value does not parse,
        // so a renamed flag stops the test here.
        ASSERT_FALSE(gflags::SetCommandLineOption(c.flag, c.value).empty()) << "no flag -" << c.flag;
    }
    // All flags are set before this single read, so each setting's text points back to exactly one
    // flag.
    const AgentOptions read = readAgentOptions();
    for (const FlagCase& c : kCases) {
        SCOPED_TRACE(c.flag);
        EXPECT_EQ(c.setting(read), c.value);
        EXPECT_NE(c.setting(defaults), c.value);
    }
}

}  // namespace
