/*
 * Creates the process-wide controller on first use, guarding creation with a function-local mutex,
 * and reports the agent's fixed version string.
 */
#include "startup/quor_agent.h"

#include <mutex>

namespace quor {
namespace agent {

QuorAgentController::Ptr QuorAgentController::instance_;

QuorAgentController::Ptr QuorAgentController::instance() {
    // Both the mutex and its lock are local, so concurrent first calls to instance() run one at a
    // time and build one controller.
    static std::mutex mutex;
    std::lock_guard<std::mutex> lock(mutex);
    if (!instance_) instance_ = std::make_shared<QuorAgentController>();
    return instance_;
}

std::string QuorAgentController::getAgentVersion() const {
    static const std::string version = "0.0.1";
    return version;
}

}  // namespace agent
}  // namespace quor
