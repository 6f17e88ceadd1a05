/*
 * Bounds log lines that outside input can repeat. Each RepeatedLog counts occurrences per
 * interval, lets a per-source share and a total share through in full, and counts the rest,
 * logging that count when the interval is closed by a later occurrence or by flushAll(). A Line
 * made by the macros is admitted when it is built, then escaped and cut by oneLine(), then charged
 * to its source's bytes in SourceBytes, and only then written to glog. A thread-local chain of
 * Source objects supplies the source name. Live objects sit in a registry list under its own
 * mutex, which is always taken before any object's mutex.
 */
#include "RepeatedLog.h"

#include <glog/logging.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <memory>
#include <utility>

namespace sorv {

namespace {

const char kHex[] = "0123456789abcdef";

// `c` as quoted() writes it.
void appendEscaped(std::string& out, unsigned char c) {
    switch (c) {
        case '\r':
            out += "\\r";
            return;
        case '\n':
            out += "\\n";
            return;
        case '\t':
            out += "\\t";
            return;
        case '"':
            out += "\\\"";
            return;
        case '\\':
            out += "\\\\";
            return;
        default:
            break;
    }
    // Bytes below 0x20 that the switch does not handle, and bytes 0x7f and up, become \xHH; for
    // example 0x1b gives kHex[1] and kHex[11], which is "\x1b".
    if (c < 0x20 || c >= 0x7f) {
        out += "\\x";
        out += kHex[c >> 4];
        out += kHex[c & 15];
    } else {
        out += static_cast<char>(c);
    }
}

// A line's text as one line of the log: control characters escaped as
// quoted() does (what quoted() wrote has none), cut at `most` bytes.
std::string oneLine(const std::string& text, size_t most) {
    std::string out;
    out.reserve(std::min(text.size(), most));
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        // Only control bytes are escaped here; bytes 0x80 and up pass through unchanged.
        if (c < 0x20 || c == 0x7f) {
            appendEscaped(out, c);
        } else {
            out += static_cast<char>(c);
        }
        // The tail replaces the end, so the result stays at `most` bytes. With most 4096 and a
        // text of 10000 bytes, the tail "... (10000 bytes)" is 17 bytes, so out is cut to 4079 and
        // then grows back to 4096.
        if (out.size() >= most) {
            const std::string tail = "... (" + std::to_string(text.size()) + " bytes)";
            out.resize(most > tail.size() ? most - tail.size() : 0);
            out += tail;
            break;
        }
    }
    return out;
}

// What glog writes before a line's text ("E20241216 00:00:00.000000
// 1234567 file.cpp:12345] ", a thread id and a line number at their
// longest) and after it: counted with the line.
size_t framingBytes(const char* file) {
    const char* base = std::strrchr(file, '/');
    // Adds 48 fixed bytes to the length of the name after the last '/'.
    return 48 + std::strlen(base ? base + 1 : file);
}

// Every live RepeatedLog, for flushAll().
std::mutex& registryMutex() {
    static std::mutex m;
    return m;
}
RepeatedLog*& registryHead() {
    static RepeatedLog* head = nullptr;
    return head;
}

// This is the innermost live Source on this thread; each Source keeps the one it hid, so nested
// Sources form a stack.
thread_local RepeatedLog::Source* t_source = nullptr;

const std::string& noSource() {
    static const std::string none;
    return none;
}

}  // namespace

// Sources are pushed here and popped by the destructor, so they must end in reverse order on the
// thread that made them.
RepeatedLog::Source::Source(std::function<std::string()> who) : who_(std::move(who)), previous_(t_source) {
    t_source = this;
}

RepeatedLog::Source::~Source() { t_source = previous_; }

std::string RepeatedLog::Source::current() { return t_source != nullptr ? t_source->name() : std::string(); }

const std::string& RepeatedLog::Source::name() {
    // `who_` runs at most once, on the first name() call, and its result is cached even if it is
    // empty.
    if (!named_) {
        name_ = who_();
        named_ = true;
    }
    return name_;
}

std::string quoted(const std::string& text, size_t maxBytes) {
    std::string out = "\"";
    size_t i = 0;
    std::string one;
    for (; i < text.size(); ++i) {
        one.clear();
        appendEscaped(one, static_cast<unsigned char>(text[i]));
        // The size minus 1 leaves out the opening quote. An escape is never split: with maxBytes
        // 3, "ab\n" keeps "ab", because adding \n would make 4.
        if (out.size() - 1 + one.size() > maxBytes) break;
        out += one;
    }
    out += "\"";
    // The tail appears only when the loop stopped before the end of the text.
    if (i < text.size()) out += "... (" + std::to_string(text.size()) + " bytes)";
    return out;
}

SourceBytes::SourceBytes(size_t limit, Clock::duration interval)
    : limit_(limit), interval_(interval), swept_(Clock::now()) {}

SourceBytes& SourceBytes::process() {
    // Never destroyed: threads may still log while the program exits.
    static auto* bytes =
        new SourceBytes(RepeatedLog::kSourceBytes, std::chrono::seconds(RepeatedLog::kIntervalSeconds));
    return *bytes;
}

SourceBytes::Use& SourceBytes::useLocked(const std::string& source, Clock::time_point now) {
    // The sources whose interval has ended are forgotten now and then, so
    // that the table holds the clients of about one interval.
    if (now - swept_ >= interval_) {
        // Entries whose interval has ended are erased, at most once per interval, so the table
        // holds only recent sources.
        for (auto it = uses_.begin(); it != uses_.end();) {
            it = now - it->second.start >= interval_ ? uses_.erase(it) : std::next(it);
        }
        swept_ = now;
    }
    Use& use = uses_[source];
    // A new entry, or one whose interval has ended, starts its interval now.
    if (use.bytes == 0 || now - use.start >= interval_) {
        use.start = now;
        use.bytes = 0;
    }
    return use;
}

bool SourceBytes::room(const std::string& source) {
    std::lock_guard<std::mutex> lock(mutex_);
    // This only checks that some bytes are left; a long line can still fail take().
    return useLocked(source, Clock::now()).bytes < limit_;
}

bool SourceBytes::take(const std::string& source, size_t bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    Use& use = useLocked(source, Clock::now());
    // The charge is all or nothing: a line that would pass the limit takes no bytes.
    if (use.bytes + bytes > limit_) return false;
    use.bytes += bytes;
    return true;
}

RepeatedLog::Line::Line(RepeatedLog& log, const char* file, int line, int severity)
    : Line(log, file, line, severity, Source::current()) {}

RepeatedLog::Line::Line(RepeatedLog& log, const char* file, int line, int severity, std::string source)
    : log_(log),
      file_(file),
      line_(line),
      severity_(severity),
      source_(std::move(source)),
      // A line the log would not write (-minloglevel) costs nothing.
      open_(severity >= FLAGS_minloglevel && log.admitLine(source_)) {}

RepeatedLog::Line::~Line() = default;

std::ostream& RepeatedLog::Line::stream() {
    if (!text_) text_ = std::make_unique<std::ostringstream>();
    return *text_;
}

void RepeatedLog::Line::close() {
    // Clearing open_ ends the macro's for loop after one pass.
    open_ = false;
    const std::string text = oneLine(text_ ? text_->str() : std::string(), kLineBytes);
    // Lines with no source skip the byte charge. A refused charge is counted as left out, so it
    // shows in the interval's count.
    if (!source_.empty() && !log_.bytes_.take(source_, text.size() + framingBytes(file_))) {
        log_.countLeftOut();
        return;
    }
    google::LogMessage(file_, line_, static_cast<google::LogSeverity>(severity_)).stream() << text;
}

RepeatedLog::RepeatedLog(const char* kind, Clock::duration interval, SourceBytes* bytes)
    : kind_(kind), interval_(interval), bytes_(bytes ? *bytes : SourceBytes::process()) {
    // The new object is pushed at the head of the doubly linked registry; the destructor unlinks
    // it under the same mutex.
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
    // An interval is closed only by a later occurrence or by flushAll(), so it can run longer than
    // interval_.
    if (!open_ || now - start_ < interval_) return;
    if (counted_ > 0) {
        // The elapsed time is measured, not assumed: with a 10 s interval and the next occurrence
        // at 37 s, the line says "in the last 37 s".
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - start_).count();
        const auto every = std::chrono::duration_cast<std::chrono::seconds>(interval_).count();
        LOG(WARNING) << counted_ << " more " << kind_ << " in the last " << seconds << " s were not logged (the first "
                     << kFullLines << " of each client, " << kFullLinesAll << " in all, of every " << every
                     << " s are, within " << bytes_.limit() << " bytes of each client's lines)";
    }
    open_ = false;
    full_ = 0;
    fullOf_.clear();
    counted_ = 0;
}

bool RepeatedLog::admit() { return admit(t_source != nullptr ? t_source->name() : noSource()); }

bool RepeatedLog::admitLine(const std::string& source) {
    // A source whose bytes are spent has its lines counted, whatever its
    // share of this kind.
    return occur(source, source.empty() || bytes_.room(source));
}

void RepeatedLog::countLeftOut() { occur(std::string(), false); }

bool RepeatedLog::admit(const std::string& source) { return occur(source, true); }

bool RepeatedLog::occur(const std::string& source, bool inFull) {
    const auto now = Clock::now();
    std::lock_guard<std::mutex> lock(mutex_);
    closeIntervalLocked(now);
    // A new interval starts at the first occurrence after a close, not on fixed ticks.
    if (!open_) {
        open_ = true;
        start_ = now;
    }
    // After four sources have used five lines each, full_ is 20, so any other source is counted.
    // All sources with an empty name share one fullOf_ entry.
    if (inFull && full_ < kFullLinesAll) {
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
        // `text` is declared before `log`, so `kind_` points into a string that is already built
        // and lives as long as the log.
        explicit Kind(std::string text) : text(std::move(text)), log(this->text.c_str()) {}
        const std::string text;
        RepeatedLog log;
    };
    static std::mutex mutex;
    // Never destroyed: gRPC threads may still log while the program exits.
    static auto* kinds = new std::map<std::string, std::unique_ptr<Kind>>();
    std::lock_guard<std::mutex> lock(mutex);
    // Entries are heap-held, so a returned reference stays valid as the map grows.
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
        // Lock order is registry, then object; occur() takes only the object's mutex.
        std::lock_guard<std::mutex> lock(log->mutex_);
        log->closeIntervalLocked(now);
    }
}

}  // namespace sorv
