#include "wexl.h"

#include <glog/logging.h>

#include <cstdlib>
#include <mutex>

namespace sorv {

namespace {
LogState g_state{{LOG_MASK_ERROR}};
std::once_flag g_glog_once;
}  // namespace

LogState* const gLog = &g_state;

void LogUtils::init(LogMask mask) {
    g_state.m_mask.store(static_cast<uint8_t>(mask & 0xFF), std::memory_order_relaxed);
}

GLogHelper::GLogHelper(char* program) {
    std::call_once(g_glog_once, [program] {
        if (std::getenv("GLOG_log_dir") == nullptr) FLAGS_logtostderr = true;
        if (!google::IsGoogleLoggingInitialized()) google::InitGoogleLogging(program ? program : "sorv");
    });
}

GLogHelper::~GLogHelper() { google::FlushLogFiles(google::GLOG_INFO); }

}  // namespace sorv
