/*
 * Holds the process's level mask and the per-thread hooks that route log statements. gThreadLog
 * points at a LocalLogMask's state while a scope is in force. The thread-local error record and
 * frame failure decide where error text is noted. Every Scope saves the previous thread value in
 * its constructor and restores it in its destructor, so scopes must end in reverse order of
 * creation.
 */
#include "wexl.h"

#include <glog/logging.h>

#include <cstdlib>
#include <mutex>

#include "RepeatedLog.h"

namespace sorv {

namespace {
// Until LogUtils::init runs, only errors are enabled.
LogState g_state{{LOG_MASK_ERROR}};
std::once_flag g_glog_once;
}  // namespace

LogState* const gLog = &g_state;
__thread const LogState* gThreadLog = nullptr;

namespace {
std::atomic<bool> g_localMasksProcessWide{false};
}  // namespace

void LogUtils::setLocalMasksProcessWide(bool on) { g_localMasksProcessWide.store(on); }

bool LogUtils::localMasksProcessWide() { return g_localMasksProcessWide.load(); }

void LocalLogMask::set(LogMask mask) {
    m_state.m_mask.store(static_cast<uint8_t>(mask & 0xFF), std::memory_order_relaxed);
    // Only the process-wide setting decides this. Clearing the setting later leaves the process's
    // mask as it was set here.
    if (LogUtils::localMasksProcessWide()) LogUtils::init(mask);
}

LocalLogMask::Scope::Scope(const LocalLogMask* mask) : m_pPrevious(gThreadLog) {
    // A null mask keeps the current pointer. The destructor still restores that same saved value.
    if (mask != nullptr) gThreadLog = &mask->m_state;
}

LocalLogMask::Scope::~Scope() { gThreadLog = m_pPrevious; }

namespace {
thread_local ErrorRecord* t_errorRecord = nullptr;
thread_local bool t_sourceThread = false;
thread_local FrameFailure* t_frameFailure = nullptr;

// All trailing CR and LF characters go, so "x\r\n" becomes "x".
std::string withoutLineBreak(const char* text) {
    std::string s = text;
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}
}  // namespace

bool LogUtils::collecting() { return t_errorRecord != nullptr || t_frameFailure != nullptr; }

void LogUtils::noteError(const char* text) {
    // A frame failure takes precedence: errors inside a frame scope never reach the run's
    // ErrorRecord.
    if (t_frameFailure != nullptr) {
        t_frameFailure->note(text);
    } else if (t_errorRecord != nullptr) {
        t_errorRecord->note(text);
    }
}

bool LogUtils::errorLogAdmitted() {
    if (t_frameFailure == nullptr) return true;
    // A function-local static, so one bound is shared by the frame errors of every thread in the
    // process.
    static RepeatedLog log("errors of frames that failed alone");
    return log.admit();
}

void FrameFailure::note(const char* text) {
    // Not locked, since it belongs to one thread. An empty text leaves the reason empty, so a
    // later error can still be kept.
    if (!m_strReason.empty() || text == nullptr) return;
    m_strReason = withoutLineBreak(text);
}

FrameFailure* FrameFailure::current() { return t_frameFailure; }

FrameFailure::Scope::Scope(FrameFailure* failure) : m_pPrevious(t_frameFailure) { t_frameFailure = failure; }

FrameFailure::Scope::~Scope() { t_frameFailure = m_pPrevious; }

void ErrorRecord::note(const char* text) {
    // The callback and the text are copied under the lock and called after it is released. A
    // callback that calls first() would otherwise deadlock on the non-recursive m_mutex.
    FirstErrorCallback onFirst;
    std::string first;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_bClosed || !m_strFirst.empty() || text == nullptr || *text == '\0') return;
        m_strFirst = withoutLineBreak(text);
        onFirst = m_fnFirst;
        first = m_strFirst;
    }
    if (onFirst) onFirst(first);
}

std::string ErrorRecord::first() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_strFirst;
}

void ErrorRecord::close() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bClosed = true;
}

void ErrorRecord::setPictureCheck(PictureCheck check) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_fnPictures = std::move(check);
}

ErrorRecord::PictureCheck ErrorRecord::currentPictureCheck() {
    if (t_errorRecord == nullptr) return nullptr;
    // Returns a copy taken under the record's lock, so setPictureCheck cannot change it mid-call.
    std::lock_guard<std::mutex> lock(t_errorRecord->m_mutex);
    return t_errorRecord->m_fnPictures;
}

ErrorRecord::Scope::Scope(ErrorRecord* record, bool source)
    : m_pPrevious(t_errorRecord), m_bPreviousSource(t_sourceThread) {
    t_errorRecord = record;
    t_sourceThread = source;
}

ErrorRecord::Scope::~Scope() {
    t_errorRecord = m_pPrevious;
    t_sourceThread = m_bPreviousSource;
}

bool ErrorRecord::onSourceThread() { return t_sourceThread; }

ErrorRecord* ErrorRecord::current() { return t_errorRecord; }

void LogUtils::init(LogMask mask) {
    g_state.m_mask.store(static_cast<uint8_t>(mask & 0xFF), std::memory_order_relaxed);
}

GLogHelper::GLogHelper(char* program) {
    std::call_once(g_glog_once, [program] {
        // With no GLOG_log_dir in the environment, glog writes to stderr.
        if (std::getenv("GLOG_log_dir") == nullptr) FLAGS_logtostderr = true;
        if (!google::IsGoogleLoggingInitialized()) google::InitGoogleLogging(program ? program : "sorv");
    });
}

// Flushes glog's files for INFO and every more severe level.
GLogHelper::~GLogHelper() { google::FlushLogFiles(google::GLOG_INFO); }

}  // namespace sorv
