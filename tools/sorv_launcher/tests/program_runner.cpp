/*
 * Forks a program of the build tree with standard input from a file or pseudo-terminal and
 * standard output and error sent to files of its own in its working folder, then reaps it. The
 * constructors prepare the input, name the files from a process-wide counter and call start, which
 * in the child changes folder, redirects descriptors, sets the environment and execs. wait,
 * waitAtMost and waitUntil keep the decoded status in m_status, so once the child is reaped later
 * waits return it and the destructor kills nothing. out and err reread the files on every call,
 * which the polling waits rely on.
 */
#include "program_runner.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "fixtures.h"

namespace program_test {

size_t occurrences(const std::string& text, const std::string& needle) {
    size_t n = 0;
    // Searching again from past the counted match skips overlaps: "aa" in "aaaa" counts 2, not 3.
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
    return n;
}

namespace {

// The name of a new program's files in its working folder: every program
// has its own, so that programs a test runs at once in one folder (or one
// after another, the first still running) never write over each other's
// output.
std::string programFile(const std::string& workDir, int number, const char* what) {
    return workDir + "/program-" + std::to_string(number) + "." + what + ".txt";
}

int nextNumber() {
    static std::atomic<int> count{0};
    // Atomic so that threads starting programs at once still get distinct numbers; the first is 1.
    return ++count;
}

}  // namespace

Program::Program(std::vector<std::string> argv, std::string workDir, std::string stdinText,
                 std::map<std::string, std::string> env)
    : m_number(nextNumber()),
      m_outPath(programFile(workDir, m_number, "stdout")),
      m_errPath(programFile(workDir, m_number, "stderr")) {
    const std::string inPath = programFile(workDir, m_number, "stdin");
    {
        // The scope closes the file before the fork, so the child reads all of stdinText.
        std::ofstream in(inPath, std::ios::binary);
        in << stdinText;
    }
    start(argv, workDir, inPath, false, env);
}

Program::Program(Terminal, std::vector<std::string> argv, std::string workDir, std::map<std::string, std::string> env)
    : m_number(nextNumber()),
      m_outPath(programFile(workDir, m_number, "stdout")),
      m_errPath(programFile(workDir, m_number, "stderr")) {
    // O_NOCTTY keeps the terminal from becoming the test's own controlling terminal, and O_CLOEXEC
    // keeps this end out of the executed child.
    m_terminal = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    char name[128] = {0};
    if (m_terminal < 0 || grantpt(m_terminal) != 0 || unlockpt(m_terminal) != 0 ||
        ptsname_r(m_terminal, name, sizeof(name)) != 0) {
        // No child is started, so m_pid stays -1: wait then returns -1 and the destructor sends no
        // signal.
        ADD_FAILURE() << "no pseudo-terminal for the program";
        return;
    }
    start(argv, workDir, name, true, env);
}

void Program::start(const std::vector<std::string>& argv, const std::string& workDir, const std::string& inPath,
                    bool terminal, const std::map<std::string, std::string>& env) {
    m_pid = fork();
    // The parent returns here, also when fork fails and m_pid is -1.
    if (m_pid != 0) return;

    // Child. The test programs run no other thread, so the C library's
    // non-async-signal-safe calls below are safe after fork.
    if (chdir(workDir.c_str()) != 0) _exit(126);
    // A terminal opened by the leader of a new session becomes its
    // controlling terminal.
    if (terminal && setsid() < 0) _exit(126);
    // The terminal is opened for reading and writing; a plain input file only for reading.
    int in = open(inPath.c_str(), terminal ? O_RDWR : O_RDONLY);
    int out = open(m_outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open(m_errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Exit code 126, also used when execv fails, is what wait reports for a child that could not
    // be set up.
    if (in < 0 || out < 0 || err < 0) _exit(126);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    // Set before the env entries, so a test can override these sanitizer options.
    setenv("ASAN_OPTIONS", "detect_leaks=1:detect_odr_violation=0", 1);
    for (const auto& e : env) setenv(e.first.c_str(), e.second.c_str(), 1);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(126);
}

Program::~Program() {
    if (m_pid > 0 && m_status < 0) {
        kill(m_pid, SIGKILL);
        wait();
    }
    if (m_terminal >= 0) close(m_terminal);
}

int Program::wait() {
    if (m_status >= 0 || m_pid <= 0) return m_status;
    int raw = 0;
    // Retries until waitpid succeeds, for instance after an interrupted call.
    while (waitpid(m_pid, &raw, 0) < 0) {
    }
    // An exit(3) gives 3; death by SIGKILL (9) gives 137.
    m_status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    return m_status;
}

int Program::waitAtMost(int seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (m_status < 0 && m_pid > 0) {
        int raw = 0;
        // With WNOHANG, waitpid returns 0 while the child still runs, so the loop sleeps 5 ms and
        // tries again.
        if (waitpid(m_pid, &raw, WNOHANG) == m_pid) {
            m_status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
            break;
        }
        // With waitAtMost(2), a program still running after two seconds is killed and the blocking
        // wait returns 137.
        if (std::chrono::steady_clock::now() >= end) {
            m_bTimedOut = true;
            kill(m_pid, SIGKILL);
            return wait();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return m_status;
}

bool Program::waitUntil(const std::function<bool()>& seen) {
    for (;;) {
        if (seen()) return true;
        int raw = 0;
        if (m_status < 0 && waitpid(m_pid, &raw, WNOHANG) == m_pid) {
            m_status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
        }
        // seen is checked once more after the end, since the program may have written the text
        // just before exiting.
        if (m_status >= 0) return seen();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

bool Program::waitForStderr(const std::string& text) {
    return waitUntil([&] { return err().find(text) != std::string::npos; });
}

bool Program::waitForStdout(const std::string& text, size_t times) {
    return waitUntil([&] { return occurrences(out(), text) >= times; });
}

void Program::signal(int sig) {
    if (m_pid > 0 && m_status < 0) kill(m_pid, sig);
}

void Program::type(const std::string& text) {
    ASSERT_GE(m_terminal, 0) << "the program has no terminal";
    // A short write fails the test as well as an error does.
    ASSERT_EQ(write(m_terminal, text.data(), text.size()), static_cast<ssize_t>(text.size()));
}


std::string Program::out() const { return sorv_test::readFile(m_outPath); }
std::string Program::err() const { return sorv_test::readFile(m_errPath); }

std::string videoShape(const std::string& dir, const std::string& file) {
    // The working folder is dir, so file is resolved relative to it.
    Program probe({"/usr/bin/ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                   "stream=width,height,nb_read_frames", "-of", "csv=p=0", file},
                  dir);
    EXPECT_EQ(probe.wait(), 0) << probe.err();
    // Trailing newlines are dropped so the result compares as a single line.
    std::string out = probe.out();
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

}  // namespace program_test
