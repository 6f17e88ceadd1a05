// A fixture GPU for the engine-counter tests: a /sys and debugfs tree under a
// temporary root and a scripted i915 PMU behind the perf_event_open and read
// seams.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "cttmetrics.h"
#include "cttmetrics_internal.h"
#include "fixtures.h"

namespace gpu_fixture {

struct Pmu {
    std::set<uint32_t> missing;           // configurations that fail to open
    std::vector<uint32_t> opened;         // configurations in opening order
    std::vector<int> fds;                 // their descriptors
    std::vector<int> groupFds;            // group argument of each open
    uint64_t time = 0;                    // time enabled reported by the next read
    std::map<uint32_t, uint64_t> value;   // counter per configuration
};

inline Pmu& pmu() {
    static Pmu p;
    return p;
}

inline long fakePerfEventOpen(struct perf_event_attr* attr, pid_t, int, int groupFd, unsigned long) {
    if (pmu().missing.count(static_cast<uint32_t>(attr->config))) return -1;
    int fd = open("/dev/null", O_RDONLY);
    pmu().opened.push_back(static_cast<uint32_t>(attr->config));
    pmu().fds.push_back(fd);
    pmu().groupFds.push_back(groupFd);
    return fd;
}

inline ssize_t fakeRead(int fd, void* buf, size_t count) {
    if (pmu().fds.empty() || fd != pmu().fds[0]) return -1;
    std::vector<uint64_t> data{pmu().opened.size(), pmu().time};
    for (uint32_t c : pmu().opened) data.push_back(pmu().value[c]);
    size_t bytes = data.size() * sizeof(uint64_t);
    if (bytes > count) return -1;
    memcpy(buf, data.data(), bytes);
    return static_cast<ssize_t>(bytes);
}

inline uid_t rootUid() { return 0; }
inline uid_t userUid() { return 1000; }

// A temporary root with an i915 GPU as card0 (display class, vendor
// 0x8086); the PMU, ring statistics and frequency files are added by the
// test.
class GpuTree {
public:
    GpuTree() : m_root(sorv_test::makeTempDir("gputree")) {
        card(0, "0x030000\n", "0x8086\n");
        pmu() = Pmu{};
        ctt::resetHooks();
        ctt::hooks().root = m_root;
        ctt::hooks().perfEventOpen = fakePerfEventOpen;
        ctt::hooks().read = fakeRead;
        ctt::hooks().getuid = rootUid;
    }
    ~GpuTree() {
        CTTMetrics_Close();
        CTTMetrics_PMU_Close();
        CTTMetrics_Custom_Close();
        ctt::resetHooks();
    }
    void write(const std::string& rel, const std::string& text) {
        std::string path = m_root + rel;
        std::string cmd = "mkdir -p '" + path.substr(0, path.rfind('/')) + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
        std::ofstream(path) << text;
    }
    void card(int n, const char* cls, const char* vendor) {
        std::string dir = "/sys/class/drm/card" + std::to_string(n) + "/device/";
        write(dir + "class", cls);
        write(dir + "vendor", vendor);
    }
    void withPmu() { write("/sys/bus/event_source/devices/i915/type", "18\n"); }
    const std::string& root() const { return m_root; }

private:
    std::string m_root;
};

}  // namespace gpu_fixture
