// The process-wide executor factory and its registry of weak references.
#include <algorithm>

#include "Executor.h"
#include "ExecutorManagerIF.h"
#include "sorv_log.h"

namespace sorv {

ExecutorManager::~ExecutorManager() = default;

ExecutorManager* ExecutorManager::getExecutorManager() {
    // Never destroyed: a run's thread, which the process may not join (a
    // stage that does not return holds it), stops its executor and so
    // drops it from here, also while the process exits.
    static ExecutorManager* manager = new ExecutorManager;
    return manager;
}

ExecutorIF::Ptr ExecutorManager::getExecutor(std::map<std::string, std::string>& config) {
    auto executor = std::make_shared<Executor>(config);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_vExecutors.push_back(executor);
    return executor;
}

void ExecutorManager::removeExecutor(ExecutorIF::Ptr executor) {
    if (!executor) {
        SORV_LOG_ERROR("executor is nullptr\n");
        return;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_vExecutors.erase(std::remove_if(m_vExecutors.begin(), m_vExecutors.end(),
                                      [&](const std::weak_ptr<ExecutorIF>& entry) {
                                          ExecutorIF::Ptr live = entry.lock();
                                          return !live || live.get() == executor.get();
                                      }),
                       m_vExecutors.end());
}

size_t ExecutorManager::registered() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_vExecutors.size();
}

}  // namespace sorv
