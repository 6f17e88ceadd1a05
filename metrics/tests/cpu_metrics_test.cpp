// CPU metrics over fixture /proc and /sys trees, and on this host.
#include <gtest/gtest.h>
#include <dlfcn.h>
#include <sys/sysinfo.h>

#include <fstream>

#include "DeviceParam.h"
#include "dm_cpu.h"
#include "fixtures.h"

namespace {

// Each CpuTree gets its own temporary directory, so every case in a loop sees only the files it
// writes. CpuMetrics is given root() and reads its /sys and /proc files under that directory.
class CpuTree {
public:
    CpuTree() : m_root(sorv_test::makeTempDir("cputree")) {}
    // Creates every parent directory (everything before the last '/') before writing. A failing
    // ASSERT_EQ here returns only from write(), so the calling test keeps running.
    void write(const std::string& rel, const std::string& text) {
        std::string path = m_root + rel;
        std::string cmd = "mkdir -p '" + path.substr(0, path.rfind('/')) + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
        std::ofstream(path) << text;
    }
    // For example, cpuFile(3, "scaling_cur_freq", ...) writes
    // <root>/sys/devices/system/cpu/cpu3/cpufreq/scaling_cur_freq.
    void cpuFile(int cpu, const char* file, const std::string& text) {
        write("/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/cpufreq/" + file, text);
    }
    const std::string& root() const { return m_root; }

private:
    std::string m_root;
};

// Reads the option's bytes as int32 items, with the count taken as bytes / 4. For example, 16
// bytes give 4 items.
std::vector<int32_t> items(const sorv::DeviceOption& o) {
    std::vector<int32_t> v;
    sorv::deviceOptionCopyFromBuf(o.m_vData, o.m_vData.size() / 4, v);
    return v;
}

// Builds a /proc/stat line with user in the first field, idle in the fourth and zero everywhere
// else, so the busy time (total minus idle) equals user. For example, ("cpu0", 175, 125) gives
// "cpu0 175 0 0 125 0 0 0 0 0 0".
std::string statLine(const char* label, long long user, long long idle) {
    return std::string(label) + " " + std::to_string(user) + " 0 0 " + std::to_string(idle) + " 0 0 0 0 0 0\n";
}

}  // namespace

// "0-3" makes every per-CPU array four long. A CPU whose file is missing or holds no number reads
// 0 at its own index, and the later CPUs keep their positions.
TEST(CpuMetrics, PerCpuFilesGiveOneItemPerCpu) {
    CpuTree t;
    t.write("/sys/devices/system/cpu/present", "0-3\n");
    t.cpuFile(0, "scaling_cur_freq", "1200000\n");
    t.cpuFile(1, "scaling_cur_freq", "garbage\n");  // no number: 0, later CPUs keep their place
    // cpu2 has no file: 0
    t.cpuFile(3, "scaling_cur_freq", "3400000\n");
    t.cpuFile(0, "cpuinfo_max_freq", "4000000\n");
    t.write("/sys/devices/virtual/thermal/thermal_zone2/temp", "55000\n");
    sorv::DeviceParam p;
    sorv::CpuMetrics m(p, t.root());

    // These fields are preset so the test can show that getOption overwrites only the data and its
    // type.
    sorv::DeviceOption o;
    o.m_strType = "mine";
    o.m_iDataItem = 99;
    ASSERT_TRUE(m.getOption("CPU_PRESENT", o));
    EXPECT_EQ(o.m_eDataType, sorv::OPT_TYPE_INT32);
    EXPECT_EQ(items(o), std::vector<int32_t>{4});
    EXPECT_EQ(o.m_strType, "mine");  // name and item count are not written
    EXPECT_EQ(o.m_iDataItem, 99u);

    ASSERT_TRUE(m.getOption("CPU_CUR_FREQ", o));
    EXPECT_EQ(o.m_eDataType, sorv::OPT_TYPE_ARRAY_INT32);
    EXPECT_EQ(items(o), (std::vector<int32_t>{1200000, 0, 0, 3400000}));
    ASSERT_TRUE(m.getOption("CPU_MAX_FREQ", o));
    EXPECT_EQ(items(o), (std::vector<int32_t>{4000000, 0, 0, 0}));
    ASSERT_TRUE(m.getOption("CPU_TEMP", o));
    // The temperature of thermal_zone2 lands at index 2 and is returned without scaling.
    EXPECT_EQ(items(o), (std::vector<int32_t>{0, 0, 55000, 0}));
}

// A range "a-b" counts b-a+1, so "4-5" gives 2. A single "0" gives 1, "0-999" is capped at 256,
// and an unparsable file makes the query fail with no data.
TEST(CpuMetrics, PresentFileVariants) {
    struct Case {
        const char* present;
        int expected;  // -1: no count
    } cases[] = {{"0-7\n", 8}, {"0\n", 1}, {"4-5\n", 2}, {"0-999\n", 256}, {"junk\n", -1}};
    for (const auto& c : cases) {
        CpuTree t;
        t.write("/sys/devices/system/cpu/present", c.present);
        sorv::DeviceParam p;
        sorv::CpuMetrics m(p, t.root());
        sorv::DeviceOption o;
        bool ok = m.getOption("CPU_PRESENT", o);
        EXPECT_EQ(ok, c.expected > 0) << c.present;
        if (ok) EXPECT_EQ(items(o), std::vector<int32_t>{c.expected}) << c.present;
        else EXPECT_TRUE(o.m_vData.empty());
    }
    // With no files at all, every query fails. The lowercase "cpu_usage" shows that names are
    // case-sensitive, and CPU_MIN_FREQ shows that support depends on the name, not on the files
    // being present.
    CpuTree empty;  // no files at all
    sorv::DeviceParam p;
    sorv::CpuMetrics m(p, empty.root());
    sorv::DeviceOption o;
    for (const char* name : {"CPU_PRESENT", "CPU_USAGE", "CPU_CUR_FREQ", "MEM_INFO", "cpu_usage"})
        EXPECT_FALSE(m.getOption(name, o)) << name;
    EXPECT_FALSE(m.supportOption("cpu_usage"));
    EXPECT_TRUE(m.supportOption("CPU_MIN_FREQ"));
}

// MemTotal, MemFree and MemAvailable are found by their labels and returned in that order in kB as
// written; Buffers is skipped.
TEST(CpuMetrics, MemInfoIsFoundByLabel) {
    CpuTree t;
    t.write("/sys/devices/system/cpu/present", "0\n");
    t.write("/proc/meminfo",
            "MemTotal:       16000000 kB\nMemFree:         1000000 kB\nBuffers:  5 kB\n"
            "MemAvailable:    8000000 kB\n");
    sorv::DeviceParam p;
    sorv::CpuMetrics m(p, t.root());
    sorv::DeviceOption o;
    ASSERT_TRUE(m.getOption("MEM_INFO", o));
    EXPECT_EQ(o.m_eDataType, sorv::OPT_TYPE_ARRAY_INT32);
    EXPECT_EQ(items(o), (std::vector<int32_t>{16000000, 1000000, 8000000}));
}

// Runs once with two CPUs and once with one. The usage array is the aggregate line followed by one
// entry per CPU, so it has present+1 items.
TEST(CpuMetrics, UsageIsTheBusyShareSinceThePreviousQuery) {
    for (const char* present : {"0-1\n", "0\n"}) {
        CpuTree t;
        t.write("/sys/devices/system/cpu/present", present);
        const bool two = std::string(present) == "0-1\n";
        // For two CPUs the aggregate line is the sum of both CPUs. The trailing "intr" line must
        // not be taken as a CPU.
        auto stat = [&](long long u0, long long i0, long long u1, long long i1) {
            std::string s = two ? statLine("cpu", u0 + u1, i0 + i1) : statLine("cpu", u0, i0);
            s += statLine("cpu0", u0, i0);
            if (two) s += statLine("cpu1", u1, i1);
            t.write("/proc/stat", s + "intr 1 2 3\n");
        };
        stat(100, 100, 100, 100);
        sorv::DeviceParam p;
        // Because the first sample is taken at construction, the first query compares identical
        // counters and gets all zeros.
        sorv::CpuMetrics m(p, t.root());  // takes the first sample
        sorv::DeviceOption o;
        ASSERT_TRUE(m.getOption("CPU_USAGE", o)) << present;
        EXPECT_EQ(items(o), std::vector<int32_t>(two ? 3 : 2, 0)) << "nothing changed";

        // For cpu0, user goes up by 75 and idle by 25, so 75 of 100 is 75. For cpu1 only idle
        // rises, so it reads 0. For the aggregate, busy goes up by 75 out of a total of 200, which
        // is 37.5 and is returned as 38.
        stat(175, 125, 100, 200);  // cpu0 75 % busy, cpu1 idle
        ASSERT_TRUE(m.getOption("CPU_USAGE", o));
        if (two) EXPECT_EQ(items(o), (std::vector<int32_t>{38, 75, 0}));
        else EXPECT_EQ(items(o), (std::vector<int32_t>{75, 75}));
    }
}

// Uses the host's real files through the default root. Each usage value must lie in 0..100, and
// MemTotal must be within 1024 kB of sysinfo's totalram * mem_unit / 1024.
TEST(CpuMetricsHost, ReportsThisHostsCpusUsageAndMemory) {
    sorv::DeviceParam p;
    sorv::CpuMetrics m(p);
    sorv::DeviceOption o;
    ASSERT_TRUE(m.getOption("CPU_PRESENT", o));
    const int n = items(o)[0];
    EXPECT_EQ(n, get_nprocs_conf());
    ASSERT_TRUE(m.getOption("CPU_USAGE", o));
    auto usage = items(o);
    ASSERT_EQ(usage.size(), static_cast<size_t>(n) + 1);
    for (int u : usage) {
        EXPECT_GE(u, 0);
        EXPECT_LE(u, 100);
    }
    ASSERT_TRUE(m.getOption("MEM_INFO", o));
    auto mem = items(o);
    ASSERT_EQ(mem.size(), 3u);
    struct sysinfo si;
    ASSERT_EQ(sysinfo(&si), 0);
    EXPECT_NEAR(static_cast<double>(mem[0]), static_cast<double>(si.totalram) * si.mem_unit / 1024, 1024.0);
    EXPECT_LE(mem[1], mem[0]);
}

// For every plugin, a null count returns 0. A count of 0 is replaced by 1 and nothing is written.
// A count of 4 returns 1, sets count to 1 and fills only slot 0. The caller then owns that object.
TEST(PluginExport, CountHandlingOfEachPlugin) {
    struct Case {
        const char* lib;
        int zeroCountBecomes;
    } cases[] = {{"libsorv_dm_cpu.so", 1}, {"libsorv_dm_multid.so", 1}, {"libsorv_dm_genx.so", 1}};
    for (const auto& c : cases) {
        void* h = dlopen(sorv_test::binPath(c.lib).c_str(), RTLD_LAZY);
        ASSERT_NE(h, nullptr) << dlerror();
        auto fn = reinterpret_cast<ListAvailableDeviceFn>(dlsym(h, "listAvailableDevice"));
        ASSERT_NE(fn, nullptr);
        sorv::DeviceMetricsIF* slots[4] = {};
        EXPECT_EQ(fn(slots, nullptr), 0) << c.lib;
        int count = 0;
        EXPECT_EQ(fn(slots, &count), 0);
        EXPECT_EQ(count, c.zeroCountBecomes) << c.lib;
        EXPECT_EQ(slots[0], nullptr);
        count = 4;
        ASSERT_EQ(fn(slots, &count), 1) << c.lib;
        EXPECT_EQ(count, 1);
        ASSERT_NE(slots[0], nullptr);
        EXPECT_EQ(slots[1], nullptr);
        delete static_cast<sorv::DeviceMetrics*>(slots[0]);
    }
}
