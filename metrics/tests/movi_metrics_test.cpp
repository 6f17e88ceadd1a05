// The VPU metrics plug-in over the inference runtime's simulated HDDL device,
// and the VPU manager built on it.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <chrono>
#include <thread>

#include "DeviceManager.h"
#include "DeviceParam.h"
#include "DeviceSupport.h"
#include "InferenceEngine.h"
#include "InferenceResMapIF.h"
#include "dm_movi.h"
#include "fixtures.h"
#include "log_capture.h"

namespace {

using Objects = std::vector<std::shared_ptr<sorv::DeviceMetricsIF>>;

std::string moviPlugin() { return sorv_test::binPath("libsorv_dm_movi.so"); }

// Unpacks the option's buffer into its m_iDataItem strings, for the tag list check.
std::vector<std::string> strings(const sorv::DeviceOption& o) {
    std::vector<std::string> v;
    sorv::deviceOptionCopyFromBuf(o.m_vData, o.m_iDataItem, v);
    return v;
}

}  // namespace

// One test: the process's inference core is created part way through.
TEST(VpuMetrics, ServesTheSimulatedDevicesOnceTheProcessHasACore) {
    // Without VPU devices the process gets no core from the registry.
    sorv::setSimulatedDevices(sorv::DEVICE_VPU_MOVI, false);
    {
        sorv_test::LogCapture log;
        Objects out;
        // With no core registered, loading fails quietly: no device objects are returned, and the
        // reason goes to the log.
        EXPECT_EQ(sorv::DeviceMetricsIF::listAvailableDevice(out, {moviPlugin()}), 0);
        EXPECT_TRUE(log.contains("[sorv][error][loadPlugin], do not have core instance"));
    }
    // Creating one core resource entry lets the plug-in load from this point on.
    sorv::InferenceResMapIF::getInferenceEngineCoreResourceMap()->init(1);
    sorv::setSimulatedDevices(sorv::DEVICE_VPU_MOVI, true);

    Objects out;
    ASSERT_EQ(sorv::DeviceMetricsIF::listAvailableDevice(out, {moviPlugin()}), 1);
    EXPECT_EQ(out[0]->getType(), sorv::DEVICE_VPU_MOVI);

    sorv::DeviceParam p;
    sorv::MoviHddlMetrics m(p);
    ASSERT_TRUE(m.loadPlugin());
    // An option that is not offered is unsupported, has the invalid type, and makes getOption
    // return false below.
    EXPECT_FALSE(m.supportOption("fps_d_o"));
    EXPECT_EQ(m.getOptionValueType("fps_d_o"), sorv::OPT_TYPE_INVALID);
    EXPECT_EQ(m.getOptionValueType("t_d_o"), sorv::OPT_TYPE_ARRAY_FLOAT32);

    sorv::DeviceOption o;
    // Twelve filler bytes show that getOption replaces the buffer: afterwards it holds exactly one
    // 4-byte int32.
    o.m_vData.assign(12, 0xAB);
    ASSERT_TRUE(m.getOption("num_d_o", o));
    EXPECT_EQ(o.m_eDataType, sorv::OPT_TYPE_INT32);
    EXPECT_EQ(o.m_vData.size(), 4u);
    int32_t n = 0;
    sorv::deviceOptionCopyFromBuf(o.m_vData, 1, n);
    EXPECT_EQ(n, 2);
    ASSERT_TRUE(m.getOption("tag_d_o", o));
    EXPECT_EQ(o.m_eDataType, sorv::OPT_TYPE_ARRAY_STRING);
    EXPECT_EQ(o.m_iDataItem, 2u);
    EXPECT_EQ(strings(o), (std::vector<std::string>{"myriadX_0", "myriadX_1"}));
    ASSERT_TRUE(m.getOption("usage_d_o", o));
    EXPECT_EQ(o.m_eDataType, sorv::OPT_TYPE_ARRAY_FLOAT32);
    // Eight bytes: one float32 per simulated device.
    EXPECT_EQ(o.m_vData.size(), 8u);
    EXPECT_FALSE(m.getOption("fps_d_o", o));

    // The VPU manager over the real plug-in: two devices, monitored values.
    sorv::DeviceManager dm;
    sorv::LoadParam req(sorv::DEVICE_VPU_MOVI, "", "", true, 10);
    dm.LoadResource(&req);
    std::vector<sorv::ResourceManagerIF::Ptr> vpu;
    ASSERT_TRUE(dm.GetAllResourceByType(sorv::DEVICE_VPU_MOVI, vpu));
    std::string text;
    vpu[0]->getPerfDescription(text);
    // The description text the manager gives for the two simulated devices.
    EXPECT_EQ(text, "Movidius[2]  0 :  0 :");
    float temp = 0;
    // Polls device 1's temperature every 10 ms, up to 2000 times (about 20 s), until it reaches
    // 40; the value expected then is 43.
    for (int i = 0; i < 2000 && temp < 40.0f; ++i) {
        sorv::DeviceOption t;
        if (vpu[0]->getOption("t_d_o", 1, t)) sorv::deviceOptionCopyFromBuf(t.m_vData, 1, temp);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(temp, 43.0f);
    dm.UnloadResource(vpu);

    // A failing runtime query is answered false, not thrown at the caller.
    sorv_test::LogCapture log;
    // From here every HDDL metric query throws; getOption must catch this and return false.
    InferenceEngine::registerMetricSource("HDDL", [](const std::string&) -> InferenceEngine::Parameter {
        throw InferenceEngine::Exception("device lost");
    });
    EXPECT_FALSE(m.getOption("t_d_o", o));
    // A double answer to the int32 count is refused as well.
    InferenceEngine::registerMetricSource("HDDL",
                                          [](const std::string&) { return InferenceEngine::Parameter(3.5); });
    EXPECT_FALSE(m.getOption("num_d_o", o));
    // The log check covers only the query that threw.
    EXPECT_TRUE(log.contains("query of t_d_o failed: device lost"));
}

// Calls the exported C entry point directly. A null slot array or a null count yields 0, and a
// count of 0 returns 0, stays 0 and writes no slot.
TEST(VpuMetrics, ExportCountHandling) {
    void* h = dlopen(moviPlugin().c_str(), RTLD_LAZY);
    ASSERT_NE(h, nullptr);
    auto fn = reinterpret_cast<ListAvailableDeviceFn>(dlsym(h, "listAvailableDevice"));
    ASSERT_NE(fn, nullptr);
    sorv::DeviceMetricsIF* slots[2] = {};
    int count = 0;
    EXPECT_EQ(fn(nullptr, &count), 0);
    EXPECT_EQ(fn(slots, nullptr), 0);
    count = 0;
    EXPECT_EQ(fn(slots, &count), 0);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(slots[0], nullptr);
}
