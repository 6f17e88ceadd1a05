// What the managers do with the routines that use them.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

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

// What the routines of several pipelines do side by side: each attaches
// itself (addResource enters it in the manager's list), places its
// executions (PlacedWork: request, apply, release) and detaches, which lets
// the manager drop it.
TEST(ManagerRoutines, RoutinesAttachPlaceAndDetachFromManyThreads) {
    auto rm = load(sorv::DEVICE_CPU, 4);
    const int kThreads = 6, kWork = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&rm] {
            auto routine = makeRoutine();
            EXPECT_TRUE(routine->addResource(rm));
            EXPECT_FALSE(routine->addResource(rm));
            EXPECT_FALSE(rm->addRoutine(routine));  // listed by addResource
            for (int i = 0; i < kWork; ++i) sorv::PlacedWork work(*routine);
            EXPECT_TRUE(routine->removeResource(rm));
            EXPECT_FALSE(rm->removeRoutine(routine));  // taken out by removeResource
            std::weak_ptr<RecordingRoutine> gone = routine;
            routine.reset();
            EXPECT_TRUE(gone.expired());
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(rm->getAccPayload(0), kThreads * kWork);
    EXPECT_EQ(rm->getCurPayload(0), 0);

    // A routine without a manager works unplaced, and so does one that no
    // shared pointer owns (the manager could not be handed it); one on the
    // VPU manager is handed its device record with every placement.
    sorv_test::LogCapture log;
    auto alone = makeRoutine();
    { sorv::PlacedWork work(*alone); }
    sorv::DeviceParam param;
    RecordingRoutine unowned(param);
    EXPECT_FALSE(unowned.addResource(rm));
    { sorv::PlacedWork work(unowned); }
    EXPECT_EQ(rm->getAccPayload(0), kThreads * kWork);
    EXPECT_FALSE(log.contains("[sorv][error]")) << log.text();
    auto movi = load(sorv::DEVICE_VPU_MOVI, 2);
    auto onVpu = makeRoutine();
    ASSERT_TRUE(onVpu->addResource(movi));
    { sorv::PlacedWork work(*onVpu); }
    EXPECT_EQ(onVpu->m_device, std::dynamic_pointer_cast<sorv::MoviResMgr>(movi)->deviceRecord(0));
    EXPECT_EQ(movi->getAccPayload(0), 1);
    onVpu->clearResource();
    EXPECT_FALSE(movi->removeRoutine(onVpu));
}
