// Runs a program of the build tree as a child process in a working folder,
// with standard input from a given text and standard output and error
// captured in files, so that tests can look at what it printed, signal it
// while it runs and check its exit status. Each program has files of its own
// (program-<n>.stdout.txt and the like in the working folder), so programs
// may share a working folder.
#pragma once

#include <sys/types.h>

#include <functional>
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
    // As above, but with standard input from a terminal (a pseudo-terminal,
    // the program's controlling one), on which the test types with `type`.
    struct Terminal {};
    Program(Terminal, std::vector<std::string> argv, std::string workDir, std::map<std::string, std::string> env = {});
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
    // Types `text` on the program's terminal (a program reading it gets a
    // line once its line end is typed).
    void type(const std::string& text);
    // Polls, as waitForStderr does, until standard output holds `text`
    // `times` times.
    bool waitForStdout(const std::string& text, size_t times = 1);

    std::string out() const;
    std::string err() const;
    pid_t pid() const { return m_pid; }

private:
    // Starts the child with standard input from `in` (a descriptor it
    // duplicates; with `terminal`, the path of a terminal it opens as its
    // own after starting a session).
    void start(const std::vector<std::string>& argv, const std::string& workDir, const std::string& in,
               bool terminal, const std::map<std::string, std::string>& env);
    // Polls until `seen` holds; false when the program ended without it.
    bool waitUntil(const std::function<bool()>& seen);

    pid_t m_pid = -1;
    int m_terminal = -1;  // the test's end of the program's terminal
    int m_status = -1;
    bool m_bTimedOut = false;
    int m_number;  // names this program's files
    std::string m_outPath, m_errPath;
};

// Number of non-overlapping occurrences of `needle` in `text`.
size_t occurrences(const std::string& text, const std::string& needle);

// "<frames>,<width>,<height>" of the first video stream of `file` (relative
// to `dir`), as ffprobe counts them; empty (and a test failure) when ffprobe
// cannot read it.
std::string videoShape(const std::string& dir, const std::string& file);

}  // namespace program_test
