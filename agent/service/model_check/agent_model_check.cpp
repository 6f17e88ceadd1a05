#include "model_check/agent_model_check.h"

#include <fcntl.h>
#include <glog/logging.h>
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "agent_http_client.h"
#include "RepeatedLog.h"

extern char** environ;

namespace quor {
namespace agent {

namespace {

const char kChecker[] = "quor-model-check";
// The child reads the model through this descriptor.
constexpr int kModelFd = 3;
// A recorded reason is cut here, so the record's memory stays bounded.
constexpr size_t kReasonBytes = 1024;

using Digest = std::array<unsigned char, 32>;

// One check of one content.
struct Check {
    Digest digest{};
    std::string path;    // as the first caller named it, for the log
    std::string client;  // charged while the check waits or runs
    int limitS = kModelCheckTimeoutS;  // CPU seconds the check may take
    int fd = -1;         // the content that was hashed
    int waiters = 0;
    bool running = false;
    bool done = false;
    std::string fault;
};

// What the checker said: empty `fault` when it passed; `models` when the
// fault is the model's own (not the agent's), so it may be remembered.
struct Verdict {
    std::string fault;
    bool models = false;
};

// A set of the last `bound` keys, with a value each.
template <class Value>
class Record {
public:
    explicit Record(size_t bound) : bound_(bound) {}
    const Value* find(const Digest& key) const {
        const auto it = values_.find(key);
        return it == values_.end() ? nullptr : &it->second;
    }
    void add(const Digest& key, Value value) {
        if (!values_.emplace(key, std::move(value)).second) return;
        order_.push_back(key);
        if (order_.size() > bound_) {
            values_.erase(order_.front());
            order_.pop_front();
        }
    }

private:
    size_t bound_;
    std::map<Digest, Value> values_;
    std::deque<Digest> order_;
};

struct State {
    std::mutex mutex;
    std::condition_variable changed;  // a check has ended
    std::deque<std::shared_ptr<Check>> waiting;
    std::map<Digest, std::shared_ptr<Check>> open;  // waiting or running, by content
    std::map<std::string, int> charged;             // client -> checks waiting or running
    int running = 0;
    std::set<pid_t> checkers;  // the processes of the checks that run
    bool stopping = false;     // the agent stops: no check starts, none runs on
    Record<bool> passed{kPassedModelsKept};
    Record<std::string> refused{kRefusedModelsKept};
};

// Never destroyed: a check may still run on its own thread at exit.
State& state() {
    static State* s = new State();
    return *s;
}

thread_local const std::string* t_client = nullptr;

bool digestOf(int fd, Digest& digest) {
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return false;
    std::vector<char> buf(1 << 20);
    off_t at = 0;
    for (;;) {
        const ssize_t got = ::pread(fd, buf.data(), buf.size(), at);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return false;
        if (got == 0) break;
        if (EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(got)) != 1) return false;
        at += got;
    }
    unsigned int size = 0;
    return EVP_DigestFinal_ex(ctx.get(), digest.data(), &size) == 1 && size == digest.size();
}

// quor-model-check in the folder of the running executable.
std::string checkerPath() {
    char self[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (n <= 0) return kChecker;
    std::string path(self, static_cast<size_t>(n));
    return path.substr(0, path.rfind('/') + 1) + kChecker;
}

// The last non-empty line of `text`.
std::string lastLine(const std::string& text) {
    size_t end = text.find_last_not_of("\r\n");
    if (end == std::string::npos) return "";
    const size_t begin = text.rfind('\n', end);
    return text.substr(begin == std::string::npos ? 0 : begin + 1, end + 1 - (begin == std::string::npos ? 0 : begin + 1));
}

}  // namespace

bool endedAtCpuLimit(int waitStatus, const rusage& usage, int limitS) {
    // The child's CPU limit ends it with SIGXCPU (its soft limit), or with
    // SIGKILL (its hard limit, a second later, or the limit of a checker
    // that sets no soft one). The kernel enforces the limit on the exact
    // run time, while the user and system times it reports are sampled and
    // can come out short, so a second's margin tells a SIGKILL of the limit
    // from another killer.
    if (WIFSIGNALED(waitStatus) && WTERMSIG(waitStatus) == SIGXCPU) return true;
    if (!WIFSIGNALED(waitStatus) || WTERMSIG(waitStatus) != SIGKILL) return false;
    const long long cpuUs = (static_cast<long long>(usage.ru_utime.tv_sec) + usage.ru_stime.tv_sec) * 1000000LL +
                            usage.ru_utime.tv_usec + usage.ru_stime.tv_usec;
    return cpuUs >= (limitS - 1) * 1000000LL;
}

namespace {

// Runs the checker on the model open at `fd` (`path` names it in the log)
// for at most `limitS` seconds of CPU time and kCheckWallPerCpu times as
// many of wall-clock time.
Verdict runChecker(int fd, const std::string& path, int limitS) {
    const std::string checker = checkerPath();
    if (::access(checker.c_str(), X_OK) != 0) {
        return {"the model checker " + checker + " cannot be run (" + std::strerror(errno) +
                    "): it belongs beside the agent's executable",
                false};
    }
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return {std::string("cannot start the model check: ") + std::strerror(errno)};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    posix_spawn_file_actions_adddup2(&actions, fd, kModelFd);
    posix_spawn_file_actions_addclosefrom_np(&actions, kModelFd + 1);
    std::string arg0 = checker;
    std::string arg1 = "/dev/fd/" + std::to_string(kModelFd);
    std::string arg2 = std::to_string(limitS);
    char* argv[] = {&arg0[0], &arg1[0], &arg2[0], nullptr};
    pid_t pid = -1;
    // posix_spawn starts the program without copying this multi-threaded
    // process first.
    const int rc = ::posix_spawn(&pid, checker.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (rc != 0) {
        ::close(out[0]);
        return {std::string("cannot start the model check: ") + std::strerror(rc)};
    }
    {
        State& s = state();
        std::lock_guard<std::mutex> lock(s.mutex);
        if (s.stopping) ::kill(pid, SIGKILL);
        s.checkers.insert(pid);
    }
    std::string output;
    bool timedOut = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limitS * kCheckWallPerCpu);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timedOut = true;
            break;
        }
        pollfd p{out[0], POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) continue;
        char buf[4096];
        const ssize_t got = ::read(out[0], buf, sizeof(buf));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;  // the child has ended (or closed its output)
        output.append(buf, static_cast<size_t>(got));
        if (output.size() > 65536) output.erase(0, output.size() - 16384);
    }
    ::close(out[0]);
    if (timedOut) ::kill(pid, SIGKILL);
    int status = 0;
    rusage usage{};
    while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    {
        State& s = state();
        std::lock_guard<std::mutex> lock(s.mutex);
        s.checkers.erase(pid);
    }
    const std::string said = lastLine(output);
    if (endedAtCpuLimit(status, usage, limitS)) {
        return {"the model check took longer than " + std::to_string(limitS) + " s (-model_check_s)", true};
    }
    if (timedOut) {
        // Its CPU time is not spent: the host gave it too little of it.
        const long cpuMs = (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000L +
                           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000;
        return {"the model check did not end within " + std::to_string(limitS * kCheckWallPerCpu) +
                    " s of wall-clock time, having had " + std::to_string(cpuMs / 1000) + "." +
                    std::to_string(cpuMs % 1000 / 100) + " s of its " + std::to_string(limitS) +
                    " s of CPU time: the agent's host is too busy now; try again later",
                false};
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
    // What the checker said of a model a client sent: the refusal carries
    // its end.
    if (!output.empty()) {
        VLOG(1) << "The model check of " << path << " said: " << sorv::quoted(output, 4 * kReasonBytes);
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 2) return {said.substr(0, kReasonBytes), true};
    std::string how = WIFSIGNALED(status) ? "was ended by signal " + std::to_string(WTERMSIG(status)) + " (" +
                                                std::string(strsignal(WTERMSIG(status))) + ")"
                                          : "exited with status " + std::to_string(WEXITSTATUS(status));
    return {"loading it in a separate process (" + std::string(kChecker) + ") failed: the process " + how +
                (said.empty() ? "" : "; its last words: " + said.substr(0, 300)),
            true};
}

void uncharge(State& s, const std::string& client) {
    const auto it = s.charged.find(client);
    if (it != s.charged.end() && --it->second <= 0) s.charged.erase(it);
}

// Ends `check`: nobody joins it any more, its client is no longer charged
// for it and its file handle is closed.
void retireLocked(State& s, Check& check) {
    check.done = true;
    s.open.erase(check.digest);
    uncharge(s, check.client);
    ::close(check.fd);
}

void runCheck(std::shared_ptr<Check> check);

// Starts waiting checks while fewer than kModelChecksAtOnce run.
void startChecksLocked(State& s) {
    while (!s.stopping && s.running < kModelChecksAtOnce && !s.waiting.empty()) {
        std::shared_ptr<Check> check = s.waiting.front();
        s.waiting.pop_front();
        check->running = true;
        ++s.running;
        try {
            std::thread(runCheck, check).detach();
        } catch (const std::exception& e) {
            --s.running;
            check->running = false;
            check->fault = std::string("cannot start the model check: ") + e.what();
            retireLocked(s, *check);
            s.changed.notify_all();
        }
    }
}

// A check's own thread: it ends whether or not anybody still waits.
void runCheck(std::shared_ptr<Check> check) {
    const Verdict verdict = runChecker(check->fd, check->path, check->limitS);
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    check->fault = verdict.fault;
    check->running = false;
    --s.running;
    retireLocked(s, *check);
    if (verdict.fault.empty()) {
        s.passed.add(check->digest, true);
    } else if (verdict.models) {
        s.refused.add(check->digest, verdict.fault);
    }
    if (check->waiters == 0) {
        LOG_REPEATED(INFO, "lines of model checks whose caller had gone")
            << "The model check of " << check->path << ", whose caller has gone, ended: "
            << (verdict.fault.empty() ? "it passed" : verdict.fault);
    }
    startChecksLocked(s);
    s.changed.notify_all();
}

std::string currentClient() { return t_client ? *t_client : std::string(); }

}  // namespace

ModelCheckClient::ModelCheckClient(std::string client) : client_(std::move(client)), outer_(t_client) {
    t_client = &client_;
}

ModelCheckClient::~ModelCheckClient() { t_client = outer_; }

std::string modelFault(const std::string& path, int limitS) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::string("cannot read it: ") + std::strerror(errno);
    Digest digest;
    if (!digestOf(fd, digest)) {
        const int err = errno;
        ::close(fd);
        return std::string("cannot read it: ") + std::strerror(err);
    }
    State& s = state();
    std::unique_lock<std::mutex> lock(s.mutex);
    if (s.passed.find(digest)) {
        ::close(fd);
        return "";
    }
    if (const std::string* reason = s.refused.find(digest)) {
        ::close(fd);
        return *reason + " (it has the content of a model refused before)";
    }
    std::shared_ptr<Check> check;
    const auto joined = s.open.find(digest);
    if (joined != s.open.end()) {
        ::close(fd);
        check = joined->second;
    } else {
        const std::string client = currentClient();
        const auto charged = s.charged.find(client);
        if (charged != s.charged.end() && charged->second >= kModelChecksPerClient) {
            ::close(fd);
            return "it cannot be checked now: this client already has " + std::to_string(charged->second) +
                   " model check(s) waiting or running, the most one client may have; try again once they have ended";
        }
        check = std::make_shared<Check>();
        check->digest = digest;
        check->path = path;
        check->client = client;
        check->limitS = limitS;
        check->fd = fd;
        ++s.charged[client];
        s.open.emplace(digest, check);
        s.waiting.push_back(check);
        startChecksLocked(s);
    }
    ++check->waiters;
    while (!check->done) {
        s.changed.wait_for(lock, std::chrono::milliseconds(200));
        if (check->done) break;
        // The call is asked without the lock: it is gRPC's.
        lock.unlock();
        const bool gone = DownloadCancelScope::cancelled();
        lock.lock();
        if (!gone || check->done) continue;
        --check->waiters;
        if (!check->running && check->waiters == 0) {
            for (auto it = s.waiting.begin(); it != s.waiting.end(); ++it) {
                if (*it == check) {
                    s.waiting.erase(it);
                    break;
                }
            }
            retireLocked(s, *check);
        }
        return "the call ended before the model's check did";
    }
    --check->waiters;
    return check->fault;
}

void stopModelChecks() {
    State& s = state();
    std::unique_lock<std::mutex> lock(s.mutex);
    s.stopping = true;
    for (pid_t pid : s.checkers) ::kill(pid, SIGKILL);
    if (!s.changed.wait_for(lock, std::chrono::seconds(10), [&s]() { return s.running == 0; })) {
        LOG(ERROR) << s.running << " model check(s) did not end within 10 s of the stop";
    }
}

}  // namespace agent
}  // namespace quor
