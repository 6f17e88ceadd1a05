#include "services/agent_session.h"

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

IdleWatch::IdleWatch(grpc::ServerContext* context, int idleMs, std::string rpc)
    : context_(context), idle_(idleMs), rpc_(std::move(rpc)), last_(std::chrono::steady_clock::now()) {
    thread_ = std::thread([this]() { watch(); });
}

IdleWatch::~IdleWatch() { stop(); }

void IdleWatch::touch() {
    std::lock_guard<std::mutex> lock(mutex_);
    last_ = std::chrono::steady_clock::now();
}

void IdleWatch::busy(bool on) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        busy_ = on;
        last_ = std::chrono::steady_clock::now();
    }
    wake_.notify_all();
}

void IdleWatch::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopped_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void IdleWatch::watch() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopped_) {
        if (busy_) {
            wake_.wait(lock);
            continue;
        }
        const auto deadline = last_ + idle_;
        if (std::chrono::steady_clock::now() >= deadline) {
            LOG(WARNING) << "The " << rpc_ << " call received nothing for " << idle_.count()
                         << " ms (-idle_ms): it is ended";
            context_->TryCancel();
            return;
        }
        wake_.wait_until(lock, deadline);
    }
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
        if (poll.tickPolls > 0 && ++polls % poll.tickPolls == 0) {
            controller.sendEvent(make_unique_quor<Event>(poll.source, poll.tick));
            polls = 0;
        }
    }
    return false;
}

}  // namespace agent
}  // namespace quor
