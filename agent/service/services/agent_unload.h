// Unload as a client sees it: the pipeline is gone when the call answers
// OK, or the answer says that it is still stopping and the unload then
// finishes on its own.
#pragma once

#include <memory>
#include <vector>

#include "auth/agent_auth.h"
#include "agent_types.h"

namespace quor {
namespace agent {

enum class UnloadOutcome {
    GONE,      // unloaded; `status` describes the pipeline as it was
    STOPPING,  // still stopping (another call stops it) after the manager's
               // wait; `status` describes it now. The unload is finished
               // on a thread of its own once it has stopped, and the owner
               // record of `auth` (when given) removed from `op` then.
    FAILED,    // not unloaded, and not stopping (logged)
};

// Unloads the pipeline of `identity` through the pipeline manager. Exceptions
// of the manager pass to the caller. For any thread.
UnloadOutcome unloadOrFinishLater(const PipelineIdentity& identity, std::shared_ptr<AuthOp> op,
                                  std::shared_ptr<AuthData> auth,
                                  std::vector<PipelineWorkStatus>& status);

// For the agent's stop, before it unloads what is left: no unload is
// finished later from now on, and the threads finishing one end. False when
// one has not ended within `waitMs` milliseconds.
bool endPendingUnloads(int waitMs);

}  // namespace agent
}  // namespace quor
