// The process-wide task manager and its queues: one worker thread per queue.
#include <pthread.h>
#include <sched.h>

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

#include "CpuAffinity.h"
#include "TaskManagerIF.h"
#include "sorv_log.h"

namespace sorv {

namespace {

class TaskQueue : public TaskQueueIF {
public:
    TaskQueue(std::string name, std::shared_ptr<Scheduler> scheduler, std::string affinity)
        : m_strName(std::move(name)), m_spScheduler(std::move(scheduler)) {
        m_thread = std::thread([this, affinity] {
            prepareThread(affinity);
            work();
        });
    }

    ~TaskQueue() override {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_bQuit = true;
            m_cond.notify_all();
        }
        m_thread.join();
    }

    bool pushTask(std::shared_ptr<Task> task, std::shared_ptr<TaskEvent> event) override {
        if (!task || !event) {
            SORV_LOG_ERROR("pushTask on queue %s: task or event is empty\n", m_strName.c_str());
            if (event) event->complete(ROUTINE_STATUS_ERROR, 0);
            return false;
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        m_queue.emplace_back(std::move(task), std::move(event));
        m_cond.notify_one();
        return true;
    }

    std::string getName() override { return m_strName; }

private:
    // Names the worker after its queue (cut to the 15 characters a thread
    // name holds), so that tools listing threads (top -H, /proc) show which
    // stage a thread runs, and pins it to the CPUs of `affinity`.
    void prepareThread(const std::string& affinity) {
        if (!m_strName.empty()) pthread_setname_np(pthread_self(), m_strName.substr(0, 15).c_str());
        const std::string problem = pinCallingThread(affinity);
        if (!problem.empty())
            SORV_LOG_WARNING("task queue %s: CPU affinity %s could not be applied: %s\n", m_strName.c_str(),
                             affinity.c_str(), problem.c_str());
    }

    void work() {
        std::unique_lock<std::mutex> lock(m_mutex);
        for (;;) {
            m_cond.wait(lock, [this] { return m_bQuit || !m_queue.empty(); });
            if (m_bQuit) break;
            auto item = std::move(m_queue.front());
            m_queue.pop_front();
            lock.unlock();
            item.first->asyncExecute(item.second);
            item = {};  // drop the references before taking the lock again
            lock.lock();
        }
        // Runs that never started still complete their events.
        while (!m_queue.empty()) {
            m_queue.front().second->complete(ROUTINE_STATUS_ERROR, 0);
            m_queue.pop_front();
        }
    }

    std::string m_strName;
    std::shared_ptr<Scheduler> m_spScheduler;
    std::mutex m_mutex;
    std::condition_variable m_cond;
    std::deque<std::pair<std::shared_ptr<Task>, std::shared_ptr<TaskEvent>>> m_queue;
    bool m_bQuit = false;
    std::thread m_thread;  // last: started once everything above exists
};

class TaskManager : public TaskManagerIF {
public:
    std::shared_ptr<TaskQueueIF> createTaskQueue(const char* name, std::shared_ptr<Scheduler> scheduler) override {
        std::string affinity;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            auto it = m_config.find("CPUAffinity");
            if (it != m_config.end()) affinity = it->second;
        }
        const std::string queueName = name ? name : "";
        try {
            return std::make_shared<TaskQueue>(queueName, std::move(scheduler), affinity);
        } catch (const std::exception& e) {
            // std::thread reports a thread the system cannot start (too many
            // threads or processes, no memory) with std::system_error.
            SORV_LOG_ERROR("The task queue %s cannot start its worker thread: %s\n", queueName.c_str(), e.what());
            return nullptr;
        }
    }

    void setConfig(std::map<std::string, std::string> config) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_config = std::move(config);
    }

private:
    std::mutex m_mutex;
    std::map<std::string, std::string> m_config;
};

}  // namespace

std::shared_ptr<TaskManagerIF> TaskManagerIF::GetTaskManager() {
    static std::shared_ptr<TaskManagerIF> manager = std::make_shared<TaskManager>();
    return manager;
}

}  // namespace sorv
