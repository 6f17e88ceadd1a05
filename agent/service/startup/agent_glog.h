// Logging set-up of quor-agent: glog with a copy of every INFO or higher
// line on standard error (in colour when it is a terminal), every line
// written through to the log files at once, and crash reports appended to
// <log_dir or /var/log>/glog_dump.log.
// gRPC's own lines go to glog too, each place of gRPC's code at a bounded
// rate as the agent's refusals are (RepeatedLog): a client can make gRPC
// repeat a line at will (a thread it cannot create for every call).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace quor {
namespace agent {

// glog takes its flags' defaults from the environment (GLOG_<flag>, and the
// log folder from GOOGLE_LOG_DIR or TEST_TMPDIR) when the library loads, so
// a caller's GLOG_minloglevel or GLOG_logtostderr would change what the
// agent logs and where. Sets every glog flag back to the library's own
// default; called before the command line is read, so that the command
// line alone governs the log. Returns the variables that were set, which
// the agent thus ignores.
std::vector<std::string> ignoreLoggingEnvironment();

// Lives for the whole of main(). `name` is the program name the logging
// library is initialised with; it must outlive this object, since the
// library keeps using it until the destructor shuts the library down.
class AgentGlogger {
public:
    static constexpr const char* LOG_NAME = "glog";

    explicit AgentGlogger(const char* name);
    ~AgentGlogger();
    AgentGlogger(const AgentGlogger&) = delete;
    AgentGlogger& operator=(const AgentGlogger&) = delete;

    // Called by the logging library's failure signal handler, inside the
    // signal handler, once per piece of a crash report: appends the piece to
    // the crash report file and copies it to standard error. Uses only
    // async-signal-safe calls; the file path was fixed by the constructor.
    static void FailureWriter(const char* data, size_t size);
};

}  // namespace agent
}  // namespace quor
