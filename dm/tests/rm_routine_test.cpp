// What the managers do with the routines that use them.
#include <gtest/gtest.h>

#include "DeviceParam.h"
#include "Routine.h"
#include "log_capture.h"
#include "movidius/rm_movi.h"
#include "rm_fixture.h"

using namespace rm_fixture;

namespace {

class RecordingRoutine : public sorv::Routine {
public:
    explicit RecordingRoutine(sorv::DeviceParam& p) : Routine(p) {}
    void setDevice(void* device) override { m_device = device; }
    void* m_device = nullptr;
};

std::shared_ptr<RecordingRoutine> makeRoutine() {
    sorv::DeviceParam p;
    return std::make_shared<RecordingRoutine>(p);
}

}  // namespace

TEST(ManagerRoutines, AttachedOnce) {
    auto rm = load(sorv::DEVICE_CPU, 2);
    auto a = makeRoutine();
    auto b = makeRoutine();
    EXPECT_TRUE(rm->addRoutine(a));
    EXPECT_FALSE(rm->addRoutine(a));
    EXPECT_FALSE(rm->removeRoutine(b));
    EXPECT_TRUE(rm->addRoutine(b));
    EXPECT_TRUE(rm->removeRoutine(a));
    EXPECT_FALSE(rm->removeRoutine(a));
    rm->clearRoutine();
    EXPECT_FALSE(rm->removeRoutine(b));
}

TEST(ManagerRoutines, VpuManagerHandsTheRoutineItsDeviceRecord) {
    sorv_test::LogCapture log;
    auto rm = load(sorv::DEVICE_VPU_MOVI, 2);
    auto movi = std::dynamic_pointer_cast<sorv::MoviResMgr>(rm);
    ASSERT_NE(movi, nullptr);
    auto routine = makeRoutine();
    rm->requestResource(3, nullptr, 0);
    void* second = rm->requestResource(3, nullptr, 0);
    rm->applyResource(routine, second, 0);
    ASSERT_EQ(routine->m_device, movi->deviceRecord(1));
    EXPECT_EQ(static_cast<sorv::MoviResHandle*>(routine->m_device)->m_strTag, "myriadX_1");

    routine->m_device = nullptr;
    rm->applyResource(routine, handle(packed(4, 0, 0)), 0);  // no device 4
    EXPECT_EQ(routine->m_device, nullptr);
    rm->applyResource(nullptr, second, 0);
    EXPECT_TRUE(log.contains("names no device"));
    EXPECT_TRUE(log.contains("routine or resource handle is nullptr"));
}
