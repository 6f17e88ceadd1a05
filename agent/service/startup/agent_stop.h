// How the agent is asked to stop: SIGINT (Ctrl-C), SIGTERM, or SIGHUP (the
// terminal it was started from has closed).
//
// The first of them runs the agent's orderly stop, once, on a thread of its
// own (the signal handler only wakes that thread). A second one while the
// agent stops ends the process at once, by that signal's default action.
// Both are taken even when the agent was started with them ignored (a
// command that a script runs in the background starts with SIGINT
// ignored), and SIGTERM is no longer the logging library's crash report.
// Programs the agent starts get the default actions back (exec resets
// caught signals), and no signal is blocked in any thread.
#pragma once

#include <functional>
#include <thread>

namespace quor {
namespace agent {

class StopSignals {
public:
    // Installs the handlers of SIGINT, SIGTERM and SIGHUP and starts the thread
    // that calls `stop` with the first signal's number. Make one per
    // process, after logging is set up. When the handlers cannot be
    // installed (logged) the signals keep their earlier actions.
    explicit StopSignals(std::function<void(int signal)> stop);
    // Waits for `stop` to return when a signal came; otherwise ends the
    // thread. The handlers stay: a signal that comes later still ends the
    // process at once.
    ~StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

private:
    std::thread thread_;
};

}  // namespace agent
}  // namespace quor
