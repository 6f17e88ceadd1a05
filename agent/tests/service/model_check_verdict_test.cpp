// How the agent tells a model check ended by its CPU limit from one ended
// otherwise, from the wait status and resource use of the checker.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include "model_check/agent_model_check.h"

using quor::agent::endedAtCpuLimit;

namespace {

// A wait status as wait4 gives it for a child ended by `signal`, or for one
// that exited with `code`.
int signalled(int signal) { return signal; }
int exited(int code) { return code << 8; }

rusage used(long userUs, long systemUs) {
    rusage usage{};
    usage.ru_utime.tv_sec = userUs / 1000000;
    usage.ru_utime.tv_usec = userUs % 1000000;
    usage.ru_stime.tv_sec = systemUs / 1000000;
    usage.ru_stime.tv_usec = systemUs % 1000000;
    return usage;
}

TEST(ModelCheckVerdict, TheCpuLimitIsToldByTheExactTimeWhateverItsSplit) {
    const struct {
        const char* name;
        int status;
        rusage usage;
        int limitS;
        bool atLimit;
    } cases[] = {
        // Killed at its limit, its time reported a little short and split
        // between user and system time: neither holds a whole second, so
        // whole seconds summed would say 0 + 0 and call it another kill.
        {"2 s limit, 0.99 s user and 0.99 s system", signalled(SIGKILL), used(990000, 990000), 2, true},
        {"12 s limit, 5.6 s user and 5.6 s system", signalled(SIGKILL), used(5600000, 5600000), 12, true},
        {"SIGXCPU at the limit", signalled(SIGXCPU), used(11900000, 50000), 12, true},
        // SIGXCPU comes from that limit alone, however short the time the
        // kernel reports on a busy host.
        {"SIGXCPU, its time reported 2 s short", signalled(SIGXCPU), used(9000000, 1000000), 12, true},
        {"1 s limit", signalled(SIGKILL), used(400000, 10000), 1, true},
        // Ended otherwise.
        {"killed early (another killer)", signalled(SIGKILL), used(300000, 100000), 12, false},
        {"killed just short of the margin", signalled(SIGKILL), used(600000, 399999), 2, false},
        {"crashed at the limit", signalled(SIGSEGV), used(12000000, 0), 12, false},
        {"refused the model at the limit", exited(2), used(12000000, 0), 12, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(endedAtCpuLimit(c.status, c.usage, c.limitS), c.atLimit) << c.name;
    }
}

}  // namespace
