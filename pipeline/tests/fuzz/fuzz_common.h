// Shared set-up of the fuzz targets.
#pragma once

#include <glog/logging.h>

#include <cstdio>

#include "wexl.h"

namespace fuzzsupport {

// Keeps every log statement formatting its message (so the formatting is
// exercised) while glog drops the records, and sends the usage text that
// bad command lines print to /dev/null. libFuzzer reports on stderr.
inline void quietOutput() {
    sorv::LogUtils::init(sorv::LOG_MASK_ALL);
    FLAGS_minloglevel = google::GLOG_FATAL;
    FLAGS_logtostderr = false;
    std::freopen("/dev/null", "w", stdout);
}

}  // namespace fuzzsupport
