/*
 * Runs a QUORInferController on its own thread and lets a gRPC handler watch it. SessionThread
 * starts run() when built, and when destroyed it cancels a controller that is still working before
 * joining. pollSession turns a client cancel into a GRPC_CANCEL event and sends periodic ticks.
 */
#include "agent_session.h"

#include <glog/logging.h>

#include <chrono>

namespace quor {
namespace agent {

SessionThread::SessionThread(QUORInferController& controller)
    : controller_(controller), thread_([&controller]() { controller.run(); }) {}

SessionThread::~SessionThread() {
    if (!thread_.joinable()) return;
    if (controller_.isWork()) controller_.sendEvent(make_unique_quor<Event>("SessionThread", GRPC_CANCEL));
    thread_.join();
}

void SessionThread::join() {
    if (thread_.joinable()) thread_.join();
}

bool pollSession(QUORInferController& controller, grpc::ServerContext* context, const SessionPoll& poll) {
    int32_t polls = 0;
    while (controller.isWork()) {
        if (context->IsCancelled()) {
            LOG(INFO) << poll.cancelled;
            LOG(INFO) << poll.stopping;
            controller.sendEvent(make_unique_quor<Event>(poll.source, GRPC_CANCEL));
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // A tick is sent every tickPolls sleeps of 1 ms, so tickPolls 1000 gives about one per
        // second. Zero or less sends none.
        if (poll.tickPolls > 0 && ++polls % poll.tickPolls == 0) {
            controller.sendEvent(make_unique_quor<Event>(poll.source, poll.tick));
            polls = 0;
        }
    }
    // False means the controller stopped working without a client cancel.
    return false;
}

}  // namespace agent
}  // namespace quor
