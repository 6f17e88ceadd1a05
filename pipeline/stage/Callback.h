// Pre- and post-processing hooks of a pipeline stage. A stage asks
// getCallback for its hook while it is built; a null pointer means the stage
// has none and passes its buffers on unchanged.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "ExecuteBuffer.h"

namespace sorv {

// A hook kind. Keeps its own copy of the configuration it was made from.
// Stages call preProcess/postProcess from their routines' threads; each kind
// states its own thread safety.
//
// Failures: a hook that cannot do what it was configured to do (a function
// that cannot be loaded, an answer the stage cannot use) records a failure.
// The first one is logged, later ones are only counted, so a hook that fails
// on every frame logs once; where frames fail one by one (wexl.h's
// FrameFailure), each is noted as the failure of the frame being worked on
// instead, and the first of those is logged once too. The stage goes on as the step's failure rule
// says; its owner (the executor) reads the record to fail the run. The
// failure record is safe to use from any thread.
class Callback {
public:
    using Ptr = std::shared_ptr<Callback>;
    using ParamMap = std::map<std::string, std::string>;

    explicit Callback(ParamMap& params);
    virtual ~Callback();

    // Whether the hook has a pre- (post-) processing step.
    virtual bool enablePreProcess() = 0;
    virtual bool enablePostProcess() = 0;
    // Reads the buffers of `in` and puts the resulting buffers into `out`.
    // A step that fails leaves `out` as it was given.
    virtual void preProcess(BufferMap& in, BufferMap& out, int frame) = 0;
    virtual void postProcess(BufferMap& in, BufferMap& out, int frame) = 0;

    // Makes the hook that params["Type"] names ("Python" is the only kind).
    // Missing or unknown type: logs an error and returns null. Never throws
    // for a bad configuration.
    static Ptr getCallback(ParamMap& params);

    // The configuration key of the number the run gives the frame its stage
    // numbers 0 (a decimal int; 0 when absent): the stages of every pass
    // number their frames from 0, while a run fed by image inputs numbers
    // them over the whole run.
    static constexpr const char* kFirstFrameKey = "FirstFrame";

    // The stages' hook convention: the step's output when `cb` is set and
    // enables the step, else a copy of `buffers` (records shared, not copied).
    // A failed frame (frameFailure, ExecuteBuffer.h) is always copied.
    // `frame` is the stage's number; the hook is given the run's.
    static BufferMap preProcessOrCopy(const Ptr& cb, BufferMap& buffers, int frame);
    static BufferMap postProcessOrCopy(const Ptr& cb, BufferMap& buffers, int frame);

    // Whether a failure of the run was recorded, and how many: failures
    // noted as the failure of a frame that fails one by one are not counted.
    bool failed() const;
    int failureCount() const;

protected:
    // Records a failure; logs `what` at error level when it is the first
    // (and then returns true).
    bool reportFailure(const std::string& what);

    ParamMap m_mapParams;

private:
    int m_iFirstFrame = 0;  // kFirstFrameKey
    mutable std::mutex m_mtxFailure;
    int m_iFailures = 0;       // the run's
    int m_iFrameFailures = 0;  // frames' (FrameFailure)
};

}  // namespace sorv
