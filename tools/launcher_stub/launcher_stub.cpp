// launcher_stub: points the user at sorv_launcher and runs it, found on the
// executable search path, with the stub's own arguments. Exits with the
// launcher's status: its exit code, 128 + the signal that ended it, or 127
// when it could not be started. "-h" or "--help" as the only argument
// prints the stub's usage (alone: no launcher runs, so no hint that one
// will) and exits with 0 without running the launcher.
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {
constexpr int kNotStarted = 127;
}

int main(int argc, char** argv) {
    // Its own usage runs no launcher, so the hint that one runs is not said.
    if (argc == 2 && (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0)) {
        std::printf(
            "Usage: launcher_stub [sorv_launcher's arguments...]\n"
            "Runs sorv_launcher, found on the executable search path (PATH), with the same arguments, and\n"
            "prints \"sorv_launcher exit!\" when it ends. The exit status is the launcher's (128 + the signal\n"
            "that ended it; 127 when it could not be started). For the launcher's own options run\n"
            "sorv_launcher -h (in a build tree: <build>/bin/sorv_launcher -h).\n");
        return 0;
    }
    std::printf("Please use sorv_launcher directly and sorv_launcher will run automatically!\n");
    std::fflush(stdout);

    int status = kNotStarted;
    pid_t child = fork();
    if (child == 0) {
        execvp("sorv_launcher", argv);
        std::perror("sorv_launcher");
        _exit(kNotStarted);
    }
    if (child > 0) {
        int raw = 0;
        pid_t got;
        do {
            got = waitpid(child, &raw, 0);
        } while (got < 0 && errno == EINTR);
        if (got == child) {
            if (WIFEXITED(raw)) status = WEXITSTATUS(raw);
            else if (WIFSIGNALED(raw)) status = 128 + WTERMSIG(raw);
        }
    } else {
        std::perror("fork");
    }
    std::printf("sorv_launcher exit!\n");
    return status;
}
