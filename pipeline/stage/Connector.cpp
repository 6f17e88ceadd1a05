/*
 * Links pipeline stages by tag. A connector caches the buffers its inputs push, per frame number,
 * until every input has delivered that frame, and hands them to its stage through pop or popNow.
 * send prefixes each key with the tag, pushes the result to every output and then calls the
 * registered output callbacks. push bounds how many frames wait, lifting the bound while the
 * reader reads nothing for kMaxPushWait. Counts of waiting readers and senders let shutdown, and
 * so the destructor, return only once no thread is inside a wait.
 */
#include "Connector.h"

#include <algorithm>
#include <cstdio>

#include "sorv_log.h"

namespace sorv {

namespace {

bool hasEosKey(const BufferMap& map) {
    for (const auto& entry : map)
        if (isEosKey(entry.first)) return true;
    return false;
}

}  // namespace

Connector::Connector(int tag, EPType type) : m_iTag(tag), m_eType(type) {}

// Shutdown comes first so no thread still waits on this connector. Unlinking from both sides then
// leaves the neighbours no pointer to it.
Connector::~Connector() {
    shutdown();
    for (Connector* in : m_vInputs) in->removeOutput(this);
    for (Connector* out : m_vOutputs) out->removeInput(this);
}

// A frame the current FrameFailure marks failed is replaced by a failed-frame map, which goes
// through send again. An EOS map or a map already carrying a failure is sent as it is.
void Connector::send(int frame, BufferMap& map) {
    // A frame the stage failed on (its errors went to the frame's failure)
    // goes on as failed, whatever the stage made of it.
    FrameFailure* failure = FrameFailure::current();
    if (failure != nullptr && failure->failed() && !hasEosKey(map)) {
        std::string ignored;
        if (!frameFailure(map, ignored)) {
            BufferMap failed = failedFrame(failure->reason());
            send(frame, failed);
            return;
        }
    }
    // EOS maps are neither counted nor reported as taken; every other frame is.
    if (hasEosKey(map)) {
        m_bEosSent = true;
    } else {
        m_iSentFrames.fetch_add(1);
        if (!numbersOnItsOwn()) noticeTaken(frame, map);
    }
    // Raises the next-frame number to frame + 1, never lowers it. For example, next 5 with frame 3
    // leaves 5, and frame 7 makes 8. endStream numbers its EOS with this value.
    int next = m_iNextSent.load();
    while (frame >= next && !m_iNextSent.compare_exchange_weak(next, frame + 1)) {
    }
    // Keys become "<tag>-<name>"; for example, tag 12 and "img" give "12-img". The common prefix
    // keeps the map's key order, so each key is placed at the end.
    char prefix[16];
    int n = snprintf(prefix, sizeof(prefix), "%d-", m_iTag);
    BufferMap prefixed;
    for (const auto& entry : map) {
        std::string key;
        key.reserve(static_cast<size_t>(n) + entry.first.size());
        key.append(prefix, static_cast<size_t>(n)).append(entry.first);
        prefixed.emplace_hint(prefixed.end(), std::move(key), entry.second);
    }
    for (Connector* out : m_vOutputs) {
        out->push(frame, prefixed);
        SORV_LOG_INFO("[CON] FN: %d (%d -> %d)\n", frame, m_iTag, out->getTag());
    }
    // The output callbacks run after every output has been pushed.
    notifyOutputs(frame, prefixed);
}

void Connector::noticeTaken(int frame, const BufferMap& map) {
    if (!m_fnTaken) return;
    std::string reason;
    // The reason stays empty for a frame that did not fail.
    if (!frameFailure(map, reason)) reason.clear();
    m_fnTaken(frame, reason);
}

void Connector::endStream() {
    const int next = m_iNextSent.load();
    // At most one EOS: a negative next number, or an EOS already marked sent, ends here.
    if (next < 0 || m_bEosSent.exchange(true)) return;
    BufferMap eos{{"eos", nullptr}};
    send(next, eos);
}

// Wakes every waiter without waiting for it to leave; shutdown also waits until no reader or
// sender remains.
void Connector::stop() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bStopped = true;
    m_cond.notify_all();
}

void Connector::shutdown() {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_bStopped = true;
    m_cond.notify_all();
    m_cond.wait(lock, [this] { return m_iReaders == 0 && m_iSenders == 0; });
}

int Connector::waitingReaders() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_iReaders;
}

int Connector::waitingSenders() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_iSenders;
}

void Connector::addOutput(Connector* output) {
    if (output == nullptr) {
        SORV_LOG_ERROR("output is nullptr\n");
        return;
    }
    m_vOutputs.push_back(output);
}

// Removes the first match only, so a connector added twice needs two removals.
void Connector::removeOutput(Connector* output) {
    if (output == nullptr) {
        SORV_LOG_ERROR("output is nullptr\n");
        return;
    }
    for (auto it = m_vOutputs.begin(); it != m_vOutputs.end(); ++it) {
        if (*it == output) {
            m_vOutputs.erase(it);
            return;
        }
    }
}

// Only the inputs' output lists change; this connector's input list stays as it is.
void Connector::removeSelfFromInput() {
    for (Connector* in : m_vInputs) in->removeOutput(this);
}

bool Connector::hasOutput() { return !m_vOutputs.empty(); }

void Connector::addInput(Connector* input) {
    if (input == nullptr) {
        SORV_LOG_ERROR("Input is nullptr\n");
        return;
    }
    m_vInputs.push_back(input);
}

void Connector::removeInput(Connector* input) {
    if (input == nullptr) {
        SORV_LOG_ERROR("Input is nullptr\n");
        return;
    }
    for (auto it = m_vInputs.begin(); it != m_vInputs.end(); ++it) {
        if (*it == input) {
            m_vInputs.erase(it);
            return;
        }
    }
}

void Connector::setConnected(bool connected) { m_bConnected = connected; }

int Connector::getTag() { return m_iTag; }

ExecuteParam* Connector::getExecuteParam() { return nullptr; }

Callback* Connector::hook() { return nullptr; }

int Connector::sentFrames() { return m_iSentFrames.load(); }

void Connector::registerOutputCB(OutputCallback cb) {
    std::lock_guard<std::mutex> lock(m_cbMutex);
    m_vOutputCBs.push_back(std::move(cb));
}

void Connector::removeOutputCB() {
    std::vector<OutputCallback> dropped;
    {
        std::lock_guard<std::mutex> lock(m_cbMutex);
        dropped.swap(m_vOutputCBs);
    }
    // The callbacks die here, outside the lock: their captures may hold
    // buffers whose deleters call back into the pipeline.
}

// The callbacks are called on a copy, outside the lock, so a callback can register or remove
// callbacks without a deadlock.
void Connector::notifyOutputs(int frame, BufferMap& map) {
    std::vector<OutputCallback> cbs;
    {
        std::lock_guard<std::mutex> lock(m_cbMutex);
        if (m_vOutputCBs.empty()) return;
        cbs = m_vOutputCBs;
    }
    for (auto& cb : cbs) cb(m_iTag, frame, map);
}

// The bound holds back only a new frame that is not EOS. A frame already cached, an EOS, the
// awaited frame or an earlier one, and any frame after stop go in at once.
void Connector::push(int frame, BufferMap& map) {
    std::unique_lock<std::mutex> lock(m_mutex);
    auto it = m_mapFrameBuffers.find(frame);
    if (it == m_mapFrameBuffers.end() && !hasEosKey(map)) {
        // A stage that sends faster than this one reads waits here, so frames
        // in memory stay bounded however long the stream runs. The frame a
        // reader waits for (or an earlier one) always goes in. A wait that
        // sees no frame read for kMaxPushWait ends and the frame goes in; until
        // a frame is read again no sender waits, so no graph hangs on the bound.
        auto roomy = [&] {
            return m_bStopped || m_mapFrameBuffers.size() < kMaxWaitingFrames || frame <= m_iAwaitedFrame ||
                   m_iPoppedFrames == m_iBoundOffAt;
        };
        while (!roomy()) {
            const size_t before = m_iPoppedFrames;
            ++m_iSenders;
            // A timed-out wait in which frames were read simply waits again.
            const bool room = m_cond.wait_for(lock, kMaxPushWait, roomy);
            if (--m_iSenders == 0 && m_iReaders == 0) m_cond.notify_all();  // shutdown may wait for us
            if (room) break;
            if (m_iPoppedFrames == before) {
                // No frame was read during the whole wait, so the bound is off for every sender
                // until the popped count moves again.
                m_iBoundOffAt = before;
                SORV_LOG_WARNING("Connector %d: %zu frames wait for its stage, which has read none for %lld ms; "
                                 "frames are taken beyond the bound of %zu until it reads again\n",
                                 m_iTag, m_mapFrameBuffers.size(), static_cast<long long>(kMaxPushWait.count()),
                                 kMaxWaitingFrames);
                break;
            }
        }
        // Searched again because another input may have added this frame during the wait.
        it = m_mapFrameBuffers.find(frame);
    }
    if (it == m_mapFrameBuffers.end()) {
        m_mapFrameBuffers.emplace(frame, map);
    } else {
        // insert keeps the value of a name already present.
        it->second.insert(map.begin(), map.end());
    }
    // The frame is complete once its arrival count reaches the number of inputs, which wakes the
    // readers.
    int& count = m_mapArrivals[frame];
    ++count;
    if (count >= static_cast<int>(m_vInputs.size())) m_cond.notify_all();
}

// Waits until every input has delivered the frame, or until a stop. A frame that is complete when
// the stop comes is still returned as complete.
bool Connector::awaitFrame(std::unique_lock<std::mutex>& lock, int frame) {
    const int needed = static_cast<int>(m_vInputs.size());
    auto complete = [&] {
        auto a = m_mapArrivals.find(frame);
        return a != m_mapArrivals.end() && a->second >= needed;
    };
    if (!m_bStopped && !complete()) {
        ++m_iReaders;
        // Senders held back by the bound on waiting frames let this frame in.
        if (frame > m_iAwaitedFrame) {
            m_iAwaitedFrame = frame;
            m_cond.notify_all();
        }
        while (!complete() && !m_bStopped) m_cond.wait(lock);
        if (--m_iReaders == 0) m_cond.notify_all();  // a destructor may wait for us
    }
    return complete();
}

bool Connector::fedByImagesOnly() {
    if (m_vInputs.empty()) return false;
    // Walks upstream, and the seen list keeps each connector from being visited twice. Only when
    // every source (a connector without inputs) is an image input is the result true; a connector
    // without inputs of its own gives false.
    std::vector<Connector*> todo(m_vInputs.begin(), m_vInputs.end());
    std::vector<Connector*> seen;
    while (!todo.empty()) {
        Connector* c = todo.back();
        todo.pop_back();
        if (std::find(seen.begin(), seen.end(), c) != seen.end()) continue;
        seen.push_back(c);
        if (c->m_vInputs.empty()) {
            if (c->m_eType != EP_TYPE_IMAGE_INPUT) return false;
            continue;
        }
        todo.insert(todo.end(), c->m_vInputs.begin(), c->m_vInputs.end());
    }
    return true;
}

// Forwards a complete frame that is already marked failed, without handing it to the stage. An
// incomplete frame, or one not marked failed, gives false and stays cached.
bool Connector::passOnFailedFrame(int frame) {
    std::string reason;
    BufferMap taken;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto arrived = m_mapArrivals.find(frame);
        if (arrived == m_mapArrivals.end() || arrived->second < static_cast<int>(m_vInputs.size())) return false;
        auto entry = m_mapFrameBuffers.find(frame);
        if (entry == m_mapFrameBuffers.end() || !frameFailure(entry->second, reason)) return false;
        taken.swap(entry->second);
        m_mapFrameBuffers.erase(entry);
        m_mapArrivals.erase(frame);
        ++m_iPoppedFrames;
        m_cond.notify_all();  // a sender may wait for room
    }
    BufferMap failed = failedFrame(reason);
    send(frame, failed);
    return true;
}

void Connector::failFrames(int frame, const std::string& reason) {
    BufferMap failed = failedFrame(reason);
    send(frame, failed);
}

// Blocks until the frame is complete; false on stop, or for EOS.
bool Connector::pop(int frame, BufferMap& out) {
    SORV_LOG_INFO("[CON] FN: %d (%d <- ?)\n", frame, m_iTag);
    std::unique_lock<std::mutex> lock(m_mutex);
    if (!awaitFrame(lock, frame)) return false;
    return takeFrame(lock, frame, out);
}

// Non-blocking: NOT_YET while inputs are missing (ENDED once stopped), ENDED for a complete EOS
// frame.
Connector::Taken Connector::popNow(int frame, BufferMap& out) {
    std::unique_lock<std::mutex> lock(m_mutex);
    auto arrived = m_mapArrivals.find(frame);
    if (arrived == m_mapArrivals.end() || arrived->second < static_cast<int>(m_vInputs.size()))
        return m_bStopped ? Taken::ENDED : Taken::NOT_YET;
    return takeFrame(lock, frame, out) ? Taken::FRAME : Taken::ENDED;
}

bool Connector::takeFrame(std::unique_lock<std::mutex>& lock, int frame, BufferMap& out) {
    auto entry = m_mapFrameBuffers.find(frame);
    bool eos = false;
    if (entry != m_mapFrameBuffers.end()) {
        for (const auto& kv : entry->second) {
            if (isEosKey(kv.first)) {
                eos = true;
                break;
            }
        }
    }
    // Buffers leave the cache after the lock is released: their deleters may
    // call back into the routine.
    BufferMap taken;
    // The frame leaves the cache and its arrival count even when it is EOS, and counts as popped
    // so that senders waiting for room proceed.
    if (entry != m_mapFrameBuffers.end()) {
        taken.swap(entry->second);
        m_mapFrameBuffers.erase(entry);
    }
    m_mapArrivals.erase(frame);
    ++m_iPoppedFrames;
    m_cond.notify_all();  // a sender may wait for room
    lock.unlock();
    if (eos) return false;
    if (out.empty()) {
        out.swap(taken);
    } else {
        // Merging into a non-empty `out` keeps the value of a key already there.
        out.insert(taken.begin(), taken.end());
    }
    return true;
}

}  // namespace sorv
