// A bound on the log lines of one kind that outside input can repeat at
// will (refused calls, failed images, floods): within each interval each
// source (a client) has kFullLines lines of a kind logged in full, and all
// sources together kFullLinesAll; the rest are only counted, and the count
// is logged once the interval is over ("... 1234 more ... in the last 10 s
// were not logged"). So a kind writes at most kFullLinesAll + 1 lines an
// interval, however often it happens; one client repeating a line at will
// takes its own share of them, not another client's; and no occurrence goes
// untold.
//
// The lines of one client also have a bound in bytes, over all kinds
// together: kSourceBytes every interval (SourceBytes), a line counted by
// what it writes. A line written through LOG_REPEATED or LOG_BOUNDED is one
// line of the log whatever its text holds (control characters escaped) and
// at most kLineBytes long. Text a client chose goes into a line through
// quoted(), so that it shows as data, never as a line of its own.
//
// Thread-safe. Objects register themselves for flushAll() while they live:
// make them static (a function-local static at the call site is usual).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>

namespace sorv {

// How long a client's text may be in a log line or a refusal: the
// characters between its quotes (see quoted()).
constexpr size_t kQuotedBytes = 200;

// `text` that a client chose, as a log line or a refusal shows it: in double
// quotes, with every byte that is not printable ASCII escaped (CR, LF and
// tab as \r, \n and \t, others as \xHH) and '"' and '\\' escaped by a
// backslash, so that it cannot end its quotes, start a line or move a
// terminal; cut after `maxBytes` characters between the quotes, and then
// followed by "... (N bytes)", its whole length. The one escaping of what
// clients send: a pipeline id, a URL, a name, a path.
std::string quoted(const std::string& text, size_t maxBytes = kQuotedBytes);

// The bytes each client's lines may write in one interval, over all kinds
// of lines together; a line that would pass them is counted as its kind's
// lines past their bound are. Thread-safe.
class SourceBytes {
public:
    using Clock = std::chrono::steady_clock;
    SourceBytes(size_t limit, Clock::duration interval);
    // The one of the process: kSourceBytes every kIntervalSeconds.
    static SourceBytes& process();
    // Whether `source` has bytes left in its interval.
    bool room(const std::string& source);
    // Charges a line of `bytes` to `source`: true when it fits what is
    // left of its interval (it is then taken), false when not (nothing taken).
    bool take(const std::string& source, size_t bytes);
    size_t limit() const { return limit_; }

private:
    struct Use {
        Clock::time_point start;
        size_t bytes = 0;
    };
    Use& useLocked(const std::string& source, Clock::time_point now);

    const size_t limit_;
    const Clock::duration interval_;
    std::mutex mutex_;
    std::map<std::string, Use> uses_;
    Clock::time_point swept_;
};

class RepeatedLog {
public:
    static constexpr int kFullLines = 5;
    static constexpr int kFullLinesAll = 4 * kFullLines;
    static constexpr int kIntervalSeconds = 10;
    // Bytes of one client's lines, of all kinds, in one interval: about
    // 68 MiB a day in each file of the log.
    static constexpr size_t kSourceBytes = 8192;
    // Bytes of one line (its text past them is cut): any line fits a
    // client's interval.
    static constexpr size_t kLineBytes = 4096;
    using Clock = std::chrono::steady_clock;

    // `kind` says what the lines tell, in the plural ("refused request
    // messages"); it must outlive the object (a literal). `interval` is
    // kIntervalSeconds, and `bytes` the process's, but in tests.
    explicit RepeatedLog(const char* kind, Clock::duration interval = std::chrono::seconds(kIntervalSeconds),
                         SourceBytes* bytes = nullptr);
    ~RepeatedLog();
    RepeatedLog(const RepeatedLog&) = delete;
    RepeatedLog& operator=(const RepeatedLog&) = delete;

    // One occurrence from `source`: true when the caller is to log it in
    // full, false when it has been counted instead. Logs the count of an
    // interval that has ended first. The line is not charged to the
    // source's bytes: a line of a client's is written with LOG_BOUNDED or
    // LOG_REPEATED, which charge it.
    bool admit(const std::string& source);
    // The same from the source this thread works for (see Source), or from
    // none in particular.
    bool admit();

    // One line of a kind as LOG_BOUNDED writes it: admitted when it is
    // made (open() true) and then, once its text is written to stream(),
    // logged by close() when its source's bytes allow (else counted). A
    // line of no source (outside any Source, or an empty one) is bounded by
    // its lines only.
    class Line {
    public:
        // The source is the thread's (Source::current()).
        Line(RepeatedLog& log, const char* file, int line, int severity);
        Line(RepeatedLog& log, const char* file, int line, int severity, std::string source);
        ~Line();
        Line(const Line&) = delete;
        Line& operator=(const Line&) = delete;
        bool open() const { return open_; }
        std::ostream& stream();
        void close();

    private:
        RepeatedLog& log_;
        const char* file_;
        const int line_;
        const int severity_;
        const std::string source_;
        bool open_;
        std::unique_ptr<std::ostringstream> text_;
    };

    // While one lives, the occurrences admit() counts on this thread are
    // the source `who` names: a call's handler names its client once, and
    // every line it logs deep down counts against that client's share.
    // `who` is asked only when a line is admitted, at most once.
    class Source {
    public:
        explicit Source(std::function<std::string()> who);
        ~Source();
        Source(const Source&) = delete;
        Source& operator=(const Source&) = delete;
        const std::string& name();
        // The name of the source this thread works for now; empty outside
        // any (for work handed to another thread, which names it there).
        static std::string current();

    private:
        std::function<std::string()> who_;
        std::string name_;
        bool named_ = false;
        Source* previous_;
    };

    // The object of `kind` for kinds named at run time, one a place of some
    // code ("refusals logged at agent_storage.cpp:64"): made on the first
    // call for the kind and kept for the life of the process.
    static RepeatedLog& ofKind(const std::string& kind);

    // Occurrences counted and not logged so far, over the object's life.
    uint64_t leftOut() const;

    // Logs the count of every kind whose interval has ended with lines left
    // out. The counts are also logged by the next admit() of their kind;
    // call this now and then (a server's housekeeping tick) so that the
    // count of a burst that has stopped is not held back.
    static void flushAll();

private:
    // Logs the interval's count and closes the interval when it has ended;
    // the caller holds mutex_.
    void closeIntervalLocked(Clock::time_point now);
    // admit() of a line that is to be charged to its source's bytes.
    bool admitLine(const std::string& source);
    // Counts a line admitted but not written (its source's bytes are spent).
    void countLeftOut();
    // One occurrence from `source`: logged in full (true) when `inFull` and
    // the shares allow, else counted.
    bool occur(const std::string& source, bool inFull);

    const char* kind_;
    const Clock::duration interval_;
    SourceBytes& bytes_;
    mutable std::mutex mutex_;
    bool open_ = false;  // an interval is running
    Clock::time_point start_;
    int full_ = 0;          // lines logged in full in this interval
    std::map<std::string, int> fullOf_;  // of them, each source's (at most kFullLinesAll entries)
    uint64_t counted_ = 0;  // lines counted in this interval
    uint64_t leftOut_ = 0;  // lines counted over the object's life
    RepeatedLog* next_ = nullptr;
    RepeatedLog* previous_ = nullptr;
};

}  // namespace sorv

// LOG(severity) bounded by the RepeatedLog `log` (an object that lives for
// the program), for a line outside input can repeat at will: counted
// against the thread's source (RepeatedLog::Source), or against `source`
// with LOG_BOUNDED_FOR. Used as LOG is: LOG_BOUNDED(WARNING, log) << ...;
// the text is written only when the line is admitted. Needs glog.
#define LOG_BOUNDED(severity, log)                                                                      \
    for (::sorv::RepeatedLog::Line repeatedLine_((log), __FILE__, __LINE__, ::google::GLOG_##severity); \
         repeatedLine_.open(); repeatedLine_.close())                                                   \
    repeatedLine_.stream()
#define LOG_BOUNDED_FOR(severity, log, source)                                                                    \
    for (::sorv::RepeatedLog::Line repeatedLine_((log), __FILE__, __LINE__, ::google::GLOG_##severity, (source)); \
         repeatedLine_.open(); repeatedLine_.close())                                                             \
    repeatedLine_.stream()

// LOG_BOUNDED with a RepeatedLog of its own call site; `kind` names its
// lines in the count ("\"Failed to create pipeline!\" lines").
#define LOG_REPEATED(severity, kind)                              \
    LOG_BOUNDED(severity, ([]() -> ::sorv::RepeatedLog& {         \
                    static ::sorv::RepeatedLog repeatedLog(kind); \
                    return repeatedLog;                           \
                })())
