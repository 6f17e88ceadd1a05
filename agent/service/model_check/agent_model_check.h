// Whether a model file from a request is safe for the agent to load.
//
// OpenCV's ONNX reader trusts the sizes a file declares: a small hostile
// file can crash the process that reads it or make it read past a buffer.
// So before a pipeline is made, every model it would load is loaded once,
// and run once, by the program quor-model-check beside the agent's
// executable, in a child process with limits of its own (4 GiB of address
// space, no core file, CPU time of the seconds its caller gives,
// -model_check_s, and a wall-clock time-out of kCheckWallPerCpu times as
// many); the child first checks that every tensor holds the data its
// dimensions declare. A model whose check fails is refused; a crash stays
// in the child. A check ended by the wall clock before it has used its CPU
// time was slowed by a busy host, not by its model: the model is refused
// this time with that reason, and not remembered.
//
// A model is known by its content (SHA-256), read once through a file
// handle the check keeps, so a check sees the bytes that were hashed even
// when the file is removed meanwhile. Bounded records remember what was
// decided: the last kPassedModelsKept contents that passed are not checked
// again, and the last kRefusedModelsKept that failed are refused at once
// with the first check's reason (an infrastructure failure, such as a
// checker that cannot be started, is not the model's and is not kept).
//
// The checks hold the service's time, so they are shared out:
//   - at most kModelChecksAtOnce checks run at a time; later ones wait, in
//     order;
//   - a request naming a content whose check is waiting or running waits
//     for that check instead of starting another;
//   - one client (ModelCheckClient) may have at most kModelChecksPerClient
//     checks waiting or running; a further one is refused at once;
//   - a caller that has gone (DownloadCancelScope says so) stops waiting at
//     once, and so gives back the long-call thread it holds. A check not
//     yet started that nobody waits for any more is dropped; a running one
//     is finished on its own thread (its client stays charged until then)
//     and its outcome recorded, so a repeat is answered at once.
//
// Thread-safe; nothing throws.
#pragma once

#include <sys/resource.h>

#include <cstddef>
#include <string>

namespace quor {
namespace agent {

constexpr int kModelCheckTimeoutS = 60;  // default of -model_check_s
// Wall-clock seconds a check may take for each of its CPU seconds.
constexpr int kCheckWallPerCpu = 4;
constexpr int kModelChecksAtOnce = 2;
constexpr int kModelChecksPerClient = 1;
constexpr size_t kPassedModelsKept = 4096;
constexpr size_t kRefusedModelsKept = 1024;

// Names the client the model checks of the calling thread are made for,
// while the object lives: the token it presented, or its peer address.
// Scopes nest; the innermost counts. Outside any scope every check is
// charged to one unnamed client.
class ModelCheckClient {
public:
    explicit ModelCheckClient(std::string client);
    ~ModelCheckClient();
    ModelCheckClient(const ModelCheckClient&) = delete;
    ModelCheckClient& operator=(const ModelCheckClient&) = delete;

private:
    std::string client_;
    const std::string* outer_;
};

// Why the model file at `path` may not be loaded (the check's own words,
// how the child ended, or why the check could not be made for this caller
// now), or empty when it may. A check this call starts may take `limitS`
// seconds (1 to 3600) of CPU time, and kCheckWallPerCpu times as many of
// wall-clock time; one already under way for the same content keeps the
// limit it started with.
std::string modelFault(const std::string& path, int limitS);

// For the agent's stop, once no call is served: no waiting check starts
// any more, and the checks that run are ended (their processes killed);
// returns once none runs (at most 10 s).
void stopModelChecks();

// Whether a checker that ended with `waitStatus` (as wait4 gives it) after
// using `usage` was ended by its CPU limit of `limitS` seconds: killed by
// SIGXCPU, which only that limit sends, or by SIGKILL after at least
// limitS - 1 s of user and system time together, counted to the
// microsecond (the kernel ends it on its exact run time, while the times it
// reports can come out short, by more than a second on a busy host).
bool endedAtCpuLimit(int waitStatus, const rusage& usage, int limitS);

}  // namespace agent
}  // namespace quor
