#include "Launcher.h"

#include <pthread.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "CmdParser.h"
#include "CommandLineHelp.h"
#include "ExecutorManagerIF.h"
#include "sorv_log.h"

namespace sorv {
namespace launcher {

namespace {

void setSigint(void (*action)(int)) {
    struct sigaction sa;
    std::memset(&sa, 0, sizeof(sa));
    sa.sa_handler = action;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;  // the pipeline's own system calls go on after "n"
    sigaction(SIGINT, &sa, nullptr);
}

// The status the process ends with on SIGINT: kInterruptedStatus until the
// run has ended, then the run's own.
volatile sig_atomic_t s_sigintStatus = kInterruptedStatus;

// Ends the process at once, as SIGINT asks (no destructors, no stop of the
// executor); async-signal-safe.
[[noreturn]] void endOnSigint() {
    if (s_sigintStatus == kInterruptedStatus) {
        static const char line[] = "Interrupted (SIGINT) before the run ended: exit status 130\n";
        ssize_t w = write(STDERR_FILENO, line, sizeof(line) - 1);
        (void)w;
    }
    _exit(s_sigintStatus);
}

// The one closing line of a launch that did not succeed, on standard error
// (the log above it says why).
int failure(const char* what) {
    std::fprintf(stderr, "sorv_launcher: %s\n", what);
    return -1;
}

}  // namespace

void handler(int sig) {
    const int savedErrno = errno;
    setSigint(SIG_IGN);
    // Only a terminal can be asked: without one (a script, a service, input
    // from a file or a pipe) nobody would answer, and the signal acts at
    // once. So does a terminal whose input has ended.
    struct termios terminal;
    if (tcgetattr(STDIN_FILENO, &terminal) != 0) endOnSigint();
    static const char prompt[] = "Do you want to quit? [y/n] ";
    ssize_t w = write(STDOUT_FILENO, prompt, sizeof(prompt) - 1);
    (void)w;
    char answer = 0;
    ssize_t n;
    do {
        n = read(STDIN_FILENO, &answer, 1);
    } while (n < 0 && errno == EINTR);
    if (n != 1 || answer == 'y' || answer == 'Y') endOnSigint();
    setSigint(handler);
    errno = savedErrno;
}

void installHandler() {
    setSigint(handler);
    // A parent may have left SIGINT ignored (a shell does so for a command
    // it starts in the background: `cmd &`) or blocked, and both pass
    // through exec: the handler is installed and SIGINT unblocked whatever
    // was found, so a SIGINT already pending is taken now.
    sigset_t sigint;
    sigemptyset(&sigint);
    sigaddset(&sigint, SIGINT);
    pthread_sigmask(SIG_UNBLOCK, &sigint, nullptr);
}

int main(int argc, char** argv) {
    // First of all: a SIGINT that comes while the program starts (before
    // its log is set up, while the command line is read) ends it too.
    installHandler();
    // The usage asked for (also by a version flag: the launcher has no
    // version of its own) is the whole answer, whatever else is given: no
    // file is read and no pipeline made, so no error can follow it.
    if (helpRequestOf(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc)) != HelpRequest::None) {
        std::vector<std::string> none;
        CmdParser(none).showUsage();
        return 0;
    }
    GLogHelper logHelper(argv[0]);
    // The program runs one pipeline: its [System] log is the mask of every
    // line the program writes, also of threads that work for no pipeline
    // (device monitors, outside libraries' own threads).
    LogUtils::setLocalMasksProcessWide(true);

    if (argc < 2) {
        std::vector<std::string> none;
        CmdParser(none).showUsage();
        return failure("no arguments: give the pipeline as -f <configuration file> and options (see above)");
    }
    std::string cmd;
    for (int i = 1; i < argc; ++i) {
        if (i > 1) cmd += ' ';
        cmd += argv[i];
    }

    ExecutorManager* manager = ExecutorManager::getExecutorManager();
    if (!manager) return failure("no executor manager");

    std::map<std::string, std::string> config{{"Type", "Cmd"}, {"Cmd", cmd}};
    ExecutorIF::Ptr executor = manager->getExecutor(config);
    if (!executor) return failure("no executor could be made");

    if (!executor->init(nullptr, nullptr)) {
        SORV_LOG_ERROR("Pipeline initialization failed\n");
        return failure("the pipeline could not be started (see the errors above)");
    }
    const bool ok = executor->run(nullptr);
    // Its passes are done: a SIGINT from here on ends the process with the
    // run's own status.
    s_sigintStatus = ok ? 0 : 255;
    executor.reset();
    return ok ? 0 : failure("the run failed (see the errors above)");
}

}  // namespace launcher
}  // namespace sorv
