// The command-line flags of quor-agent, their help texts and the usage text.
#pragma once

#include <gflags/gflags.h>

#include <cstdio>

#include "CommandLineHelp.h"

// Each declaration must name a flag defined in agent_flags.cpp with the same type (bool, string or
// int32). Code that includes this header reads and writes the values through FLAGS_<name>.
DECLARE_bool(h);
DECLARE_string(gh);
DECLARE_int32(gp);
DECLARE_string(s);
DECLARE_string(id);
DECLARE_string(sc);
DECLARE_string(ec);
DECLARE_int32(ht);
DECLARE_bool(auth);
DECLARE_string(auth_url);
DECLARE_string(py_origins);
DECLARE_int32(download_max_mb);
DECLARE_int32(idle_ms);
DECLARE_int32(storage_max_mb);
DECLARE_int32(storage_max_entries);
DECLARE_int32(max_pipelines);
DECLARE_int32(max_density);
DECLARE_int32(max_pipeline_threads);
DECLARE_int32(max_threads);
DECLARE_int32(max_picture_mb);
DECLARE_int32(max_message_mb);
DECLARE_int32(model_check_s);
DECLARE_int32(hook_modules_mb);
DECLARE_int32(max_image_mb);
DECLARE_int32(max_connections);
DECLARE_int32(connection_idle_ms);

namespace quor {
namespace agent {

// These texts serve twice: agent_flags.cpp gives them to gflags as the flags' help, and showUsage
// prints them, so an edit shows in both. Because they are static in a header, each file that
// includes it holds its own copy. The defaults they state are typed in by hand, not read from
// AgentOptions, so changing a default there leaves these texts stating the old one.
static const char help_message[] = "Print a usage message.";
static const char grpc_host_message[] = "grpc service host, default 0.0.0.0";
static const char grpc_port_message[] = "grpc service port, default 8080";
static const char storage_message[] = "File storage system.";
static const char agent_id_message[] = "agent id.";
static const char registry_message[] = "Agent service center.";
static const char ethcard_message[] = "Ethernet card.";
static const char heartbeat_message[] = "heartbeat time.";
static const char auth_enable_message[] = "authentication or not.";
static const char auth_service_message[] = "authentication service url.";
// An empty value is the refusal case the text names, not a wildcard. Leaving -py_origins unset
// keeps the default from kDefaults.storage.py_origins, and whether that is empty is decided by
// AgentOptions.
static const char py_origins_message[] =
    "Comma-separated http:// URL prefixes that Python files of pipelines may be downloaded from, as "
    "http://<host>:<port>/; empty: pipelines with Python files are refused.";
static const char download_max_message[] =
    "Largest file (model, weights, Python) a pipeline may download, in MiB (1 to 65536); larger ones are refused. "
    "Default 1024.";
static const char storage_max_mb_message[] =
    "Bound on the bytes of all files in storage, in MiB (1 or more); a Create that would pass it is refused. "
    "Default 10240.";
static const char storage_max_entries_message[] =
    "Bound on the files and folders in storage (1 or more); a Create that would pass it, or its client's quarter of "
    "it, is refused. Default 100000.";
// A call counts as waiting only while all three conditions in the parentheses hold. The default of
// 60000 is one minute.
static const char idle_message[] =
    "An ImageInfer call that waits this many milliseconds for its client (no request the pipeline takes, no "
    "answer taken, none of its images in the pipeline) is ended (1 or more). Default 60000.";
// The agent's budget (limits/agent_budget.h), checked when a pipeline is created.
static const char max_pipelines_message[] = "Most pipelines the agent holds at once. Default 32.";
// The thread and picture bounds below are multiplied by this number of streams.
static const char max_density_message[] = "Most streams ([System] density) of one pipeline. Default 64.";
// By this text, a pipeline of 64 streams whose stages run 4 threads each already counts 256
// threads, plus its CPU inference threads, against the default of 512.
static const char max_pipeline_threads_message[] =
    "Most threads of one pipeline: its streams times the threads of its stages, plus its CPU inference threads. "
    "Default 512.";
static const char max_threads_message[] = "Most threads of all pipelines together. Default 2048.";
// By this text's rule, a stream with one 1920x1080 decoded input holds 1920 × 1080 × 4 = 8,294,400
// bytes, about 7.9 MiB. At the maximum density of 64 streams that is about 506 MiB, half the
// default bound, before any [Decode], [Vpp] or [Encode] picture is counted.
static const char max_picture_mb_message[] =
    "Most MiB of pictures one pipeline holds: its streams times 4 bytes a pixel of each decoded image input and "
    "each [Decode], [Vpp] and [Encode] picture. Default 1024.";
static const char max_image_mb_message[] =
    "Most MiB the images of all image requests in flight take once decoded: 4 bytes a pixel of each image, and 3 "
    "more a pixel of the largest encoded image of a request while it is decoded, until its pictures are freed. A "
    "request over it on its own is refused (INVALID_REQ), one that others leave no room for is refused "
    "(UNAVAILABLE). Default 1024.";
// The handle rule works out as (limit − 256) / 3. A file-handle limit of 4096 allows 1280
// connections, so the default of 1000 stands, while a limit of 1024 allows only 256.
static const char max_connections_message[] =
    "Most connections the agent holds at once (1 or more), and at most a third of its file-handle limit less 256 "
    "(each takes three handles); a new one "
    "past it is closed at once. Default 1000.";
static const char connection_idle_message[] =
    "A connection with no call making progress for this many milliseconds is closed (1 or more). The same time "
    "bounds each call and connection: a call whose request message has not begun within it is refused, and so "
    "is one whose message arrives slower than 64 KiB a second with this much slack; a header block still open "
    "after it, or a client that takes none of its waiting answers for as long, ends the connection. "
    "Default 60000.";
// With the default of 1024 MiB, one client may hold at most 512 MiB of arriving messages.
static const char max_message_mb_message[] =
    "Most MiB of request messages all calls receive at once, each counted from its declared length as it "
    "begins, then at what it takes as it arrives (what a compressed one expands to, what gRPC's parse of it "
    "builds) until it reaches its call; one client (its verified token with -auth, else its address) holds at most half of it. A message past "
    "the budget or its client's share is refused (RESOURCE_EXHAUSTED). Default 1024.";
static const char model_check_message[] =
    "Seconds of CPU time (1 to 3600) the check of one model a request names may take, and four times as many of "
    "wall-clock time; a model whose check takes longer is refused. Default 60.";
// With the default of 256 MiB, one client's hooks may load up to 64 MiB. A module of 2.1 MiB
// counts as 3 MiB, and each further copy of the same module counts again.
static const char hook_modules_message[] =
    "Most MiB of compiled modules (*.so) the Python hooks of all pipelines may load over the agent's life, each "
    "copy its size rounded up to a whole MiB; one client's hooks a quarter of it (1 or more). The agent never "
    "frees a loaded compiled module: a hook whose import would pass a bound fails its run with the reason. "
    "Default 256.";

// What the option lines leave unsaid, after them in the usage text.
static const char usage_notes[] =
    "Notes: \n"
    "    -s is required: the agent's storage folder (made when missing), where the\n"
    "       files a request names are downloaded and its pipeline's configuration\n"
    "       file and outputs are written; one that cannot be made or written is\n"
    "       refused at start.\n"
    "    -h and -auth are switches: given alone they are on, -auth=false (or\n"
    "       -noauth) turns one off. A switch takes no separate value: in\n"
    "       -auth false the word false is refused, as is every word no flag takes.\n"
    "    -auth needs the auth service's URL, -auth_url \"http://<host>:<port>\" (or\n"
    "       AUTH_SERVICE_HOST and AUTH_SERVICE_PORT in the environment); without\n"
    "       it the agent does not start.\n"
    "    -sc, -ht: the service centre and the period (ms) of the heartbeat that\n"
    "       would announce the agent; this agent does not start it (-ht is checked,\n"
    "       0 to 60000, when -sc is given).\n"
    "    -ec: the network interface whose IPv4 address begins the names of the log\n"
    "       files.\n"
    "    The logging library's flags apply too: -log_dir \"<folder>\" for the log\n"
    "       files (made when missing; without it every start, a failed one too,\n"
    "       writes them into $TMPDIR or /tmp), -v 1 to add the routine steps of\n"
    "       requests, -v 2 the handlers' traces.\n"
    "    The agent serves until SIGINT (Ctrl-C), SIGTERM or SIGHUP stops it; it\n"
    "       then ends the calls in progress, unloads its pipelines and exits with\n"
    "       status 0.\n";

// Prints the usage text on standard output.
inline void showUsage() {
    // Each option has one hand-padded line here. A new flag needs its DEFINE in agent_flags.cpp,
    // its DECLARE above, a help text and a line in this list, and none of these follows from the
    // others.
    std::printf("\n");
    std::printf("QUOR agent grpc service [OPTION]\n");
    std::printf("Options: \n");
    std::printf("    -h                          %s\n", help_message);
    std::printf("    -gh \"<host>\"              %s\n", grpc_host_message);
    std::printf("    -gp \"<port>\"              %s\n", grpc_port_message);
    std::printf("    -s  \"<E5 storage>\"        %s\n", storage_message);
    std::printf("    -id \"<Agent id>\"          %s\n", agent_id_message);
    std::printf("    -sc \"<Service center>\"    %s\n", registry_message);
    std::printf("    -ec \"<ethernet card>\"     %s\n", ethcard_message);
    std::printf("    -ht \"<heartbeat time ms>\" %s\n", heartbeat_message);
    std::printf("    -auth \"<auth enable or not>\" %s\n", auth_enable_message);
    std::printf("    -auth_url \"<auth service url>\" %s\n", auth_service_message);
    std::printf("    -py_origins \"<url prefixes>\" %s\n", py_origins_message);
    std::printf("    -download_max_mb \"<MiB>\"     %s\n", download_max_message);
    std::printf("    -storage_max_mb \"<MiB>\"      %s\n", storage_max_mb_message);
    std::printf("    -storage_max_entries \"<count>\" %s\n", storage_max_entries_message);
    std::printf("    -idle_ms \"<milliseconds>\"    %s\n", idle_message);
    std::printf("    -max_pipelines \"<count>\"     %s\n", max_pipelines_message);
    std::printf("    -max_density \"<streams>\"     %s\n", max_density_message);
    std::printf("    -max_pipeline_threads \"<count>\" %s\n", max_pipeline_threads_message);
    std::printf("    -max_threads \"<count>\"       %s\n", max_threads_message);
    std::printf("    -max_picture_mb \"<MiB>\"      %s\n", max_picture_mb_message);
    std::printf("    -max_message_mb \"<MiB>\"      %s\n", max_message_mb_message);
    std::printf("    -model_check_s \"<seconds>\"   %s\n", model_check_message);
    std::printf("    -hook_modules_mb \"<MiB>\"     %s\n", hook_modules_message);
    std::printf("    -max_image_mb \"<MiB>\"        %s\n", max_image_mb_message);
    std::printf("    -max_connections \"<count>\"   %s\n", max_connections_message);
    std::printf("    -connection_idle_ms \"<ms>\"   %s\n", connection_idle_message);
    // Printed through "%s" so that any '%' in the notes is copied as it is rather than read as a
    // conversion.
    std::printf("%s", usage_notes);
}

// What the command line asks for instead of a server: the usage text or the
// version, whatever else it gives. Read from the words themselves before the
// flags library parses them (so that no malformed or unknown flag beside a
// help flag ends the agent with an error first), and again from the parsed
// flags (-h, and gflags' own help and version flags, which a --flagfile may
// set too).
sorv::HelpRequest helpAskedByWords(int argc, char** argv);
// Reads the parsed flags, so it sees the command line only once gflags has parsed it. Before that,
// every flag still holds its default.
sorv::HelpRequest helpAskedByFlags();

// Prints "quor-agent version <version>" on standard output.
void showVersion();

}  // namespace agent
}  // namespace quor
