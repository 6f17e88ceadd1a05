#include "RepeatedLog.h"

#include <glog/logging.h>

#include <memory>
#include <utility>

namespace sorv {

namespace {

// Every live RepeatedLog, for flushAll().
std::mutex& registryMutex() {
    static std::mutex m;
    return m;
}
RepeatedLog*& registryHead() {
    static RepeatedLog* head = nullptr;
    return head;
}

thread_local RepeatedLog::Source* t_source = nullptr;

const std::string& noSource() {
    static const std::string none;
    return none;
}

}  // namespace

RepeatedLog::Source::Source(std::function<std::string()> who) : who_(std::move(who)), previous_(t_source) {
    t_source = this;
}

RepeatedLog::Source::~Source() { t_source = previous_; }

std::string RepeatedLog::Source::current() { return t_source != nullptr ? t_source->name() : std::string(); }

const std::string& RepeatedLog::Source::name() {
    if (!named_) {
        name_ = who_();
        named_ = true;
    }
    return name_;
}

RepeatedLog::RepeatedLog(const char* kind, Clock::duration interval) : kind_(kind), interval_(interval) {
    std::lock_guard<std::mutex> lock(registryMutex());
    next_ = registryHead();
    if (next_ != nullptr) next_->previous_ = this;
    registryHead() = this;
}

RepeatedLog::~RepeatedLog() {
    std::lock_guard<std::mutex> lock(registryMutex());
    if (previous_ != nullptr) {
        previous_->next_ = next_;
    } else {
        registryHead() = next_;
    }
    if (next_ != nullptr) next_->previous_ = previous_;
}

void RepeatedLog::closeIntervalLocked(Clock::time_point now) {
    if (!open_ || now - start_ < interval_) return;
    if (counted_ > 0) {
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - start_).count();
        const auto every = std::chrono::duration_cast<std::chrono::seconds>(interval_).count();
        LOG(WARNING) << counted_ << " more " << kind_ << " in the last " << seconds
                     << " s were not logged (the first " << kFullLines << " of each client, " << kFullLinesAll
                     << " in all, of every " << every << " s are)";
    }
    open_ = false;
    full_ = 0;
    fullOf_.clear();
    counted_ = 0;
}

bool RepeatedLog::admit() { return admit(t_source != nullptr ? t_source->name() : noSource()); }

bool RepeatedLog::admit(const std::string& source) {
    const auto now = Clock::now();
    std::lock_guard<std::mutex> lock(mutex_);
    closeIntervalLocked(now);
    if (!open_) {
        open_ = true;
        start_ = now;
    }
    if (full_ < kFullLinesAll) {
        int& mine = fullOf_[source];
        if (mine < kFullLines) {
            ++mine;
            ++full_;
            return true;
        }
    }
    ++counted_;
    ++leftOut_;
    return false;
}

RepeatedLog& RepeatedLog::ofKind(const std::string& kind) {
    struct Kind {
        explicit Kind(std::string text) : text(std::move(text)), log(this->text.c_str()) {}
        const std::string text;
        RepeatedLog log;
    };
    static std::mutex mutex;
    // Never destroyed: gRPC threads may still log while the program exits.
    static auto* kinds = new std::map<std::string, std::unique_ptr<Kind>>();
    std::lock_guard<std::mutex> lock(mutex);
    auto& one = (*kinds)[kind];
    if (!one) one = std::make_unique<Kind>(kind);
    return one->log;
}

uint64_t RepeatedLog::leftOut() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return leftOut_;
}

void RepeatedLog::flushAll() {
    const auto now = Clock::now();
    std::lock_guard<std::mutex> registry(registryMutex());
    for (RepeatedLog* log = registryHead(); log != nullptr; log = log->next_) {
        std::lock_guard<std::mutex> lock(log->mutex_);
        log->closeIntervalLocked(now);
    }
}

}  // namespace sorv
