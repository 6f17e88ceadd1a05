/*
 * Vets model files by running a separate checker program on each one. modelFault keys the file by
 * its stat data and returns at once when that key has already passed. Otherwise it waits on
 * g_slotFree for one of kModelChecksAtOnce slots and runs runChecker with no lock held. Afterwards
 * it frees the slot and records a pass. runChecker spawns the checker with its output piped back,
 * reads until end of file or the deadline, kills it on time-out, reaps it, and turns its exit into
 * a reason.
 */
#include "agent_model_check.h"

#include <fcntl.h>
#include <glog/logging.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <tuple>

extern char** environ;

namespace quor {
namespace agent {

namespace {

const char kChecker[] = "quor-model-check";

using FileKey = std::tuple<dev_t, ino_t, off_t, long long>;

// g_mutex guards g_running and g_passed; g_slotFree is signalled each time a check ends.
std::mutex g_mutex;
std::condition_variable g_slotFree;
int g_running = 0;
std::set<FileKey> g_passed;

bool fileKey(const std::string& path, FileKey& key) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return false;
    // The modification time goes in as nanoseconds: 5 s plus 7 ns gives 5000000007. A file
    // rewritten with the same size but a new time gets a new key and is checked again.
    key = FileKey(st.st_dev, st.st_ino, st.st_size,
                  static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec);
    return true;
}

// quor-model-check in the folder of the running executable.
std::string checkerPath() {
    char self[PATH_MAX];
    // readlink does not terminate its buffer, hence the size - 1 bound and the explicit length. On
    // failure the bare name is used, relative to the working directory.
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (n <= 0) return kChecker;
    std::string path(self, static_cast<size_t>(n));
    // Keeps the trailing slash: /opt/q/bin/agent gives /opt/q/bin/quor-model-check.
    return path.substr(0, path.rfind('/') + 1) + kChecker;
}

// The last non-empty line of `text`.
std::string lastLine(const std::string& text) {
    // Trailing CR and LF are skipped: "a\nb\n" gives end 2, begin 1, so "b". Empty or newline-only
    // text gives "".
    size_t end = text.find_last_not_of("\r\n");
    if (end == std::string::npos) return "";
    const size_t begin = text.rfind('\n', end);
    return text.substr(begin == std::string::npos ? 0 : begin + 1, end + 1 - (begin == std::string::npos ? 0 : begin + 1));
}

// Runs the checker on `path`: empty when it passed, else why not.
std::string runChecker(const std::string& path) {
    const std::string checker = checkerPath();
    if (::access(checker.c_str(), X_OK) != 0) {
        return "the model checker " + checker + " cannot be run (" + std::strerror(errno) +
               "): it belongs beside the agent's executable";
    }
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return std::string("cannot start the model check: ") + std::strerror(errno);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // stdout and stderr share the pipe; closefrom 3 leaves the child no other inherited
    // descriptors.
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    std::string arg0 = checker;
    std::string arg1 = path;
    // argv needs mutable strings, hence the copies.
    char* argv[] = {&arg0[0], &arg1[0], nullptr};
    pid_t pid = -1;
    // posix_spawn starts the program without copying this multi-threaded
    // process first.
    const int rc = ::posix_spawn(&pid, checker.c_str(), &actions, nullptr, argv, environ);
    // The parent's write end is closed next, so that read sees end of file once the child closes
    // its output.
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (rc != 0) {
        ::close(out[0]);
        return std::string("cannot start the model check: ") + std::strerror(rc);
    }
    std::string output;
    bool timedOut = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kModelCheckTimeoutS);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timedOut = true;
            break;
        }
        pollfd p{out[0], POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        // A poll time-out returns 0 and loops back, where left <= 0 marks timedOut.
        if (ready <= 0) continue;
        char buf[4096];
        const ssize_t got = ::read(out[0], buf, sizeof(buf));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;  // the child has ended (or closed its output)
        output.append(buf, static_cast<size_t>(got));
        // Keeps memory bounded: past 65536 bytes only the last 16384 remain, so lastLine still
        // sees the end.
        if (output.size() > 65536) output.erase(0, output.size() - 16384);
    }
    ::close(out[0]);
    if (timedOut) ::kill(pid, SIGKILL);
    int status = 0;
    // Reaps the child in every case, killed or not, leaving no zombie.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    const std::string said = lastLine(output);
    if (timedOut) return "the model check took longer than " + std::to_string(kModelCheckTimeoutS) + " s";
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return "";
    if (!output.empty()) LOG(ERROR) << "The model check of " << path << " said:\n" << output;
    // Exit status 2 means the checker's last line is the whole reason.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 2) return said;
    std::string how = WIFSIGNALED(status) ? "was ended by signal " + std::to_string(WTERMSIG(status)) + " (" +
                                                std::string(strsignal(WTERMSIG(status))) + ")"
                                          : "exited with status " + std::to_string(WEXITSTATUS(status));
    return "loading it in a separate process (" + std::string(kChecker) + ") failed: the process " + how +
           (said.empty() ? "" : "; its last words: " + said.substr(0, 300));
}

}  // namespace

std::string modelFault(const std::string& path) {
    FileKey key;
    if (!fileKey(path, key)) return std::string("cannot read it: ") + std::strerror(errno);
    {
        std::unique_lock<std::mutex> lock(g_mutex);
        if (g_passed.count(key) != 0) return "";
        // With kModelChecksAtOnce 2, a third caller waits here until one of the running checks
        // ends.
        g_slotFree.wait(lock, [] { return g_running < kModelChecksAtOnce; });
        ++g_running;
    }
    const std::string fault = runChecker(path);
    std::lock_guard<std::mutex> lock(g_mutex);
    --g_running;
    g_slotFree.notify_one();
    // Only passes are remembered; a failed file is checked afresh on its next request.
    if (fault.empty()) g_passed.insert(key);
    return fault;
}

}  // namespace agent
}  // namespace quor
