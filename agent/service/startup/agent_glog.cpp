#include "startup/agent_glog.h"

#include <fcntl.h>
#include <gflags/gflags.h>
#include <glog/logging.h>
#include <grpc/support/log.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "RepeatedLog.h"

namespace quor {
namespace agent {

namespace {

// The crash report file, fixed before the failure handler is installed:
// a signal handler may neither allocate nor read flags.
char g_dumpPath[PATH_MAX] = {0};

void writeAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        data += n;
        size -= static_cast<size_t>(n);
    }
}

// A line gRPC logs (at the severity its GRPC_VERBOSITY lets through).
void grpcLine(gpr_log_func_args* args) {
    const char* file = args->file ? args->file : "grpc";
    const char* base = std::strrchr(file, '/');
    base = base ? base + 1 : file;
    const char* message = args->message ? args->message : "";
    const google::LogSeverity severity =
        args->severity == GPR_LOG_SEVERITY_ERROR ? google::GLOG_ERROR : google::GLOG_INFO;
    // An assertion's line comes just before gRPC aborts: never held back.
    if (std::strncmp(message, "assertion failed", 16) == 0) {
        google::LogMessage(file, args->line, severity).stream() << "gRPC: " << message;
        return;
    }
    // Its text may quote what a client sent: one line, at a bounded rate.
    sorv::RepeatedLog::Line line(
        sorv::RepeatedLog::ofKind("gRPC's lines logged at " + std::string(base) + ":" + std::to_string(args->line)),
        file, args->line, severity);
    if (!line.open()) return;
    line.stream() << "gRPC: " << message;
    line.close();
}

// glog 0.6's flags with the defaults the library gives them when the
// environment sets none.
constexpr struct {
    const char* flag;
    const char* value;
} kGlogDefaults[] = {
    {"alsologtoemail", ""},        {"alsologtostderr", "false"},   {"colorlogtostderr", "false"},
    {"colorlogtostdout", "false"}, {"drop_log_memory", "true"},    {"log_backtrace_at", ""},
    {"log_dir", ""},               {"log_link", ""},               {"log_prefix", "true"},
    {"log_utc_time", "false"},     {"log_year_in_prefix", "true"}, {"logbuflevel", "0"},
    {"logbufsecs", "30"},          {"logcleansecs", "300"},        {"logemaillevel", "999"},
    {"logfile_mode", "436"},       {"logmailer", ""},              {"logtostderr", "false"},
    {"logtostdout", "false"},      {"max_log_size", "1800"},       {"minloglevel", "0"},
    {"stderrthreshold", "2"},      {"stop_logging_if_full_disk", "false"},
    {"timestamp_in_logfile_name", "true"},
    {"symbolize_stacktrace", "true"},
    {"v", "0"},                    {"vmodule", ""},
};

}  // namespace

std::vector<std::string> ignoreLoggingEnvironment() {
    std::vector<std::string> ignored;
    for (const auto& d : kGlogDefaults) {
        const std::string variable = std::string("GLOG_") + d.flag;
        if (std::getenv(variable.c_str()) != nullptr) ignored.push_back(variable);
        gflags::SetCommandLineOptionWithMode(d.flag, d.value, gflags::SET_FLAGS_DEFAULT);
    }
    for (const char* variable : {"GOOGLE_LOG_DIR", "TEST_TMPDIR"}) {
        if (std::getenv(variable) != nullptr) ignored.push_back(variable);
    }
    return ignored;
}

AgentGlogger::AgentGlogger(const char* name) {
    // Colour for a reader at a terminal only: glog judges the terminal by
    // TERM alone, and a log kept in a file would hold its escapes (and
    // "grep '^E'" would find no error line). -nocolorlogtostderr turns it
    // off at a terminal too.
    const bool terminal = ::isatty(STDERR_FILENO) == 1;
    FLAGS_colorlogtostderr =
        terminal && (gflags::GetCommandLineFlagInfoOrDie("colorlogtostderr").is_default || FLAGS_colorlogtostderr);
    FLAGS_stop_logging_if_full_disk = true;
    // glog holds INFO lines back for up to 30 s before they reach the log
    // file; someone following the file (or a crash) would miss them. Every
    // line is written through at once unless -logbuflevel was given.
    if (gflags::GetCommandLineFlagInfoOrDie("logbuflevel").is_default) FLAGS_logbuflevel = -1;
    google::SetStderrLogging(google::GLOG_INFO);
    google::InitGoogleLogging(name);

    const std::string dir = FLAGS_log_dir.empty() ? std::string("/var/log") : FLAGS_log_dir;
    const std::string path = dir + "/" + LOG_NAME + "_dump.log";
    if (path.size() < sizeof(g_dumpPath)) {
        std::memcpy(g_dumpPath, path.c_str(), path.size() + 1);
    } else {
        LOG(ERROR) << "The crash report path is too long, crash reports go to standard error only: " << path;
        g_dumpPath[0] = '\0';
    }
    google::InstallFailureSignalHandler();
    google::InstallFailureWriter(&AgentGlogger::FailureWriter);
    gpr_set_log_function(grpcLine);
}

AgentGlogger::~AgentGlogger() {
    gpr_set_log_function(nullptr);  // gRPC's own writer again
    google::ShutdownGoogleLogging();
}

void AgentGlogger::FailureWriter(const char* data, size_t size) {
    if (!data || size == 0) return;
    if (g_dumpPath[0] != '\0') {
        const int fd = ::open(g_dumpPath, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd >= 0) {
            writeAll(fd, data, size);
            ::close(fd);
        }
    }
    writeAll(STDERR_FILENO, data, size);
}

}  // namespace agent
}  // namespace quor
