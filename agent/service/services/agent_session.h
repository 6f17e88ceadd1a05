// Running one session controller for the length of a streaming gRPC call:
// its event loop on a thread of its own, and the handler thread's poll for
// the end of the session or the client's cancel.
#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "agent_infer.h"

namespace quor {
namespace agent {

// Polls between two heartbeat or benchmark events.
constexpr int kTickPolls = 5000;

// What a handler's poll says and sends.
struct SessionPoll {
    std::string source;     // source text of the events it posts
    std::string cancelled;  // info line when the client has cancelled
    std::string stopping;   // info line before the cancel event is posted
    EventType tick = INFER_HEARBTEAT;
    int tickPolls = 0;      // post `tick` every this many polls; 0: never
};

// Runs the controller's loop on a new thread from construction. The
// destructor ends a session that still works as a cancel would (so an
// exception between start and join cannot leave the thread running) and
// joins.
class SessionThread {
public:
    explicit SessionThread(QUORInferController& controller);
    ~SessionThread();
    SessionThread(const SessionThread&) = delete;
    SessionThread& operator=(const SessionThread&) = delete;

    // Waits for the loop to return.
    void join();

private:
    QUORInferController& controller_;
    std::thread thread_;
};

// Ends a call that receives nothing for `idleMs` milliseconds: logs it and
// cancels the call, so that a handler blocked in Read() gets false and the
// call's thread is free again. touch() after every message received starts
// the wait again; stop() (or the destructor) ends the watch. Watches on a
// thread of its own; touch and stop may be called from the handler's thread.
class IdleWatch {
public:
    IdleWatch(grpc::ServerContext* context, int idleMs, std::string rpc);
    ~IdleWatch();
    IdleWatch(const IdleWatch&) = delete;
    IdleWatch& operator=(const IdleWatch&) = delete;

    void touch();
    // While busy (the handler works on the call's request: the agent, not
    // the client, takes the time), the call is not idle; the wait starts
    // again when it is no longer busy.
    void busy(bool on);
    void stop();

private:
    void watch();

    grpc::ServerContext* context_;
    const std::chrono::milliseconds idle_;
    const std::string rpc_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::chrono::steady_clock::time_point last_;
    bool stopped_ = false;
    bool busy_ = false;
    std::thread thread_;
};

// Every millisecond while the controller works: when the call is cancelled
// (the client cancelled, went away or its deadline passed), logs
// `cancelled`, then `stopping`, posts GRPC_CANCEL and returns true;
// otherwise posts `tick` every `tickPolls` polls. False when the session
// ended by itself.
bool pollSession(QUORInferController& controller, grpc::ServerContext* context, const SessionPoll& poll);

}  // namespace agent
}  // namespace quor
