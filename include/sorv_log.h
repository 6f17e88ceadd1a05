// The framework's logging convention. A statement tests its level bit in the
// mask of sorv::gLog (one byte load when disabled: nothing is formatted or
// allocated), formats the message into a 1024-byte stack buffer, prefixes it
// with "[sorv][<level>]" and hands it to glog with the statement's file and
// line. The format is always a literal; outside text goes in as an argument.
#pragma once

#include <glog/logging.h>

#include <string>

#include "wexl.h"

#define SORV_LOG_AT_(bit, prefix, sink, ...)                               \
    do {                                                                   \
        if (::sorv::LogUtils::enabled(bit)) {                              \
            char sorv_log_buf_[::sorv::LogUtils::kLogBufSize];             \
            ::sorv::LogUtils::prepare_log(sorv_log_buf_, __VA_ARGS__);     \
            std::string sorv_log_text_(prefix);                            \
            sorv_log_text_ += sorv_log_buf_;                               \
            sink << sorv_log_text_;                                        \
        }                                                                  \
    } while (0)

// An error is also noted in the thread's ErrorRecord (see wexl.h), whether
// or not the error level is enabled; one on a frame's own failure is written
// at a bounded rate (LogUtils::errorLogAdmitted).
#define SORV_LOG_ERROR(...)                                                \
    do {                                                                   \
        const bool sorv_log_on_ = ::sorv::LogUtils::enabled(1);            \
        if (sorv_log_on_ || ::sorv::LogUtils::collecting()) {              \
            char sorv_log_buf_[::sorv::LogUtils::kLogBufSize];             \
            ::sorv::LogUtils::prepare_log(sorv_log_buf_, __VA_ARGS__);     \
            ::sorv::LogUtils::noteError(sorv_log_buf_);                    \
            if (sorv_log_on_ && ::sorv::LogUtils::errorLogAdmitted())      \
                LOG(ERROR) << (std::string("[sorv][error]") + sorv_log_buf_); \
        }                                                                  \
    } while (0)
#define SORV_LOG_WARNING(...) SORV_LOG_AT_(2, "[sorv][warning]", LOG(WARNING), __VA_ARGS__)
#define SORV_LOG_INFO(...) SORV_LOG_AT_(4, "[sorv][info]", LOG(INFO), __VA_ARGS__)
#define SORV_LOG_PERF(...) SORV_LOG_AT_(8, "[sorv][perf]", VLOG(8), __VA_ARGS__)
#define SORV_LOG_STATISTIC(...) SORV_LOG_AT_(16, "[sorv][statistic]", VLOG(16), __VA_ARGS__)
