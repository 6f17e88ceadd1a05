// Framework logging state: the level mask and the program's logging set-up.
// Thread-safe: the mask is an atomic byte; GLogHelper is meant for main().
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdint>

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

class LogUtils {
public:
    // Makes `mask` the level mask (only its low 8 bits are kept).
    static void init(LogMask mask);

    // True when the bit(s) of `level` are set in the current mask.
    static bool enabled(uint8_t level) {
        return (gLog->m_mask.load(std::memory_order_relaxed) & level) != 0;
    }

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
