/*
 * Implements a task: a list of routines with their program parameters, run repeatedly by
 * asyncExecute on a queue thread. Each execution goes through runRoutine, which asks pickRoutine
 * for the routine whose executions in this run would cost least. It then times that routine and
 * feeds the per-routine records that getExecInfo reads. m_mtxInfo guards the records, the
 * scheduler-set costs and the scheduler pointer, which queue threads and other callers share.
 * Costs are cleared at the end of every run.
 */
#include "Task.h"

#include <chrono>

#include "DeviceManagerIF.h"
#include "ResourceManagerIF.h"
#include "sorv_log.h"

namespace sorv {

Task::~Task() {
    // Undoes each attachment made by attachToDevice, pairing each routine with the manager it was
    // given to.
    for (auto& attached : m_vAttached) attached.first->removeResource(attached.second);
}

void Task::setParam(std::shared_ptr<ExecuteParam> param) { m_spParam = std::move(param); }

std::shared_ptr<ExecuteParam> Task::getParam() { return m_spParam; }

bool Task::addRoutine(std::shared_ptr<Routine> routine, std::shared_ptr<ProgramParam> program, bool load) {
    if (!routine) {
        SORV_LOG_ERROR("addRoutine: routine is empty\n");
        return false;
    }
    attachToDevice(routine);
    m_vRoutines.push_back(std::move(routine));
    m_vProgramParams.push_back(std::move(program));
    m_vLoad.push_back(load);
    // Adding a routine forces the next run to load every flagged program again, not only the new
    // one.
    m_bLoaded = false;
    return true;
}

void Task::attachToDevice(const std::shared_ptr<Routine>& routine) {
    const DeviceType type = routine->getTypes();
    std::vector<ResourceManagerIF::Ptr> managers;
    DeviceManagerIF::GetDeviceManager()->GetAllResourceByType(type, managers);
    for (auto& manager : managers) {
        // Only a manager of exactly the routine's type is used, and the first such manager ends
        // the search whether or not addResource accepted the routine.
        if (manager->getType() != type) continue;
        if (routine->addResource(manager)) m_vAttached.emplace_back(routine, manager);
        return;
    }
}

bool Task::getRoutineSet(std::vector<std::shared_ptr<Routine>>& routines) {
    routines = m_vRoutines;
    return !routines.empty();
}

void Task::Record::add(double ms, int n) {
    ++executions;
    frames += n;
    totalMs += ms;
    // An execution with no frame still counts toward executions and time, but leaves the per-frame
    // extremes alone.
    if (n <= 0) return;
    const double perFrame = ms / n;
    // The first timed execution sets both extremes; for example, 12 ms for 4 frames gives 3 ms a
    // frame.
    if (!timed || perFrame > maxMs) maxMs = perFrame;
    if (!timed || perFrame < minMs) minMs = perFrame;
    timed = true;
}

Task::ExecInfo Task::Record::info() const {
    ExecInfo e;
    e.m_iFrames = frames;
    // With no frames every figure stays 0, which avoids a division by zero.
    if (frames > 0) {
        e.m_dAvgMs = totalMs / frames;
        e.m_dMaxMs = maxMs;
        e.m_dMinMs = minMs;
        e.m_dAvgFps = totalMs > 0.0 ? frames * 1000.0 / totalMs : 0.0;
        // The fastest frame gives the highest rate: a minMs of 2 ms gives 500 fps, while a zero
        // time leaves the rate at 0.
        e.m_dMaxFps = minMs > 0.0 ? 1000.0 / minMs : 0.0;
        e.m_dMinFps = maxMs > 0.0 ? 1000.0 / maxMs : 0.0;
    }
    return e;
}

void Task::setRoutineCost(const std::shared_ptr<Routine>& routine, double cost) {
    std::lock_guard<std::mutex> lock(m_mtxInfo);
    // A negative cost drops the override, so the routine falls back to its weight.
    if (cost < 0.0) {
        m_mapCosts.erase(routine.get());
    } else {
        m_mapCosts[routine.get()] = cost;
    }
}

double Task::getRoutineCost(const std::shared_ptr<Routine>& routine) {
    std::lock_guard<std::mutex> lock(m_mtxInfo);
    auto it = m_mapCosts.find(routine.get());
    return it != m_mapCosts.end() ? it->second : -1.0;
}

void Task::setScheduler(std::weak_ptr<Scheduler> scheduler) {
    std::lock_guard<std::mutex> lock(m_mtxInfo);
    m_wpScheduler = std::move(scheduler);
}

int Task::pickRoutine() {
    // The routine lists of PTask may have changed since the last run, so the
    // list is taken as it is now.
    const size_t n = m_vRoutines.size();
    std::vector<double> costs(n, 0.0);
    bool anyPositive = false;
    // The lock is held to the end because costs and pick counts are read, and the pick count is
    // written, under it.
    std::lock_guard<std::mutex> lock(m_mtxInfo);
    for (size_t i = 0; i < n; ++i) {
        auto c = m_mapCosts.find(m_vRoutines[i].get());
        costs[i] = c != m_mapCosts.end() ? c->second : static_cast<double>(m_vRoutines[i]->getWeight());
        anyPositive = anyPositive || costs[i] > 0.0;
    }
    // The least loaded routine: the one whose executions, with this one,
    // cost least (ties go to the earlier one).
    int best = -1;
    double bestLoad = 0.0;
    for (size_t i = 0; i < n; ++i) {
        // With no positive cost every routine counts as 1, so the routines alternate.
        const double cost = anyPositive ? costs[i] : 1.0;
        if (cost <= 0.0) continue;
        // The load is the cost times the executions including this one; operator[] starts unseen
        // routines at 0. With weights 1 and 3, the loads start at 1 and 3, and ties go to the
        // first routine, so over 8 executions the split is 6 to 2.
        const double load = (m_mapStats[m_vRoutines[i].get()].executions + 1) * cost;
        if (best < 0 || load < bestLoad) {
            best = static_cast<int>(i);
            bestLoad = load;
        }
    }
    // The pick is counted before the execution, so a failing execution still adds to the load.
    if (best >= 0) ++m_mapStats[m_vRoutines[best].get()].executions;
    return best;
}

int Task::runRoutine() {
    if (!m_spParam) {
        SORV_LOG_ERROR("task has no execute parameter\n");
        return ROUTINE_STATUS_ERROR;
    }
    int i = pickRoutine();
    if (i < 0) {
        SORV_LOG_ERROR("task has no routine to execute\n");
        return ROUTINE_STATUS_ERROR;
    }
    const std::shared_ptr<Routine>& routine = m_vRoutines[i];
    auto start = std::chrono::steady_clock::now();
    int status = routine->executeProgram(m_vProgramParams[i], m_spParam.get());
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    // Only OK executions are recorded, each with one frame, unless an override of updateExecInfo
    // changes the count.
    if (status == ROUTINE_STATUS_OK) updateExecInfo(routine, ms, 1);
    return status;
}

int Task::loadPrograms() {
    for (size_t i = 0; i < m_vRoutines.size(); ++i) {
        // A routine whose index lies past the load flags is loaded too.
        if (i < m_vLoad.size() && !m_vLoad[i]) continue;
        if (!m_vRoutines[i]->loadProgram(m_vProgramParams[i])) {
            SORV_LOG_ERROR("task: loadProgram failed for routine %zu\n", i);
            // The first failed load stops the loop and leaves m_bLoaded false, so the next run
            // tries again.
            return ROUTINE_STATUS_ERROR;
        }
    }
    m_bLoaded = true;
    return ROUTINE_STATUS_OK;
}

void Task::stop() {
    // The flag is set before interrupting, so the run loop sees the task stopped once the
    // interrupted execution returns.
    m_bStopped.store(true);
    for (auto& r : m_vRoutines) r->interrupt();
}

void Task::onRepeat() {
    for (auto& r : m_vRoutines) r->onRepeat();
}

void Task::asyncExecute(std::shared_ptr<TaskEvent> event) {
    auto start = std::chrono::steady_clock::now();
    int status = ROUTINE_STATUS_OK;
    try {
        // The first run skips onRepeat; every later run tells the routines before anything else
        // happens.
        if (m_iRuns++ > 0) onRepeat();
        {
            std::lock_guard<std::mutex> lock(m_mtxInfo);
            // Per-run records and pick counts restart, so balancing starts afresh each run; the
            // all-runs records are kept.
            for (auto& s : m_mapStats) {
                s.second.run = Record();
                s.second.executions = 0;
            }
        }
        if (!m_bLoaded && !isStopped()) status = loadPrograms();
        // The repeat count is read on every pass, so a change made during an execution takes
        // effect at once. A count of 0 or less runs nothing.
        for (int done = 0; status == ROUTINE_STATUS_OK && !isStopped() && done < getRepeatCount(); ++done) {
            status = runRoutine();
            if (status != ROUTINE_STATUS_OK) break;
            ++m_spParam->m_iFrame;
            std::shared_ptr<Scheduler> scheduler;
            {
                std::lock_guard<std::mutex> lock(m_mtxInfo);
                // The scheduler is called outside m_mtxInfo, so it can call setRoutineCost or
                // getExecInfo, which take that lock.
                scheduler = m_wpScheduler.lock();
            }
            if (scheduler) scheduler->executed(*this, done + 1);
        }
    } catch (const std::exception& e) {
        SORV_LOG_ERROR("task: routine failed: %s\n", e.what());
        status = ROUTINE_STATUS_ERROR;
    } catch (...) {
        SORV_LOG_ERROR("task: routine failed\n");
        status = ROUTINE_STATUS_ERROR;
    }
    if (status > ROUTINE_STATUS_OK) status = ROUTINE_STATUS_EOS;
    {
        // The next run starts from the routines' weights.
        std::lock_guard<std::mutex> lock(m_mtxInfo);
        m_mapCosts.clear();
    }
    // Kept for syncExecute, which callers read after waiting on the event.
    m_iLastStatus = status;
    long ms = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
    // The event completes last, after the status and costs are settled, so a waiter sees the final
    // state.
    if (event) event->complete(status, ms);
}

int Task::syncExecute() { return m_iLastStatus; }

std::shared_ptr<Task::ExecInfo> Task::getExecInfo(std::shared_ptr<Routine> routine, bool run) {
    bool known = false;
    // Membership is checked by pointer; an empty routine or one not in the list gives nullptr.
    for (auto& r : m_vRoutines) known = known || r == routine;
    if (!routine || !known) return nullptr;
    std::lock_guard<std::mutex> lock(m_mtxInfo);
    auto it = m_mapStats.find(routine.get());
    // A routine of the task with no stats entry gets an all-zero record.
    if (it == m_mapStats.end()) return std::make_shared<ExecInfo>();
    return std::make_shared<ExecInfo>(run ? it->second.run.info() : it->second.all.info());
}

void Task::updateExecInfo(std::shared_ptr<Routine> routine, double ms, int frames) {
    if (!routine) return;
    std::lock_guard<std::mutex> lock(m_mtxInfo);
    Stats& s = m_mapStats[routine.get()];
    // The same execution goes into both the current-run and the all-runs record.
    s.run.add(ms, frames);
    s.all.add(ms, frames);
}

}  // namespace sorv
