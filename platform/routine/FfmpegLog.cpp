// FFmpeg's own log lines (an encoder's closing statistics, a decoder's
// complaints about a damaged packet) through the framework's logging
// convention: FFmpeg's errors at the error level, its warnings at the
// warning level and its information at the info level, each written only
// when the level mask ([System] log) has that bit, with the "[sorv][...]"
// prefix and "FFmpeg: " before FFmpeg's own line. More verbose lines are
// dropped. FFmpeg would otherwise write them all on standard error whatever
// the mask says (libx264 alone writes 15 lines at the end of every encode).
//
// A decoder's reports also go to the decoder (DecoderReports.h).
//
// FFmpeg's errors are not the run's error: the routines report what fails
// in their own words, and a damaged packet that a decoder conceals is no
// failure. The error and warning lines of an input the outside controls
// can repeat at will, so they are bounded as RepeatedLog bounds a kind.
#include <cstring>
#include <string>

extern "C" {
#include <libavutil/log.h>
}

#include "DecoderReports.h"
#include "RepeatedLog.h"
#include "sorv_log.h"

namespace sorv {
namespace {

// The framework's level bit of an FFmpeg level; 0 for the levels not passed on.
int levelBit(int level) {
    if (level < 0) return 0;  // AV_LOG_QUIET
    if (level <= AV_LOG_ERROR) return LOG_MASK_ERROR;
    if (level <= AV_LOG_WARNING) return LOG_MASK_WARNING;
    if (level <= AV_LOG_INFO) return LOG_MASK_INFO;
    return 0;
}

void writeLine(int bit, const std::string& line) {
    // A damaged input makes a decoder complain about every packet; what an
    // encoder or a container says comes a few lines an output.
    static RepeatedLog bound("FFmpeg error and warning lines");
    if (bit != LOG_MASK_INFO && !bound.admit()) return;
    switch (bit) {
        case LOG_MASK_ERROR:
            // At the error level, but not noted as the error of the thread's
            // run or frame (SORV_LOG_ERROR would).
            SORV_LOG_AT_(LOG_MASK_ERROR, "[sorv][error]", LOG(ERROR), "FFmpeg: %s\n", line.c_str());
            break;
        case LOG_MASK_WARNING: SORV_LOG_WARNING("FFmpeg: %s\n", line.c_str()); break;
        default: SORV_LOG_INFO("FFmpeg: %s\n", line.c_str()); break;
    }
}

// FFmpeg may log one line in several calls; the pieces of a line are joined
// per thread and the line is written at the level of its first piece once
// it ends.
void logCallback(void* avcl, int level, const char* fmt, va_list args) {
    // What a decoder reports of a packet counts for its pictures, whatever
    // the level mask lets through.
    DecoderReports::note(avcl, level, fmt, args);
    thread_local int printPrefix = 1;
    thread_local std::string pending;
    thread_local int pendingBit = 0;
    const int bit = pending.empty() ? levelBit(level) : pendingBit;
    if (bit == 0 || !LogUtils::enabled(static_cast<uint8_t>(bit))) {
        // Not written: only keep track of whether the next piece begins a
        // line (and so takes FFmpeg's "[codec @ 0x...]" prefix).
        const size_t n = fmt ? std::strlen(fmt) : 0;
        printPrefix = n > 0 && fmt[n - 1] == '\n';
        pending.clear();
        return;
    }
    char piece[LogUtils::kLogBufSize];
    av_log_format_line2(avcl, level, fmt, args, piece, sizeof(piece), &printPrefix);
    if (pending.empty()) pendingBit = bit;
    pending += piece;
    if (pending.empty() || pending.back() != '\n') {
        if (pending.size() < static_cast<size_t>(LogUtils::kLogBufSize)) return;
    } else {
        pending.pop_back();
    }
    std::string line;
    line.swap(pending);
    if (!line.empty()) writeLine(bit, line);
}

// Installed when the library is loaded, before any FFmpeg call of the
// program's.
[[maybe_unused]] const bool kInstalled = [] {
    av_log_set_callback(logCallback);
    return true;
}();

}  // namespace
}  // namespace sorv
