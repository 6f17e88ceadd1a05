// Routine wrappers and PTask: the operations the executor and the device
// pre-test use on tasks holding routines of several devices.
#include <gtest/gtest.h>

#include "PRoutine.h"
#include "PTask.h"
#include "ProgramParam.h"

using namespace sorv;

namespace {

// Exposes the members the wrappers change.
template <class Wrapper>
struct Probe : Wrapper {
    // Hands the device parameters straight to the wrapper, so the probe takes the wrapper's
    // starting weight and score from them, as the last test checks.
    explicit Probe(DeviceParam& p) : Wrapper(p) {}
    int marker() const { return this->m_iRoutineMarker; }
    double score() { return this->getScaleScore(); }
    // Appends a network record with only its input count set; getInputCount answers with the
    // largest of these counts.
    void addNetwork(int inputs) {
        typename Wrapper::LoadedNetwork n;
        n.m_iInputCount = inputs;
        this->m_vNetworks.push_back(n);
    }
};

// Exposes the task's current program list and routine set, which enable narrows and restore brings
// back.
struct TaskProbe : PTask {
    std::vector<std::shared_ptr<ProgramParam>> programs() const { return m_vProgramParams; }
    // getRoutineSet fills an out-parameter, so each call builds a fresh vector.
    std::vector<std::shared_ptr<Routine>> routines() {
        std::vector<std::shared_ptr<Routine>> r;
        getRoutineSet(r);
        return r;
    }
};

// All routines share one DeviceParam; only the CPU and GPU inference routines, each with its own
// program, are in the task from the start, and the tests add the rest when they need them.
struct Fixture {
    DeviceParam dp;
    std::shared_ptr<Probe<PCpuInferenceRoutine>> cpu = std::make_shared<Probe<PCpuInferenceRoutine>>(dp);
    std::shared_ptr<Probe<PGenXInferenceRoutine>> gpu = std::make_shared<Probe<PGenXInferenceRoutine>>(dp);
    std::shared_ptr<PGenXVppRoutine> eu = std::make_shared<PGenXVppRoutine>(dp);
    std::shared_ptr<PGenXVppRoutine> sfc = std::make_shared<PGenXVppRoutine>(dp);
    std::shared_ptr<Probe<PMultiDevInferenceRoutine>> multi = std::make_shared<Probe<PMultiDevInferenceRoutine>>(dp);
    std::shared_ptr<ProgramParam> pCpu = std::make_shared<InferProgramParam>();
    std::shared_ptr<ProgramParam> pGpu = std::make_shared<InferProgramParam>();
    std::shared_ptr<TaskProbe> task = std::make_shared<TaskProbe>();

    Fixture() {
        // COMPONENT 1 marks sfc as unit 1, so component-form updates for unit 1 reach it; eu, left
        // without it, is reached by unit 0.
        sfc->setConfig({{"COMPONENT", "1"}});
        task->addRoutine(cpu, pCpu, true);
        task->addRoutine(gpu, pGpu, true);
    }
};

}  // namespace

TEST(PTask, EnableNarrowsToOneDeviceAndRestoreBringsBackTheListsWithReset) {
    Fixture f;
    // restore brings back what backup saved, so the lists must be saved before enable narrows
    // them.
    f.task->backup();
    // No routine is for the VPU, so enable fails and leaves both routines in place.
    EXPECT_FALSE(f.task->enable(DEVICE_VPU_MOVI, 0));
    EXPECT_EQ(f.task->routines().size(), 2u);

    // Routines and programs are narrowed together: the GPU routine keeps its own program.
    ASSERT_TRUE(f.task->enable(DEVICE_GPU_GENX, 0));
    EXPECT_EQ(f.task->routines(), (std::vector<std::shared_ptr<Routine>>{f.gpu}));
    EXPECT_EQ(f.task->programs(), (std::vector<std::shared_ptr<ProgramParam>>{f.pGpu}));
    // Only GPU routines are left, so a CPU enable finds nothing.
    EXPECT_FALSE(f.task->enable(DEVICE_CPU, 0));

    f.task->restore();
    EXPECT_EQ(f.task->routines(), (std::vector<std::shared_ptr<Routine>>{f.cpu, f.gpu}));
    EXPECT_EQ(f.task->programs(), (std::vector<std::shared_ptr<ProgramParam>>{f.pCpu, f.pGpu}));
    // restore also resets each routine's marker to -1.
    EXPECT_EQ(f.cpu->marker(), -1);
    EXPECT_EQ(f.gpu->marker(), -1);
    // The saved lists stay: restore works again.
    f.task->enable(DEVICE_CPU, 0);
    f.task->restore();
    EXPECT_EQ(f.task->routines().size(), 2u);

    // A task with no routines has nothing to enable.
    EXPECT_FALSE(std::make_shared<PTask>()->enable(DEVICE_CPU, 0));
}

TEST(PTask, WeightsAndScoresReachOnlyTheMatchingRoutines) {
    Fixture f;
    f.task->addRoutine(f.eu, std::make_shared<ProgramParam>(), true);
    f.task->addRoutine(f.sfc, std::make_shared<ProgramParam>(), true);

    // Neither DEVICE_MULTI nor a combined CPU|GPU mask changes the CPU or GPU inference routine's
    // weight.
    f.task->updateWeight(5, DEVICE_MULTI);
    f.task->updateWeight(5, static_cast<DeviceType>(DEVICE_CPU | DEVICE_GPU_GENX));
    EXPECT_EQ(f.cpu->getWeight(), 0);
    EXPECT_EQ(f.gpu->getWeight(), 0);

    f.task->updateWeight(5, DEVICE_CPU);
    EXPECT_EQ(f.cpu->getWeight(), 5);
    EXPECT_EQ(f.gpu->getWeight(), 0);

    // Component form: GPU only, by unit (0 EU, 1 SFC).
    f.task->updateWeight(7, DEVICE_GPU_GENX, 1);
    // Unit 1 reaches sfc only; eu and the GPU inference routine keep 0.
    EXPECT_EQ(f.sfc->getWeight(), 7);
    EXPECT_EQ(f.eu->getWeight(), 0);
    EXPECT_EQ(f.gpu->getWeight(), 0);
    // The component form is for GPU routines, so the CPU routine keeps 5 rather than taking 9.
    f.task->updateWeight(9, DEVICE_CPU, 0);
    EXPECT_EQ(f.cpu->getWeight(), 5);

    // Without a unit, the score reaches every GPU routine, inference and VPP alike; the CPU
    // routine stays at 0.
    f.task->updateScaleScore(2.5, DEVICE_GPU_GENX);
    EXPECT_DOUBLE_EQ(f.gpu->score(), 2.5);
    EXPECT_DOUBLE_EQ(f.eu->getScaleScore(), 2.5);
    EXPECT_DOUBLE_EQ(f.cpu->score(), 0.0);
    // With unit 0, only eu moves to 4.0; sfc keeps 2.5.
    f.task->updateScaleScore(4.0, DEVICE_GPU_GENX, 0);
    EXPECT_DOUBLE_EQ(f.eu->getScaleScore(), 4.0);
    EXPECT_DOUBLE_EQ(f.sfc->getScaleScore(), 2.5);
}

TEST(PTask, ConfigurationGoesOnlyToMultiDeviceRoutines) {
    Fixture f;
    f.task->addRoutine(f.multi, std::make_shared<InferProgramParam>(), true);
    std::map<std::string, std::string> config{{"MULTI", "CPU,GPU"}};
    // Sent for DEVICE_CPU, the configuration reaches neither the CPU routine nor the multi-device
    // one.
    f.task->updateConfig(config, DEVICE_CPU);
    RoutineConfig seen;
    f.cpu->getOptions(seen);
    EXPECT_TRUE(seen.empty());
    f.multi->getOptions(seen);
    EXPECT_TRUE(seen.empty());

    f.task->updateConfig(config, DEVICE_MULTI);
    f.multi->getOptions(seen);
    EXPECT_EQ(seen, config);
    // seen still held the configuration here, so getOptions replaces the map's contents rather
    // than adding to them.
    f.cpu->getOptions(seen);
    EXPECT_TRUE(seen.empty());
}

TEST(RoutineWrappers, InputCountIsTheLargestOfTheLoadedNetworksAndAtLeastOne) {
    DeviceParam dp;
    dp.m_iWeight = 3;
    dp.m_dScaleScore = 1.5;
    Probe<PMoviInferenceRoutine> r(dp);
    EXPECT_EQ(r.getWeight(), 3);
    EXPECT_DOUBLE_EQ(r.getScaleScore(), 1.5);
    EXPECT_EQ(r.getTypes(), DEVICE_VPU_MOVI);
    // With no networks loaded the count is 1; after networks of 1 and 3 inputs it is 3.
    EXPECT_EQ(r.getInputCount(), 1);
    r.addNetwork(1);
    r.addNetwork(3);
    EXPECT_EQ(r.getInputCount(), 3);
    // Both updates replace the values taken from DeviceParam: 3 becomes 8, 1.5 becomes 0.25.
    r.updateWeight(8);
    r.updateScaleScore(0.25);
    EXPECT_EQ(r.getWeight(), 8);
    EXPECT_DOUBLE_EQ(r.getScaleScore(), 0.25);

    // Encode wrappers keep their base's device type.
    PCpuEncRoutine cpuEnc(dp);
    PGenXEncMsdkRoutine msdk(dp);
    PGenXEncFFmpegRoutine ffmpeg(dp);
    EXPECT_EQ(cpuEnc.getTypes(), DEVICE_CPU);
    EXPECT_EQ(msdk.getTypes(), DEVICE_GPU_GENX);
    EXPECT_EQ(ffmpeg.getTypes(), DEVICE_GPU_GENX);
}
