// The agent's own state and identity, shared by start-up (which moves the
// state) and the AgentStatus handler (which reports it).
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "quor_agent.pb.h"

namespace quor {
namespace agent {

// One controller per process, made by the first instance() call. The state
// is written by the main thread and read by the gRPC threads; every
// operation may be called from any thread, but setAgentId only before the
// server starts.
class QuorAgentController {
public:
    using Ptr = std::shared_ptr<QuorAgentController>;

    QuorAgentController() = default;
    ~QuorAgentController() = default;

    // The process-wide controller, created on the first call (two first
    // calls at once still make one). Never empty.
    static Ptr instance();

    // AGENT_INVALID until start-up moves it.
    quor::grpcService::AgentState getAgentState() const { return _agentState.load(); }
    void setAgentState(quor::grpcService::AgentState state) { _agentState.store(state); }
    // Always "0.0.1".
    std::string getAgentVersion() const;
    // The agent's id (-id), as start-up set it; empty before.
    std::string getAgentId() const { return _agentId; }
    void setAgentId(const std::string& id) { _agentId = id; }

private:
    std::atomic<quor::grpcService::AgentState> _agentState{quor::grpcService::AGENT_INVALID};
    std::string _agentId;
    static Ptr instance_;
};

}  // namespace agent
}  // namespace quor
