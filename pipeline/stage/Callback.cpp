#include "Callback.h"

#include <cstdlib>

#include "PythonCallback.h"
#include "sorv_log.h"

namespace sorv {

Callback::Callback(ParamMap& params) : m_mapParams(params) {
    auto first = params.find(kFirstFrameKey);
    if (first != params.end()) m_iFirstFrame = std::atoi(first->second.c_str());
}

Callback::~Callback() = default;

Callback::Ptr Callback::getCallback(ParamMap& params) {
    auto it = params.find("Type");
    if (it == params.end()) {
        SORV_LOG_ERROR("No key for 'Type' in the map of parameters\n");
        return nullptr;
    }
    if (it->second == "Python") return std::make_shared<PythonCallback>(params);
    SORV_LOG_ERROR("No support type %s for callback!\n", it->second.c_str());
    return nullptr;
}

bool Callback::failed() const { return failureCount() > 0; }

int Callback::failureCount() const {
    std::lock_guard<std::mutex> lock(m_mtxFailure);
    return m_iFailures;
}

bool Callback::reportFailure(const std::string& what) {
    // A failure on a frame that fails one by one is that frame's, not the
    // run's: it is counted apart, and its first is logged apart.
    FrameFailure* frame = FrameFailure::current();
    {
        std::lock_guard<std::mutex> lock(m_mtxFailure);
        if ((frame != nullptr ? m_iFrameFailures++ : m_iFailures++) > 0) {
            // Not logged again, but a frame that fails one by one still
            // learns why.
            if (frame != nullptr) frame->note(what.c_str());
            return false;
        }
    }
    SORV_LOG_ERROR("%s\n", what.c_str());
    return true;
}

namespace {
// A frame that failed in a stage before reaches no hook: it goes on as it is.
bool failedBefore(const BufferMap& buffers) {
    std::string reason;
    return frameFailure(buffers, reason);
}
}  // namespace

BufferMap Callback::preProcessOrCopy(const Ptr& cb, BufferMap& buffers, int frame) {
    if (!cb || !cb->enablePreProcess() || failedBefore(buffers)) return buffers;
    BufferMap out;
    cb->preProcess(buffers, out, frame + cb->m_iFirstFrame);
    return out;
}

BufferMap Callback::postProcessOrCopy(const Ptr& cb, BufferMap& buffers, int frame) {
    if (!cb || !cb->enablePostProcess() || failedBefore(buffers)) return buffers;
    BufferMap out;
    cb->postProcess(buffers, out, frame + cb->m_iFirstFrame);
    return out;
}

}  // namespace sorv
