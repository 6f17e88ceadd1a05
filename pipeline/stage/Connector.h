// The joint of one stage of one stream in the pipeline graph.
//
// A connector receives frame-numbered buffer maps from the connectors wired
// in front of it (push), merges the maps of one frame until every input has
// delivered it, and hands the merged map to its stage on request (pop). When
// the stage has produced a frame it calls send, which prefixes every name
// with "<tag>-" and hands the map to every output connector and then to every
// registered output callback. Buffers travel by shared pointer; only maps
// are copied.
//
// Threading: push and pop may run on different threads (m_mutex guards the
// frame cache, the arrival counts and the stopped flag); m_cbMutex guards the
// callback list and is released before callbacks run. The neighbour lists
// take no lock: they are built and changed only while no frame flows. No two
// connectors' locks are ever held together.
//
// Lifetime: the destructor stops the connector, waits until every reader
// blocked in pop has returned (shutdown), and detaches it from its neighbours in both
// directions, so neither side keeps a dangling pointer. Callers must not
// start new pops once destruction has begun.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "ExecuteBuffer.h"
#include "type.h"

namespace sorv {

class Callback;
class ExecuteParam;

class Connector {
public:
    // Both lists empty, no callbacks, connected, not stopped.
    Connector(int tag, EPType type);
    Connector(const Connector&) = delete;
    Connector& operator=(const Connector&) = delete;
    virtual ~Connector();

    // Prefixes every name of `map` with "<tag>-", pushes the result to every
    // output in list order (logging "[CON] FN: ..." per output at info
    // level), then calls notifyOutputs. `map` is left unchanged. A map
    // without an end-of-stream name counts as one frame sent.
    virtual void send(int frame, BufferMap& map);
    // Sets the stopped flag (never cleared) and wakes every waiting pop.
    virtual void stop();
    // Appends (duplicates allowed). Null: error logged, nothing changes.
    virtual void addOutput(Connector* output);
    // Removes the first entry equal to `output`, if any. Null: error logged.
    virtual void removeOutput(Connector* output);
    // Calls removeOutput(this) on every input; m_vInputs stays as it is.
    virtual void removeSelfFromInput();
    virtual bool hasOutput();
    // Appends; the number of inputs is the number of arrivals that complete
    // a frame. Null: error logged, nothing changes.
    virtual void addInput(Connector* input);
    // Removes the first entry equal to `input`, if any. Null: error logged.
    virtual void removeInput(Connector* input);
    // Graph-mode switch read by the stages; the connector itself ignores it.
    virtual void setConnected(bool connected);
    virtual int getTag();
    // The stage's execute-parameter part; null for a plain connector.
    virtual ExecuteParam* getExecuteParam();
    // The stage's processing hook (owned by the stage); null for a plain
    // connector and for a stage without hook.
    virtual Callback* hook();
    // Appends a copy of `cb`; called as cb(tag, frame, map) by every send.
    virtual void registerOutputCB(OutputCallback cb);
    // Destroys every registered callback.
    virtual void removeOutputCB();
    // Calls a snapshot of the callbacks, in order, with (tag, frame, copy of
    // map), holding no lock.
    virtual void notifyOutputs(int frame, BufferMap& map);
    // Merges `map` into the frame's cache entry (names already there keep
    // their first buffer) and counts one arrival; wakes waiters when the
    // frame is complete. Stored also after stop.
    // A frame that would open a new cache entry while kMaxWaitingFrames
    // entries wait first waits until a pop takes one, unless the connector
    // is stopped, the map is an end of stream, or a pop has waited for this
    // frame or a later one. Should no pop take a frame for kMaxPushWait, the
    // frame is stored anyway (a warning is logged) and so are all frames until
    // the next pop: the bound slows a sender down to its reader's pace and
    // never hangs it.
    virtual void push(int frame, BufferMap& map);
    // Waits until the frame is complete or the connector is stopped. True:
    // the frame's buffers were added to `out` (names `out` already holds keep
    // their value) and the frame was dropped from the cache. False: the
    // connector was stopped before the frame completed (its entries stay), or
    // the frame is an end-of-stream frame (a name that is "eos" once its tag
    // prefixes are removed; the frame is dropped). A complete frame is still
    // handed out after stop.
    virtual bool pop(int frame, BufferMap& out);
    // What popNow found.
    enum class Taken { FRAME, NOT_YET, ENDED };
    // pop without waiting: FRAME when the frame was complete (its buffers
    // added to `out` as pop does), ENDED when it was an end-of-stream frame
    // (dropped) or the connector is stopped, NOT_YET when it has not arrived
    // whole yet (nothing changes).
    Taken popNow(int frame, BufferMap& out);

    // Frames of a stage fed by image inputs only fail one by one: a stage
    // that fails on such a frame passes it on as failed (isFailedKey,
    // ExecuteBuffer.h) instead of failing its run, and every stage behind
    // passes the failed frame on without working on it.
    //
    // Whether every input reaches back only to image inputs (and there is
    // at least one). Call while the graph does not change.
    bool fedByImagesOnly();
    // Called on the stage's task thread before it works on `frame`, without
    // waiting: when the frame is complete and has failed in a stage before,
    // takes it and sends it on as failed, and returns true (the stage then
    // does not work on it). False leaves the frame where it is; a failed
    // frame that completes later reaches the stage, which passes it on
    // (isFailedKey) the same way.
    virtual bool passOnFailedFrame(int frame);
    // The stage failed on `frame` (which it has not sent) for `reason`:
    // forgets what it holds of it and sends it on as failed. A stage that
    // works on groups of frames fails every frame of the group it holds.
    virtual void failFrames(int frame, const std::string& reason);
    // The frames the stage's last execution handled, for the task's
    // execution records (called on the stage's task thread after it): one
    // here; a stage that works on batches says how many frames its batch
    // finished.
    virtual int framesOfLastExecution() { return 1; }

    // The stage's run is over although its stream has not ended (its task
    // stopped at its repeat count): when the connector has sent frames and
    // no end of stream yet, sends {"eos": null} under the frame after the
    // highest one sent, so the stages behind end instead of waiting for
    // frames no run will send (a decoder drains what it holds, an inference
    // stage takes a short last group). Called on the stage's task thread once
    // its frames are finished; does nothing for a connector that has sent
    // nothing (a stage outside graph mode).
    void endStream();

    // A branch end's notice (BranchJoin): called on the stage's thread with
    // every frame the stage has taken (sent, or for a stage that numbers
    // what it sends on its own, read) and, when the frame came failed, its
    // reason (else empty). Set while the graph is built, before frames flow.
    using TakenNotice = std::function<void(int frame, const std::string& failure)>;
    void setTakenNotice(TakenNotice notice) { m_fnTaken = std::move(notice); }

    // Stops the connector and returns once every pop in progress and every
    // push waiting for room has returned. The destructor calls it; a stage
    // whose readers go on using the stage after pop returns calls it first
    // in its own destructor.
    void shutdown();
    // Number of pops currently waiting for a frame.
    int waitingReaders();
    // Number of pushes currently waiting for room (see push).
    int waitingSenders();
    // Whether an end of stream has been sent. Any thread.
    bool streamEnded() { return m_bEosSent.load(); }
    // Number of frames sent so far (maps without an end-of-stream name):
    // the frames the stage has finished. Any thread.
    int sentFrames();

    // Frames received but not yet popped beyond which a sender waits.
    static constexpr size_t kMaxWaitingFrames = 32;
    static constexpr std::chrono::milliseconds kMaxPushWait{2000};

    std::vector<Connector*> m_vOutputs;  // not owned
    std::vector<Connector*> m_vInputs;   // not owned
    std::atomic<bool> m_bConnected{true};
    std::map<int, BufferMap> m_mapFrameBuffers;
    std::map<int, int> m_mapArrivals;
    std::mutex m_mutex;
    std::condition_variable m_cond;
    bool m_bStopped = false;
    int m_iTag;
    EPType m_eType;
    std::mutex m_cbMutex;
    std::vector<OutputCallback> m_vOutputCBs;

protected:
    // Tells the branch-end notice, if one is set, that the stage took `frame`.
    void noticeTaken(int frame, const BufferMap& map);
    // Whether what the stage sends is numbered on its own (an encoder's
    // packets), not by the frames it takes.
    virtual bool numbersOnItsOwn() const { return false; }

private:
    TakenNotice m_fnTaken;
    // With `lock` held on m_mutex: waits (as a reader) until `frame` is
    // complete or the connector is stopped; true when it is complete.
    bool awaitFrame(std::unique_lock<std::mutex>& lock, int frame);
    // With `lock` held on m_mutex and `frame` complete: takes it out of the
    // cache (releasing the lock) into `out`; false for an end of stream.
    bool takeFrame(std::unique_lock<std::mutex>& lock, int frame, BufferMap& out);

    int m_iReaders = 0;  // pops in progress (guarded by m_mutex)
    int m_iSenders = 0;  // pushes waiting for room (guarded by m_mutex)
    // Guarded by m_mutex: the highest frame a pop has waited for, the frames
    // popped so far, and the count at which a sender last gave up waiting
    // (the bound is off while the count stays there).
    int m_iAwaitedFrame = -1;
    size_t m_iPoppedFrames = 0;
    size_t m_iBoundOffAt = SIZE_MAX;
    std::atomic<int> m_iSentFrames{0};
    // What send has passed on: the frame after the highest one (-1: none
    // yet) and whether an end of stream was among them.
    std::atomic<int> m_iNextSent{-1};
    std::atomic<bool> m_bEosSent{false};
};

}  // namespace sorv
