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
// Thread-safe. Objects register themselves for flushAll() while they live:
// make them static (a function-local static at the call site is usual).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace sorv {

class RepeatedLog {
public:
    static constexpr int kFullLines = 5;
    static constexpr int kFullLinesAll = 4 * kFullLines;
    static constexpr int kIntervalSeconds = 10;
    using Clock = std::chrono::steady_clock;

    // `kind` says what the lines tell, in the plural ("refused request
    // messages"); it must outlive the object (a literal). `interval` is
    // kIntervalSeconds but in tests.
    explicit RepeatedLog(const char* kind, Clock::duration interval = std::chrono::seconds(kIntervalSeconds));
    ~RepeatedLog();
    RepeatedLog(const RepeatedLog&) = delete;
    RepeatedLog& operator=(const RepeatedLog&) = delete;

    // One occurrence from `source`: true when the caller is to log it in
    // full, false when it has been counted instead. Logs the count of an
    // interval that has ended first.
    bool admit(const std::string& source);
    // The same from the source this thread works for (see Source), or from
    // none in particular.
    bool admit();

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

    const char* kind_;
    const Clock::duration interval_;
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

// LOG(severity) bounded by a RepeatedLog of its own call site, for a line
// outside input can repeat at will; `kind` names its lines in the count
// ("\"Failed to create pipeline!\" lines"). Needs glog.
#define LOG_REPEATED(severity, kind)                                   \
    LOG_IF(severity, ([]() -> ::sorv::RepeatedLog& {                   \
                         static ::sorv::RepeatedLog repeatedLog(kind); \
                         return repeatedLog;                           \
                     })()                                              \
                         .admit())
