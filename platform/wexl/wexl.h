// Framework logging state: the level mask and the program's logging set-up.
// Thread-safe: the mask is an atomic byte; GLogHelper is meant for main().
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace sorv {

// Sums of the level bits: 1 error, 2 warning, 4 info, 8 perf, 16 statistic.
enum LogMask : uint32_t {
    LOG_MASK_NONE = 0,
    LOG_MASK_ERROR = 1,
    LOG_MASK_WARNING = 2,
    LOG_MASK_INFO = 4,
    LOG_MASK_PERF = 8,
    LOG_MASK_STATISTIC = 16,
    LOG_MASK_ALL = 31,
};

// Process-wide logging state. Log statements read m_mask directly.
struct LogState {
    std::atomic<uint8_t> m_mask;
};

// Refers to the one logging state of the process; never null.
extern LogState* const gLog;

// The logging state in force on the calling thread in place of the
// process's, or null (set by LocalLogMask::Scope only). Initial-exec: a log
// statement reads it with one thread-relative load, without a call.
extern __thread const LogState* gThreadLog __attribute__((tls_model("initial-exec")));

class LogUtils {
public:
    // Makes `mask` the process's level mask (only its low 8 bits are kept):
    // the mask of every thread that has no LocalLogMask in force.
    static void init(LogMask mask);

    // True when the bit(s) of `level` are set in the mask in force on the
    // calling thread: its LocalLogMask's, else the process's.
    static bool enabled(uint8_t level) {
        const LogState* state = gThreadLog != nullptr ? gThreadLog : gLog;
        return (state->m_mask.load(std::memory_order_relaxed) & level) != 0;
    }

    // Whether a LocalLogMask's owner also makes its mask the process's
    // (see LocalLogMask). Off unless a program turns it on.
    static void setLocalMasksProcessWide(bool on);
    static bool localMasksProcessWide();

    // Inline so that every library carries its own copy.
    // Formats `fmt` with printf conventions into `buf`, which must hold
    // kLogBufSize bytes; a longer message is cut at kLogBufSize - 1
    // characters. Always NUL-terminates.
    __attribute__((format(printf, 2, 3))) static void prepare_log(char* buf, const char* fmt, ...) {
        va_list ap;
        va_start(ap, fmt);
        int n = vsnprintf(buf, kLogBufSize, fmt, ap);
        va_end(ap);
        if (n < 0) buf[0] = '\0';
    }

    static constexpr int kLogBufSize = 1024;

    // True when the calling thread has an ErrorRecord or a FrameFailure in
    // scope; error statements then format even when the error level is
    // masked, so that the record sees them.
    static bool collecting();
    // Hands an error message to the calling thread's FrameFailure, else to
    // its ErrorRecord, if any.
    static void noteError(const char* text);
    // Whether an error statement is to be written to the log: always, but
    // on a thread that works on one frame (a FrameFailure in scope), whose
    // errors fail that frame alone and may repeat with every frame a client
    // sends: those are bounded as RepeatedLog bounds a kind.
    static bool errorLogAdmitted();
};

// The first error logged on the threads that work for one owner (an
// executor's run): an ErrorRecord::Scope makes a thread note its error
// statements in the record while the scope lives. Thread-safe.
class ErrorRecord {
public:
    // Called once, on the logging thread, with the first error noted; it
    // must neither block nor log an error itself.
    using FirstErrorCallback = std::function<void(const std::string&)>;

    explicit ErrorRecord(FirstErrorCallback onFirst = nullptr) : m_fnFirst(std::move(onFirst)) {}
    ErrorRecord(const ErrorRecord&) = delete;
    ErrorRecord& operator=(const ErrorRecord&) = delete;

    // Keeps `text` (a trailing line break dropped) when it is the first
    // error and the record is open.
    void note(const char* text);
    // The first error noted; empty while none was.
    std::string first() const;
    // Notes nothing from now on (errors that follow a requested stop are
    // its consequences, not the run's failure).
    void close();

    // What the owner lets the run's decoded pictures take: asked with a
    // decoder (an opaque key, unique while the decoder lives) and the
    // pixels of every picture it holds at once (0 once it ends); answers
    // the empty text to allow them, else why not. Must be thread-safe and
    // must neither block nor log an error itself.
    using PictureCheck = std::function<std::string(const void* decoder, int64_t pixels)>;
    // Sets the check (null: pictures are not judged, the default). Call
    // before the run's threads start.
    void setPictureCheck(PictureCheck check);
    // The check of the record the calling thread notes its errors in, or
    // null.
    static PictureCheck currentPictureCheck();

    // The record the calling thread notes its errors in, or null.
    static ErrorRecord* current();

    // Makes the calling thread note its errors in `record` (may be null:
    // none) until the scope ends; scopes nest. `source`: the thread reads
    // the input of a stream (a demux or decode stage), whose errors end that
    // stream after the pictures made before them (see onSourceThread).
    class Scope {
    public:
        explicit Scope(ErrorRecord* record, bool source = false);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        ErrorRecord* m_pPrevious;
        bool m_bPreviousSource;
    };
    // Whether the calling thread's innermost scope was opened for a source.
    static bool onSourceThread();

private:
    mutable std::mutex m_mutex;
    std::string m_strFirst;
    bool m_bClosed = false;
    FirstErrorCallback m_fnFirst;
    PictureCheck m_fnPictures;
};

// Why one frame failed: while a FrameFailure::Scope lives on a thread, the
// errors the thread logs are the failure of the frame it works on (the first
// is kept) and are not noted in any ErrorRecord, so that they fail that
// frame and not the run. Belongs to the thread that opened the scope.
class FrameFailure {
public:
    FrameFailure() = default;
    FrameFailure(const FrameFailure&) = delete;
    FrameFailure& operator=(const FrameFailure&) = delete;

    // Keeps `text` (a trailing line break dropped) when it is the first.
    void note(const char* text);
    bool failed() const { return !m_strReason.empty(); }
    const std::string& reason() const { return m_strReason; }

    // The failure the calling thread notes its errors in, or null.
    static FrameFailure* current();

    // Makes the calling thread note its errors in `failure` until the scope
    // ends; scopes nest.
    class Scope {
    public:
        explicit Scope(FrameFailure* failure);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        FrameFailure* m_pPrevious;
    };

private:
    std::string m_strReason;
};

// The level mask of one owner of work (a pipeline): while a Scope of it is
// in force on a thread, the log statements of that thread test this mask in
// place of the process's, so that the lines written for one owner follow
// its mask and no other owner's. The owner puts it in force on every thread
// while that thread works for it; threads that work for no owner (and
// outside libraries' own threads) keep the process's mask. A program that
// runs one owner alone (one pipeline) may make each owner's mask the
// process's as well (LogUtils::setLocalMasksProcessWide), so that every
// line of the program follows it. Thread-safe; its owner keeps it alive
// while a scope of it may be in force.
class LocalLogMask {
public:
    explicit LocalLogMask(LogMask mask = LOG_MASK_ERROR) : m_state{{static_cast<uint8_t>(mask & 0xFF)}} {}
    LocalLogMask(const LocalLogMask&) = delete;
    LocalLogMask& operator=(const LocalLogMask&) = delete;

    // Makes `mask` this owner's mask (low 8 bits), at once for every thread
    // where it is in force; also the process's when the program asked for
    // that (LogUtils::setLocalMasksProcessWide).
    void set(LogMask mask);
    uint8_t get() const { return m_state.m_mask.load(std::memory_order_relaxed); }

    // Puts `mask` in force on the calling thread until the scope ends;
    // scopes nest. A null mask changes nothing (the thread keeps the mask
    // it had).
    class Scope {
    public:
        explicit Scope(const LocalLogMask* mask);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        const LogState* m_pPrevious;
    };

private:
    LogState m_state;
};

// Program-scope logging set-up; construct first thing in main() with argv[0].
// Initialising glog twice in one process is harmless: only the first
// GLogHelper initialises it.
class GLogHelper {
public:
    explicit GLogHelper(char* program);
    ~GLogHelper();
    GLogHelper(const GLogHelper&) = delete;
    GLogHelper& operator=(const GLogHelper&) = delete;
};

}  // namespace sorv
