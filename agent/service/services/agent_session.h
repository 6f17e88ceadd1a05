// Running one session controller for the length of a streaming gRPC call:
// its event loop on a thread of its own, and the handler thread's poll for
// the end of the session or the client's cancel.
#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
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

// Ends a call that waits for its client for `idleMs` milliseconds: one the
// client has sent no request the pipeline took (a refused request is no
// activity), and taken no answer, for that long, while none of its images
// is in the pipeline and its handler is not at work on a request (the
// agent's time does not count). An ended call is told why when it has a
// session (onIdle), then cancelled (so that a handler blocked in Read()
// gets false and the call's thread is free again).
//
// Every call is watched by one thread of the process, not a thread each.
// touch() is lock-free and may be called from any thread (the pipeline's
// threads among them); busy(), onIdle() and stop() from the handler's
// thread. stop() (or the destructor) ends the watch: once it has returned
// nothing of the call is touched again.
class IdleWatch {
public:
    // Throws std::system_error when the watcher's thread (made at the first
    // watch) cannot be made: the call is then not watched at all.
    IdleWatch(grpc::ServerContext* context, int idleMs, std::string rpc);
    ~IdleWatch();
    IdleWatch(const IdleWatch&) = delete;
    IdleWatch& operator=(const IdleWatch&) = delete;

    // Activity: the client sent a request the pipeline took, or took an
    // answer; a result reached its session.
    void touch();
    // touch() for whoever may call it after the watch is gone (a session
    // that outlives it): harmless then.
    std::function<void()> toucher();
    // While busy (the handler works on the call's request: the agent, not
    // the client, takes the time), the time does not count.
    void busy(bool on);
    // Once the call has a session: `pending` says whether images of the call
    // are still in the pipeline (then it is not idle), and `tell` asks the
    // session to tell the client why its call ends (its last response,
    // after which the session cancels the call itself; the watch cancels it
    // kTellMs later should that not have happened). `tell` gets the reason.
    void onIdle(std::function<bool()> pending, std::function<void(const std::string&)> tell);
    void stop();

    static constexpr int kTellMs = 2000;

    struct Entry;

private:
    std::shared_ptr<Entry> entry_;
};

// Every millisecond while the controller works: when the call is cancelled
// (the client cancelled, went away or its deadline passed), logs
// `cancelled`, then `stopping`, posts GRPC_CANCEL and returns true;
// otherwise posts `tick` every `tickPolls` polls. False when the session
// ended by itself.
bool pollSession(QUORInferController& controller, grpc::ServerContext* context, const SessionPoll& poll);

}  // namespace agent
}  // namespace quor
