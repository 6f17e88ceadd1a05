// Runs a program of the build tree as a child process in a working folder,
// with standard input from a given text and standard output and error
// captured in files, so that tests can look at what it printed, signal it
// while it runs and check its exit status.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace program_test {

class Program {
public:
    // `argv[0]` is the program path. `env` entries are set in the child on
    // top of the test's environment. In sanitizer builds children run with
    // the leak checker, so a leak of the program fails its test.
    Program(std::vector<std::string> argv, std::string workDir, std::string stdinText = "",
            std::map<std::string, std::string> env = {});
    ~Program();  // kills the child if it still runs
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    // Waits for the end; returns the exit code, or 128 + signal number.
    int wait();
    // As wait, but kills the program (SIGKILL) once `seconds` have passed;
    // timedOut() then tells.
    int waitAtMost(int seconds);
    bool timedOut() const { return m_bTimedOut; }
    // Polls (without a time limit: ctest's time-out ends a stuck test) until
    // standard error holds `text`; false when the program ended without it.
    bool waitForStderr(const std::string& text);
    void signal(int sig);

    std::string out() const;
    std::string err() const;
    pid_t pid() const { return m_pid; }

private:
    pid_t m_pid = -1;
    int m_status = -1;
    bool m_bTimedOut = false;
    std::string m_outPath, m_errPath;
};

// Number of non-overlapping occurrences of `needle` in `text`.
size_t occurrences(const std::string& text, const std::string& needle);

// "<frames>,<width>,<height>" of the first video stream of `file` (relative
// to `dir`), as ffprobe counts them; empty (and a test failure) when ffprobe
// cannot read it.
std::string videoShape(const std::string& dir, const std::string& file);

}  // namespace program_test
