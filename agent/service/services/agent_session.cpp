#include "services/agent_session.h"

#include <glog/logging.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <vector>

#include "RepeatedLog.h"
#include "agent_refusal.h"

namespace quor {
namespace agent {

SessionThread::SessionThread(QUORInferController& controller)
    : controller_(controller),
      thread_([&controller, client = sorv::RepeatedLog::Source::current(), method = ServedCall::method()]() {
          // What the session logs counts against its call's client, and names its call.
          const sorv::RepeatedLog::Source source([&client]() { return client; });
          const ServedCall served(method);
          controller.run();
      }) {}

SessionThread::~SessionThread() {
    if (!thread_.joinable()) return;
    if (controller_.isWork()) controller_.sendEvent(make_unique_quor<Event>("SessionThread", GRPC_CANCEL));
    thread_.join();
}

void SessionThread::join() {
    if (thread_.joinable()) thread_.join();
}

namespace {

using Clock = std::chrono::steady_clock;

int64_t nowNs() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

}  // namespace

// One watched call. `last` and `busyFrom` move without a lock; the rest is
// the watcher's (under `mutex` where the handler's thread reads it too).
struct IdleWatch::Entry {
    grpc::ServerContext* context;
    int64_t idleNs;
    std::string rpc;
    std::atomic<int64_t> last{0};      // the last activity, or the end of the last busy time
    std::atomic<int> busy{0};
    std::atomic<int64_t> busyFrom{0};
    std::mutex mutex;                  // held while the watcher acts on the call
    bool stopped = false;              // with mutex: the handler's stop() came
    std::function<bool()> pending;     // with mutex
    std::function<void(const std::string&)> tell;  // with mutex
    // The watcher's own:
    int64_t recheck = 0;  // not before (a busy call)
    int64_t cancelAt = 0;  // told: cancelled then
    bool done = false;     // cancelled: no longer watched

    int64_t due() const { return cancelAt != 0 ? cancelAt : std::max(last.load() + idleNs, recheck); }
};

namespace {

// The thread that watches every call, made at the first.
class IdleWatcher {
public:
    static IdleWatcher& instance() {
        static IdleWatcher watcher;
        return watcher;
    }

    void add(const std::shared_ptr<IdleWatch::Entry>& entry) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // The thread first: when it cannot be made (std::system_error)
            // the call is not watched, and no entry of it stays behind for
            // a watcher made later to act on once its context is gone.
            if (!thread_.joinable()) thread_ = std::thread([this]() { watch(); });
            entries_.push_back(entry);
        }
        wake_.notify_all();
    }

    void remove(const std::shared_ptr<IdleWatch::Entry>& entry) {
        std::lock_guard<std::mutex> lock(mutex_);
        entries_.erase(std::remove(entries_.begin(), entries_.end(), entry), entries_.end());
    }

    ~IdleWatcher() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ending_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable()) thread_.join();
    }

private:
    IdleWatcher() = default;

    void watch() {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!ending_) {
            const int64_t now = nowNs();
            int64_t next = INT64_MAX;
            std::vector<std::shared_ptr<IdleWatch::Entry>> due;
            for (const auto& entry : entries_) {
                if (entry->done) continue;
                const int64_t at = entry->due();
                if (at <= now) {
                    due.push_back(entry);
                } else {
                    next = std::min(next, at);
                }
            }
            if (due.empty()) {
                // Activity only moves a call's time later: waking at the
                // earliest time seen is never too late.
                if (next == INT64_MAX) {
                    wake_.wait(lock);
                } else {
                    wake_.wait_for(lock, std::chrono::nanoseconds(next - now));
                }
                continue;
            }
            lock.unlock();
            for (const auto& entry : due) act(*entry);
            lock.lock();
        }
    }

    // On the watcher's thread, with no lock of the watcher's held.
    static void act(IdleWatch::Entry& e) {
        std::lock_guard<std::mutex> lock(e.mutex);
        if (e.stopped) {
            e.done = true;
            return;
        }
        const int64_t now = nowNs();
        if (e.cancelAt != 0) {
            // The session did not tell its client in time (it waits on a
            // client that reads nothing): the call ends all the same.
            e.context->TryCancel();
            e.done = true;
            return;
        }
        if (e.last.load() + e.idleNs > now) return;  // active meanwhile
        if (e.busy.load() > 0) {
            e.recheck = now + e.idleNs;
            return;
        }
        if (e.pending && e.pending()) {
            // Its images are in the pipeline: the client waits for the
            // agent, not the other way round.
            e.last.store(now);
            return;
        }
        const std::string reason = "The " + e.rpc + " call is ended: it sent no request the pipeline took, and " +
                                   "waited for no answer, for " + std::to_string(e.idleNs / 1000000) +
                                   " ms (-idle_ms)";
        LOG_REPEATED(WARNING, "lines of calls ended as idle") << reason;
        if (e.tell) {
            e.tell(reason);
            e.cancelAt = now + int64_t(IdleWatch::kTellMs) * 1000000;
            return;
        }
        e.context->TryCancel();
        e.done = true;
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<std::shared_ptr<IdleWatch::Entry>> entries_;
    std::thread thread_;
    bool ending_ = false;
};

}  // namespace

IdleWatch::IdleWatch(grpc::ServerContext* context, int idleMs, std::string rpc) : entry_(std::make_shared<Entry>()) {
    entry_->context = context;
    entry_->idleNs = int64_t(idleMs) * 1000000;
    entry_->rpc = std::move(rpc);
    entry_->last.store(nowNs());
    IdleWatcher::instance().add(entry_);
}

IdleWatch::~IdleWatch() { stop(); }

namespace {
void touchEntry(IdleWatch::Entry& entry) {
    const int64_t now = nowNs();
    int64_t last = entry.last.load();
    while (last < now && !entry.last.compare_exchange_weak(last, now)) {
    }
}
}  // namespace

void IdleWatch::touch() { touchEntry(*entry_); }

std::function<void()> IdleWatch::toucher() {
    std::shared_ptr<Entry> entry = entry_;
    return [entry]() { touchEntry(*entry); };
}

void IdleWatch::busy(bool on) {
    if (on) {
        if (entry_->busy.fetch_add(1) == 0) entry_->busyFrom.store(nowNs());
        return;
    }
    if (entry_->busy.fetch_sub(1) != 1) return;
    // The time the handler was at work does not count: the wait goes on
    // from where it stood, or from now after activity meanwhile.
    const int64_t now = nowNs();
    const int64_t from = entry_->busyFrom.load();
    int64_t last = entry_->last.load();
    while (!entry_->last.compare_exchange_weak(last, last >= from ? now : last + (now - from))) {
    }
}

void IdleWatch::onIdle(std::function<bool()> pending, std::function<void(const std::string&)> tell) {
    std::lock_guard<std::mutex> lock(entry_->mutex);
    entry_->pending = std::move(pending);
    entry_->tell = std::move(tell);
}

void IdleWatch::stop() {
    {
        std::lock_guard<std::mutex> lock(entry_->mutex);
        if (entry_->stopped) return;
        entry_->stopped = true;
        entry_->pending = nullptr;
        entry_->tell = nullptr;
    }
    IdleWatcher::instance().remove(entry_);
}

bool pollSession(QUORInferController& controller, grpc::ServerContext* context, const SessionPoll& poll) {
    int32_t polls = 0;
    while (controller.isWork()) {
        if (context->IsCancelled()) {
            // A client can cancel calls at will: its lines are bounded.
            LOG_REPEATED(INFO, "lines of calls their clients cancelled") << poll.cancelled;
            LOG_REPEATED(INFO, "lines of pipelines stopped for a cancelled call") << poll.stopping;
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
