// Task manager: run semantics of a task on a queue (repeat count re-read per
// execution, how a run ends, events always complete), routine selection by
// cost, execution records, queues and schedulers.
#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "DeviceManagerIF.h"
#include "LoadParam.h"
#include "Scheduler.h"
#include "Task.h"
#include "TaskManagerIF.h"
#include "log_capture.h"

using namespace sorv;

namespace {

// A routine whose behaviour per execution is given by the test.
class ScriptedRoutine : public Routine {
public:
    using Step = std::function<int(ExecuteParam*)>;

    ScriptedRoutine(DeviceType type, int weight, Step step = nullptr) : Routine(dp()), m_step(std::move(step)) {
        m_eType = type;
        m_iWeight = weight;
    }
    bool loadProgram(std::shared_ptr<ProgramParam> program) override {
        ++loads;
        return loadOk;
    }
    int executeProgram(std::shared_ptr<ProgramParam> program, ExecuteParam* param) override {
        frames.push_back(param->m_iFrame);
        lastProgram = program;
        return m_step ? m_step(param) : ROUTINE_STATUS_OK;
    }
    void onRepeat() override { ++repeats; }

    std::vector<int> frames;
    std::shared_ptr<ProgramParam> lastProgram;
    int loads = 0;
    int repeats = 0;
    bool loadOk = true;

private:
    static DeviceParam& dp() {
        static DeviceParam p;
        return p;
    }
    Step m_step;
};

struct Fixture {
    std::shared_ptr<TaskQueueIF> queue = TaskManagerIF::GetTaskManager()->createTaskQueue("Task-Test-0-0", nullptr);
    std::shared_ptr<Task> task = std::make_shared<Task>();
    std::shared_ptr<TaskEvent> event = std::make_shared<TaskEvent>();
    std::shared_ptr<ExecuteParam> param = std::make_shared<ExecuteParam>();

    Fixture() { task->setParam(param); }

    std::shared_ptr<ScriptedRoutine> add(DeviceType type, int weight, ScriptedRoutine::Step step = nullptr) {
        auto r = std::make_shared<ScriptedRoutine>(type, weight, std::move(step));
        EXPECT_TRUE(task->addRoutine(r, std::make_shared<DemuxProgramParam>("url"), true));
        return r;
    }
    int run(int repeat) {
        task->setRepeatCount(repeat);
        event->reset();
        EXPECT_TRUE(queue->pushTask(task, event));
        event->wait();
        EXPECT_TRUE(event->isCompleted());
        task->syncExecute();
        return event->getStatus();
    }
};

}  // namespace

TEST(Task, RunExecutesOneFramePerExecutionAndKeepsRecords) {
    Fixture f;
    auto r = f.add(DEVICE_CPU, 1);
    EXPECT_EQ(f.run(5), ROUTINE_STATUS_OK);
    EXPECT_EQ(r->frames, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_EQ(f.param->m_iFrame, 5);
    EXPECT_EQ(r->loads, 1);
    EXPECT_EQ(r->repeats, 0);
    ASSERT_NE(r->lastProgram, nullptr);
    EXPECT_EQ(f.task->syncExecute(), ROUTINE_STATUS_OK);

    // A second run goes on from the next frame, tells the routine a new run
    // starts, and does not load again.
    EXPECT_EQ(f.run(3), ROUTINE_STATUS_OK);
    EXPECT_EQ(r->frames.back(), 7);
    EXPECT_EQ(r->repeats, 1);
    EXPECT_EQ(r->loads, 1);
    auto run = f.task->getExecInfo(r, true);
    auto all = f.task->getExecInfo(r, false);
    ASSERT_TRUE(run && all);
    EXPECT_EQ(run->m_iFrames, 3);
    EXPECT_EQ(all->m_iFrames, 8);
    EXPECT_GT(all->m_dAvgFps, 0.0);
    EXPECT_GE(all->m_dMaxFps, all->m_dAvgFps);
    EXPECT_LE(all->m_dMinFps, all->m_dAvgFps);
    EXPECT_GE(all->m_dMaxMs, all->m_dAvgMs);
    // A routine that is not the task's has no record.
    EXPECT_EQ(f.task->getExecInfo(std::make_shared<ScriptedRoutine>(DEVICE_CPU, 1), true), nullptr);
}

TEST(Task, RepeatCountIsReadAgainBeforeEveryExecution) {
    // A stage changing the repeat count of its running task, as inference
    // batching does: up by 2 on the first frame, or down to 2 on frame 1.
    struct Case {
        int initial;
        int changeOnFrame;
        int delta;
        int expectedExecutions;
    } cases[] = {{3, 0, +2, 5}, {10, 1, -8, 2}, {0, 0, 0, 0}, {-1, 0, 0, 0}};
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.initial);
        Fixture f;
        Task* task = f.task.get();
        auto r = f.add(DEVICE_CPU, 1, [&tc, task](ExecuteParam* p) {
            if (p->m_iFrame == tc.changeOnFrame) task->setRepeatCount(task->getRepeatCount() + tc.delta);
            return ROUTINE_STATUS_OK;
        });
        EXPECT_EQ(f.run(tc.initial), ROUTINE_STATUS_OK);
        EXPECT_EQ(static_cast<int>(r->frames.size()), tc.expectedExecutions);
    }
}

TEST(Task, RunEndsOnEndOfStreamStopFailureAndEventAlwaysCompletes) {
    struct Case {
        const char* name;
        std::function<int(Task*, ExecuteParam*)> step;
        int status;
        int executions;
    } cases[] = {
        {"eos", [](Task*, ExecuteParam* p) { return p->m_iFrame == 2 ? ROUTINE_STATUS_EOS : ROUTINE_STATUS_OK; },
         ROUTINE_STATUS_EOS, 3},
        {"error", [](Task*, ExecuteParam* p) { return p->m_iFrame == 1 ? ROUTINE_STATUS_ERROR : ROUTINE_STATUS_OK; },
         ROUTINE_STATUS_ERROR, 2},
        {"throws",
         [](Task*, ExecuteParam* p) -> int {
             if (p->m_iFrame == 1) throw std::runtime_error("decoder exploded");
             return ROUTINE_STATUS_OK;
         },
         ROUTINE_STATUS_ERROR, 2},
        {"stopped", [](Task* t, ExecuteParam* p) {
             if (p->m_iFrame == 3) t->stop();
             return ROUTINE_STATUS_OK;
         },
         ROUTINE_STATUS_OK, 4},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        sorv_test::LogCapture log;
        Fixture f;
        Task* task = f.task.get();
        auto step = tc.step;
        auto r = f.add(DEVICE_CPU, 1, [task, step](ExecuteParam* p) { return step(task, p); });
        EXPECT_EQ(f.run(100), tc.status);
        EXPECT_EQ(static_cast<int>(r->frames.size()), tc.executions);
        EXPECT_EQ(f.task->syncExecute(), tc.status);
        if (std::string(tc.name) == "throws") EXPECT_TRUE(log.contains("decoder exploded"));
    }
    // A stopped task runs no more, but its event still completes.
    Fixture f;
    auto r = f.add(DEVICE_CPU, 1);
    f.task->stop();
    EXPECT_EQ(f.run(5), ROUTINE_STATUS_OK);
    EXPECT_TRUE(r->frames.empty());
}

TEST(Task, BrokenSetUpsFailTheRunWithoutHanging) {
    sorv_test::LogCapture log;
    {  // the program cannot be loaded
        Fixture f;
        auto r = f.add(DEVICE_CPU, 1);
        r->loadOk = false;
        EXPECT_EQ(f.run(5), ROUTINE_STATUS_ERROR);
        EXPECT_TRUE(r->frames.empty());
    }
    {  // no routine (an empty one is refused)
        Fixture f;
        EXPECT_FALSE(f.task->addRoutine(nullptr, nullptr, true));
        EXPECT_EQ(f.run(5), ROUTINE_STATUS_ERROR);
        EXPECT_TRUE(log.contains("task has no routine to execute"));
    }
    {  // no execute parameter
        Fixture f;
        f.task->setParam(nullptr);
        auto r = f.add(DEVICE_CPU, 1);
        EXPECT_EQ(f.run(5), ROUTINE_STATUS_ERROR);
        EXPECT_TRUE(r->frames.empty());
    }
    {  // empty task or event on push
        Fixture f;
        auto ev = std::make_shared<TaskEvent>();
        EXPECT_FALSE(f.queue->pushTask(nullptr, ev));
        EXPECT_TRUE(ev->isCompleted());
        EXPECT_LT(ev->getStatus(), 0);
        EXPECT_FALSE(f.queue->pushTask(f.task, nullptr));
    }
}

// A routine's weight is what a frame costs on its device (the pre-test's
// milliseconds): each execution goes to the routine whose executions would
// then cost least, so a routine of weight 3 takes a third of the executions
// of one of weight 1.
TEST(Task, ExecutionsGoToTheLeastLoadedRoutineByCost) {
    struct Case {
        int w1, w2;
        double cost1;
        int repeat;
        int e1, e2;
    } cases[] = {
        {1, 3, -1, 8, 6, 2},     // by weight: the cheaper routine takes more
        {2, 1, -1, 6, 2, 4},     // the slower device (weight 2) takes a third
        {0, 0, -1, 6, 3, 3},     // no positive weight: alternate
        {5, 0, -1, 4, 4, 0},     // a zero weight beside a positive one gets nothing
        {1, 1, 0, 4, 0, 4},      // a scheduler's cost of 0 takes a routine out
        {1, 2, 4, 6, 2, 4},      // a scheduler's cost overrides the weight
        {1, 1, 0.5, 6, 4, 2},    // and need not be whole
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(::testing::Message() << tc.w1 << "," << tc.w2 << "," << tc.cost1);
        Fixture f;
        auto r1 = f.add(DEVICE_CPU, tc.w1);
        auto r2 = f.add(DEVICE_GPU_GENX, tc.w2);
        f.task->setRoutineCost(r1, tc.cost1);
        EXPECT_EQ(f.run(tc.repeat), ROUTINE_STATUS_OK);
        EXPECT_EQ(static_cast<int>(r1->frames.size()), tc.e1);
        EXPECT_EQ(static_cast<int>(r2->frames.size()), tc.e2);
        // Frames stay one per execution across the routines.
        std::vector<int> all = r1->frames;
        all.insert(all.end(), r2->frames.begin(), r2->frames.end());
        std::sort(all.begin(), all.end());
        for (int i = 0; i < tc.repeat; ++i) EXPECT_EQ(all[i], i);
    }
}

// A task whose executions handle several frames (a batch) records them: the
// records count frames, and the per-execution extremes are per frame.
TEST(Task, RecordsCountTheFramesAnExecutionHandled) {
    class BatchTask : public Task {
    public:
        void updateExecInfo(std::shared_ptr<Routine> routine, double ms, int frames) override {
            Task::updateExecInfo(std::move(routine), ms, frames * 4);
        }
    };
    Fixture f;
    f.task = std::make_shared<BatchTask>();
    f.task->setParam(f.param);
    auto r = f.add(DEVICE_CPU, 1, [](ExecuteParam*) {
        std::this_thread::sleep_for(std::chrono::milliseconds(8));
        return ROUTINE_STATUS_OK;
    });
    EXPECT_EQ(f.run(3), ROUTINE_STATUS_OK);
    auto run = f.task->getExecInfo(r, true);
    ASSERT_TRUE(run);
    EXPECT_EQ(run->m_iFrames, 12);
    // 8 ms or more an execution of 4 frames: 2 ms or more a frame, 500
    // frames a second at most.
    EXPECT_GE(run->m_dAvgMs, 2.0);
    EXPECT_LE(run->m_dAvgFps, 500.0);
    EXPECT_GE(run->m_dMinMs, 2.0);
    EXPECT_LE(run->m_dMaxFps, 500.0);
    EXPECT_LT(run->m_dMaxMs, 8.0 * 100);
}

// A routine given to a task is attached to the loaded resource manager of
// its device, through which it places its work; the task detaches it when
// it goes, so the manager keeps no routine of a finished pipeline.
TEST(Task, AttachesItsRoutinesToTheirDeviceManagerUntilItGoes) {
    DeviceManagerIF* dm = DeviceManagerIF::GetDeviceManager();
    LoadParam load(DEVICE_CPU, "", "", false, 1000);
    dm->LoadResource(&load);
    std::vector<ResourceManagerIF::Ptr> cpu;
    ASSERT_TRUE(dm->GetAllResourceByType(DEVICE_CPU, cpu));
    std::weak_ptr<ScriptedRoutine> onCpu;
    {
        Fixture f;
        auto a = f.add(DEVICE_CPU, 1);
        auto g = f.add(DEVICE_GPU_GENX, 1);  // no GPU manager is loaded
        onCpu = a;
        EXPECT_FALSE(cpu[0]->addRoutine(a));  // attached by the task
        EXPECT_FALSE(cpu[0]->removeRoutine(g));
        EXPECT_EQ(f.run(3), ROUTINE_STATUS_OK);
    }
    EXPECT_TRUE(onCpu.expired());
    dm->UnloadResource(cpu);
}

TEST(TaskQueue, QueuesRunInParallelAndInPushOrder) {
    auto tm = TaskManagerIF::GetTaskManager();
    ASSERT_EQ(tm, TaskManagerIF::GetTaskManager());
    auto q1 = tm->createTaskQueue("Task-Decode-0-0", nullptr);
    auto q2 = tm->createTaskQueue(nullptr, nullptr);
    EXPECT_EQ(q1->getName(), "Task-Decode-0-0");
    EXPECT_EQ(q2->getName(), "");

    // The first task can only finish once the second, on the other queue,
    // has run: serial queues would never complete.
    std::promise<void> secondRan;
    auto secondFuture = secondRan.get_future().share();
    Fixture a, b;
    a.add(DEVICE_CPU, 1, [secondFuture](ExecuteParam*) {
        secondFuture.wait();
        return ROUTINE_STATUS_OK;
    });
    b.add(DEVICE_CPU, 1, [&secondRan](ExecuteParam*) {
        secondRan.set_value();
        return ROUTINE_STATUS_EOS;
    });
    a.task->setRepeatCount(1);
    b.task->setRepeatCount(1);
    a.event->reset();
    b.event->reset();
    ASSERT_TRUE(q1->pushTask(a.task, a.event));
    ASSERT_TRUE(q2->pushTask(b.task, b.event));
    a.event->wait();
    b.event->wait();
    EXPECT_EQ(a.event->getStatus(), ROUTINE_STATUS_OK);
    EXPECT_EQ(b.event->getStatus(), ROUTINE_STATUS_EOS);

    // One queue runs its tasks one after another, in push order.
    std::vector<int> order;
    std::vector<Fixture> fs(3);
    for (int i = 0; i < 3; ++i) {
        fs[i].add(DEVICE_CPU, 1, [&order, i](ExecuteParam*) {
            order.push_back(i);  // serial by contract: no lock needed
            return ROUTINE_STATUS_OK;
        });
        fs[i].task->setRepeatCount(1);
        fs[i].event->reset();
        ASSERT_TRUE(q1->pushTask(fs[i].task, fs[i].event));
    }
    for (auto& f : fs) f.event->wait();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
}

TEST(TaskQueue, ReleasingAQueueCompletesEveryPushedEvent) {
    auto queue = TaskManagerIF::GetTaskManager()->createTaskQueue("Task-Infer-0-0", nullptr);
    std::vector<Fixture> fs(4);
    for (auto& f : fs) {
        f.add(DEVICE_CPU, 1);
        f.task->setRepeatCount(50);
        f.event->reset();
        ASSERT_TRUE(queue->pushTask(f.task, f.event));
    }
    queue.reset();  // finishes the run in progress, cancels the rest
    for (auto& f : fs) {
        EXPECT_TRUE(f.event->isCompleted());
        EXPECT_TRUE(f.event->getStatus() == ROUTINE_STATUS_OK || f.event->getStatus() == ROUTINE_STATUS_ERROR);
    }
}

TEST(TaskQueue, WorkersAreNamedAfterTheirQueue) {
    auto name = [](const char* queueName) {
        Fixture f;
        f.queue = TaskManagerIF::GetTaskManager()->createTaskQueue(queueName, nullptr);
        char seen[32] = "";
        f.add(DEVICE_CPU, 1, [&seen](ExecuteParam*) {
            pthread_getname_np(pthread_self(), seen, sizeof(seen));
            return ROUTINE_STATUS_OK;
        });
        f.run(1);
        return std::string(seen);
    };
    EXPECT_EQ(name("Task-Decode-0-1"), "Task-Decode-0-1");
    EXPECT_EQ(name("Task-Generic-12-3"), "Task-Generic-12");  // a thread's name holds 15 characters
}

TEST(TaskQueue, CpuAffinityPinsWorkersOfNewQueues) {
    auto tm = TaskManagerIF::GetTaskManager();
    tm->setConfig({{"CPUAffinity", "1"}});
    auto pinned = tm->createTaskQueue("pinned", nullptr);
    tm->setConfig({});
    auto free = tm->createTaskQueue("free", nullptr);
    auto cpusSeen = [](std::shared_ptr<TaskQueueIF> q) {
        Fixture f;
        int count = -1;
        f.add(DEVICE_CPU, 1, [&count](ExecuteParam*) {
            cpu_set_t set;
            CPU_ZERO(&set);
            sched_getaffinity(0, sizeof(set), &set);
            count = CPU_ISSET(0, &set) ? CPU_COUNT(&set) : -1;
            return ROUTINE_STATUS_OK;
        });
        f.queue = q;
        f.run(1);
        return count;
    };
    cpu_set_t mine;
    CPU_ZERO(&mine);
    sched_getaffinity(0, sizeof(mine), &mine);
    if (!CPU_ISSET(0, &mine)) GTEST_SKIP() << "CPU 0 is not available to this process";
    EXPECT_EQ(cpusSeen(pinned), 1);
    EXPECT_EQ(cpusSeen(free), CPU_COUNT(&mine));
}

// The run-time particle-swarm scheduler moves the costs of the routines of
// its devices to their measured time per frame while an entered task runs,
// every statRatio executions, and says so; the next run starts from the
// weights again, and a removed task is left alone.
TEST(Scheduler, RunTimeSwarmMovesCostsToTheMeasuredTimeWhileATaskRuns) {
    Scheduler plain;
    EXPECT_EQ(plain.getType(), 0);
    const double inertia = 0.5;
    auto pso = std::make_shared<PSOScheduler>(1.0, -1.0, 2.0, 0.5, inertia, 1.4, 1.4, 10, 5, DEVICE_GPU_GENX, 4, 0.2);
    EXPECT_EQ(pso->getType(), 1);
    pso->prepare();
    Fixture f;
    f.add(DEVICE_CPU, 1);
    auto gpu = f.add(DEVICE_GPU_GENX, 1, [](ExecuteParam*) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return ROUTINE_STATUS_OK;
    });
    EXPECT_TRUE(pso->addTask(f.task, 1));
    EXPECT_FALSE(pso->addTask(f.task, 1));
    EXPECT_FALSE(pso->addTask(nullptr, 1));
    pso->nextPass();
    sorv_test::LogCapture log;
    const int verbosity = FLAGS_v;
    FLAGS_v = 16;  // statistic lines
    // Four executions by the equal weights (two on the GPU), then the GPU
    // costs at least half way to its 10 ms a frame: the CPU takes the rest.
    EXPECT_EQ(f.run(12), ROUTINE_STATUS_OK);
    FLAGS_v = verbosity;
    EXPECT_LE(gpu->frames.size(), 3u);
    EXPECT_TRUE(log.contains("Run-time PSO after 4 executions: the GPU routine's 2 frames took ")) << log.text();
    EXPECT_TRUE(log.contains("its cost goes from 1.000 to ")) << log.text();
    EXPECT_EQ(f.task->getRoutineCost(gpu), -1.0) << "costs hold for the run";

    // A routine that has handled no frame keeps its cost (a line per routine
    // and period, whatever the figures).
    Fixture g;
    g.add(DEVICE_CPU, 1);
    g.add(DEVICE_GPU_GENX, 10);
    EXPECT_TRUE(pso->addTask(g.task, 1));
    log.clear();
    FLAGS_v = 16;
    EXPECT_EQ(g.run(4), ROUTINE_STATUS_OK);
    FLAGS_v = verbosity;
    EXPECT_TRUE(log.contains("Run-time PSO after 4 executions: the GPU routine's 0 frames took 0.000 ms each, its "
                             "cost goes from 10.000 to 10.000 ms a frame"))
        << log.text();

    // Once removed, the task runs by its weights alone.
    EXPECT_TRUE(pso->removeTask(f.task));
    EXPECT_FALSE(pso->removeTask(f.task));
    gpu->frames.clear();
    EXPECT_EQ(f.run(12), ROUTINE_STATUS_OK);
    EXPECT_EQ(gpu->frames.size(), 6u);
    EXPECT_EQ(pso->passes(), 1);
}
