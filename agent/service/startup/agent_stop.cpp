#include "startup/agent_stop.h"

#include <fcntl.h>
#include <glog/logging.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace quor {
namespace agent {

namespace {

// The handler wakes the stopping thread through this pipe: writing one
// byte is all a handler may safely do.
int g_wake[2] = {-1, -1};
// Signals (and the end of the thread) seen so far: the first one is the
// stop, any later one ends the process.
std::atomic<int> g_seen{0};

extern "C" void onStopSignal(int signal) {
    const int saved = errno;
    if (g_seen.fetch_add(1) == 0) {
        const unsigned char number = static_cast<unsigned char>(signal);
        while (::write(g_wake[1], &number, 1) < 0 && errno == EINTR) {
        }
    } else {
        // Asked again while stopping (or after): at once, as the user
        // means. The signal is blocked while its handler runs and arrives
        // with the default action on return.
        ::signal(signal, SIG_DFL);
        ::raise(signal);
    }
    errno = saved;
}

}  // namespace

StopSignals::StopSignals(std::function<void(int signal)> stop) {
    if (::pipe2(g_wake, O_CLOEXEC) != 0) {
        LOG(ERROR) << "Cannot take SIGINT, SIGTERM and SIGHUP for an orderly stop: " << std::strerror(errno);
        return;
    }
    thread_ = std::thread([stop = std::move(stop)]() {
        unsigned char number = 0;
        ssize_t got;
        while ((got = ::read(g_wake[0], &number, 1)) < 0 && errno == EINTR) {
        }
        if (got == 1 && number != 0) stop(number);
    });
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
        if (::sigaction(signal, &action, nullptr) != 0) {
            LOG(ERROR) << "Cannot take " << strsignal(signal) << " for an orderly stop: " << std::strerror(errno);
        }
    }
}

StopSignals::~StopSignals() {
    if (!thread_.joinable()) return;
    if (g_seen.fetch_add(1) == 0) {
        // No signal came: the thread ends, and a later signal ends the
        // process at once.
        const unsigned char none = 0;
        while (::write(g_wake[1], &none, 1) < 0 && errno == EINTR) {
        }
    }
    thread_.join();
    // The handler writes no more (every signal from now on is a later one).
    ::close(g_wake[0]);
    ::close(g_wake[1]);
}

}  // namespace agent
}  // namespace quor
