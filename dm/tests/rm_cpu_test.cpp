// The CPU resource manager over the fixture metrics plug-in.
#include <gtest/gtest.h>

#include "cpu/rm_cpu.h"
#include "log_capture.h"
#include "rm_fixture.h"

using namespace rm_fixture;

TEST(CpuResMgr, PlacesWorkOnTheLeastLoadedCpuAndReusesFreeSlots) {
    auto rm = load(sorv::DEVICE_CPU, 4);
    ASSERT_NE(rm, nullptr);
    EXPECT_EQ(rm->getType(), sorv::DEVICE_CPU);
    // Four requests of one payload land on CPUs 0..3, giving handles 1..4. The least-loaded CPU is
    // chosen each time, and ties go to the lowest CPU.
    for (long expected : {1, 2, 3, 4}) EXPECT_EQ(value(rm->requestResource(10, nullptr, 0)), expected);
    std::string text;
    rm->getPerfDescription(text);
    // Each CPU appends its held-request count, so four CPUs holding one request each give four "
    // 1 :" parts.
    EXPECT_EQ(text, "CPU[4]  1 :  1 :  1 :  1 :");

    // Handle 2 is packed(1,0,0), which is CPU 1, slot 0.
    rm->releaseResource(handle(2), 10, 0);
    EXPECT_EQ(value(rm->requestResource(10, nullptr, 0)), 2);  // the free slot on CPU 1
    // A second payload kind on CPU 0 (all equally loaded, lowest wins).
    EXPECT_EQ(value(rm->requestResource(20, nullptr, 0)), packed(0, 0, 1));
    // A new slot for payload 10: CPU 0 now carries 30, so CPU 1 takes it.
    EXPECT_EQ(value(rm->requestResource(10, nullptr, 0)), packed(1, 1, 0));
    // Passing a handle reuses its CPU; a slot past the last one becomes a new slot.
    EXPECT_EQ(value(rm->requestResource(10, handle(packed(3, 7, 0)), 0)), packed(3, 1, 0));
}

TEST(CpuResMgr, AffinityDisablesCpus) {
    // A '1' at position i disables CPU i, so "0011" leaves only CPUs 0 and 1 usable.
    auto rm = load(sorv::DEVICE_CPU, 4, false, {{"CPUAffinity", "0011"}});
    ASSERT_NE(rm, nullptr);
    // Handles alternate between CPUs 0 and 1. The second round takes slot 1 on each: 1 + (1 << 16)
    // is packed(0,1,0).
    for (long expected : {1, 2, 1 + (1 << 16), 2 + (1 << 16)})
        EXPECT_EQ(value(rm->requestResource(10, nullptr, 0)), expected);

    // With "11", both of the two CPUs are disabled, so no request can be placed.
    auto none = load(sorv::DEVICE_CPU, 2, false, {{"CPUAffinity", "11"}});
    EXPECT_EQ(none->requestResource(10, nullptr, 0), nullptr);
    EXPECT_EQ(none->getAccPayload(0), 0);  // nothing charged without a handle
}

TEST(CpuResMgr, PayloadCountersFollowRequestsAndReleases) {
    auto rm = load(sorv::DEVICE_CPU, 2);
    // The payload is charged to counter 3 only, and counter 0 stays at zero.
    void* h = rm->requestResource(5, nullptr, 3);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(rm->getCurPayload(3), 5);
    rm->releaseResource(h, 5, 3);
    EXPECT_EQ(rm->getCurPayload(3), 0);
    // Release lowers the current payload but leaves the accumulated total, until resetAccPayload
    // clears it.
    EXPECT_EQ(rm->getAccPayload(3), 5);
    rm->resetAccPayload(3);
    EXPECT_EQ(rm->getAccPayload(3), 0);
    EXPECT_EQ(rm->getAccPayload(0), 0);
}

TEST(CpuResMgr, RefusesWhatWouldNotFitOrNamesNoCpu) {
    sorv_test::LogCapture log;
    auto rm = load(sorv::DEVICE_CPU, 1);
    // 256 slots of one payload on the only CPU, all held.
    for (int i = 0; i < 256; ++i) ASSERT_EQ(value(rm->requestResource(1, nullptr, 0)), packed(0, i, 0)) << i;
    // The only CPU already holds slots 0..255 of payload kind 1, so a 257th request gets null. The
    // accumulated payload stays at 256 because the failed request charged nothing.
    EXPECT_EQ(rm->requestResource(1, nullptr, 0), nullptr);
    EXPECT_EQ(rm->getAccPayload(0), 256);
    // 256 payload kinds; the 257th does not fit into the handle.
    for (int p = 2; p <= 256; ++p) ASSERT_NE(rm->requestResource(p, nullptr, 0), nullptr) << p;
    // Kind 1 plus kinds 2..256 make 256 kinds, so payload 1000 would be the 257th kind and is
    // refused.
    EXPECT_EQ(rm->requestResource(1000, nullptr, 0), nullptr);
    EXPECT_TRUE(log.contains("no payload kind left"));
    EXPECT_TRUE(log.contains("no slot left"));

    auto four = load(sorv::DEVICE_CPU, 4);
    EXPECT_EQ(four->requestResource(10, handle(packed(9, 0, 0)), 0), nullptr);  // CPU 9 does not exist
    void* h = four->requestResource(10, nullptr, 0);
    // The release names CPU 9, which doesn't exist, so the current payload of 10 from h is kept.
    four->releaseResource(handle(packed(9, 0, 0)), 10, 0);
    EXPECT_EQ(four->getCurPayload(0), 10);
    // Counter indexes outside 0..15 are refused.
    for (int index : {-1, 16}) {
        // Indexes -1 and 16 are refused by request and by release alike, and their accumulated
        // payload reads 0.
        EXPECT_EQ(four->requestResource(10, nullptr, index), nullptr);
        four->releaseResource(h, 10, index);
        EXPECT_EQ(four->getAccPayload(index), 0);
    }
    EXPECT_EQ(four->getCurPayload(0), 10);
    std::string text;
    four->getPerfDescription(text);
    // Only h, on CPU 0, is still held.
    EXPECT_EQ(text, "CPU[4]  1 :  0 :  0 :  0 :");
}

TEST(CpuResMgr, CachedOptionsPerCpu) {
    auto rm = load(sorv::DEVICE_CPU, 4);
    sorv::DeviceOption o;
    // The fixture plug-in reports 3000 as CPU 3's maximum frequency.
    ASSERT_TRUE(rm->getOption("CPU_MAX_FREQ", 3, o));
    EXPECT_EQ(o.m_eDataType, sorv::OPT_TYPE_INT32);
    EXPECT_EQ(valueOf<int32_t>(o), 3000);
    // Indexes 4 and -1 fall outside the four CPUs and are not answered.
    for (int bad : {4, -1}) EXPECT_FALSE(rm->getOption("CPU_MAX_FREQ", bad, o)) << bad;
    EXPECT_FALSE(rm->getOption("CPU_SOMETHING", 0, o));

    // With four CPUs, CPU_USAGE takes five items. Index 2 reads item 3, which here is 30.
    auto usage = int32Option("CPU_USAGE", sorv::OPT_TYPE_ARRAY_INT32, {50, 10, 20, 30, 40});
    auto rmCpu = std::dynamic_pointer_cast<sorv::CpuResMgr>(rm);
    ASSERT_NE(rmCpu, nullptr);
    rmCpu->updateOption({int32Option("CPU_USAGE", sorv::OPT_TYPE_ARRAY_INT32, {1, 2, 3}),  // wrong length
                         int32Option("MEM_INFO", sorv::OPT_TYPE_ARRAY_INT32, {100, 20, 60})});
    ASSERT_TRUE(rm->getOption("CPU_USAGE", 2, o));
    // The usage stays at its initial 0 because the wrong-length array was dropped.
    EXPECT_EQ(valueOf<int32_t>(o), 0);
    rmCpu->updateOption({usage, int32Option("CPU_TEMP", sorv::OPT_TYPE_ARRAY_INT32, {1, 2, 3, 4})});
    ASSERT_TRUE(rm->getOption("CPU_USAGE", 2, o));
    EXPECT_EQ(valueOf<int32_t>(o), 30);
    ASSERT_TRUE(rm->getOption("MEM_INFO", 0, o));
    EXPECT_EQ(o.m_eDataType, sorv::OPT_TYPE_ARRAY_INT32);
    std::vector<int32_t> mem;
    sorv::deviceOptionCopyFromBuf(o.m_vData, 3, mem);
    EXPECT_EQ(mem, (std::vector<int32_t>{100, 20, 60}));

    std::vector<sorv::DeviceOption> needs{int32Option("MEM_INFO", sorv::OPT_TYPE_ARRAY_INT32, {1000, 1})};
    // A two-item MEM_INFO isn't checked, so even 1000 passes.
    EXPECT_TRUE(rm->supportResource(needs));  // two items: not a requirement
    needs = {int32Option("MEM_INFO", sorv::OPT_TYPE_ARRAY_INT32, {100, 20, 61})};
    // A third item of 61 against the cached 60 makes the resource unsupported.
    EXPECT_FALSE(rm->supportResource(needs));
    needs = {int32Option("CPU_USAGE", sorv::OPT_TYPE_ARRAY_INT32, {50}),
             int32Option("CPU_TEMP", sorv::OPT_TYPE_ARRAY_INT32, {1})};
    EXPECT_TRUE(rm->supportResource(needs));
    needs.push_back(int32Option("CPU_TEMP", sorv::OPT_TYPE_ARRAY_INT32, {2}));
    // CPU_USAGE 50 and CPU_TEMP 1 pass on their own, but adding a second CPU_TEMP need of 2 makes
    // the set unsupported.
    EXPECT_FALSE(rm->supportResource(needs));
}

TEST(CpuResMgr, ContextsPerHandle) {
    sorv_test::LogCapture log;
    auto rm = load(sorv::DEVICE_CPU, 2);
    void* a = rm->requestResource(10, nullptr, 0);
    void* b = rm->requestResource(10, nullptr, 0);
    // Each context is really an int with a matching deleter. Only pointer identity is compared.
    auto ctxA = std::shared_ptr<sorv::ResourceContext>(reinterpret_cast<sorv::ResourceContext*>(new int(1)),
                                                       [](sorv::ResourceContext* p) { delete reinterpret_cast<int*>(p); });
    auto ctxB = std::shared_ptr<sorv::ResourceContext>(reinterpret_cast<sorv::ResourceContext*>(new int(2)),
                                                       [](sorv::ResourceContext* p) { delete reinterpret_cast<int*>(p); });
    rm->storeContext(ctxA, a);
    EXPECT_EQ(rm->getContext(a), ctxA);
    EXPECT_EQ(rm->getContext(b), nullptr);
    // Storing again under the same handle replaces the earlier context.
    rm->storeContext(ctxB, a);
    EXPECT_EQ(rm->getContext(a), ctxB);
    EXPECT_EQ(rm->getContext(handle(packed(0, 0, 5))), nullptr);  // unknown payload kind
    EXPECT_EQ(rm->getContext(handle(packed(7, 0, 0))), nullptr);  // unknown CPU

    // Each null argument logs exactly one error line and does nothing else. getContext and
    // releaseResource share the same message.
    rm->storeContext(nullptr, a);
    rm->getContext(nullptr);
    rm->releaseResource(nullptr, 1, 0);
    rm->applyResource(nullptr, a, 0);
    auto lines = stripped(log.lines());
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "[sorv][error]resource context or handle is nullptr");
    EXPECT_EQ(lines[1], "[sorv][error]resource handle is nullptr");
    EXPECT_EQ(lines[2], "[sorv][error]resource handle is nullptr");
    EXPECT_EQ(lines[3], "[sorv][error]routine or resource handle is nullptr");
}

TEST(CpuResMgr, WithoutACpuCountNothingIsPlaced) {
    // A unit count of 0 still loads a manager, but it has no CPU to place work on or to answer
    // options for.
    auto rm = load(sorv::DEVICE_CPU, 0);
    ASSERT_NE(rm, nullptr);
    sorv::DeviceOption o;
    EXPECT_EQ(rm->requestResource(1, nullptr, 0), nullptr);
    EXPECT_FALSE(rm->getOption("CPU_PRESENT", 0, o));
    std::string text;
    rm->getPerfDescription(text);
    // With no units, nothing is appended after the bracketed count.
    EXPECT_EQ(text, "CPU[0]");
}
