// The probe program prints what each real plug-in reports on this host.
#include <gtest/gtest.h>
#include <sys/sysinfo.h>

#include <cstdio>
#include <string>

#include "fixtures.h"

namespace {

// Runs dm_probe with the given arguments, discards its stderr and returns all of its stdout. The
// status is pclose's wait status, or -1 when popen failed.
std::string probe(const std::string& args, int* status) {
    std::string cmd = sorv_test::binPath("dm_probe") + " " + args + " 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[512];
    while (p && fgets(buf, sizeof(buf), p)) out += buf;
    *status = p ? pclose(p) : -1;
    return out;
}

}  // namespace

// Each case lists substrings the output must contain, plus the exit code expected. The CPU line
// depends on this host's configured processor count, and a missing library must exit with 1.
TEST(DmProbe, PrintsEachPluginsOptions) {
    struct Case {
        std::string args;
        std::vector<std::string> expected;
        int status;
    } cases[] = {
        {sorv_test::binPath("libsorv_dm_cpu.so"),
         {"device 0: type 1\n", "  CPU_PRESENT = " + std::to_string(get_nprocs_conf()) + "\n", "  MEM_INFO = "},
         0},
        {sorv_test::binPath("libsorv_dm_genx.so"),
         {"device 0: type 2\n", "  Global_EuCoresTotalCount = 24\n"},
         0},
        {sorv_test::binPath("libsorv_dm_movi.so"),
         {"  num_d_o = 2\n", "  tag_d_o = \"myriadX_0\" \"myriadX_1\"\n"},
         0},
        {sorv_test::binPath("libsorv_dm_multid.so") + " CPU_USAGE", {"  CPU_USAGE: not supported\n"}, 0},
        {"/nonexistent/libdm.so", {"/nonexistent/libdm.so: no device\n"}, 1},
    };
    for (const auto& c : cases) {
        int status = 0;
        std::string out = probe(c.args, &status);
        // WEXITSTATUS decodes the exit code from the wait status that pclose returned.
        EXPECT_EQ(WEXITSTATUS(status), c.status) << c.args;
        for (const auto& e : c.expected) EXPECT_NE(out.find(e), std::string::npos) << c.args << "\n" << out;
    }
}
